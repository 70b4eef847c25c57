/* The plain forwarder of bench/plain_forwarder.c with io_uring in place of
 * epoll: a multishot recvmsg on every call's socket into one ring of provided
 * buffers, and the sends of each batch of completions in one submission
 * (plain sends to an address). No cipher. It measures what the relays'
 * receive path could save by leaving readiness polling for completions;
 * bench/side_by_side.sh runs it with --uring-forwarder.
 *
 *   uring_forwarder --calls N --user-base U --far-base F --ports-out FILE
 *                   [--lifetime SECONDS]
 *
 * Same legs, ports file and signals as plain_forwarder. */
#define _GNU_SOURCE
#include "forwarder_common.h"

#include <liburing.h>
#include <stdint.h>

enum {
    kEntries = 1024,      /* submission queue */
    kCompletions = 16384, /* completion queue */
    kBuffers = 4096,      /* provided buffers, a power of two */
    kBufferBytes = 2048,  /* enough for the RTP of the load, with the headers */
    kGroup = 0
};
static const uint64_t kSendMark = UINT64_MAX; /* user_data of sends; receives carry the call's index */

static struct io_uring g_ring;
static struct msghdr g_template; /* what a multishot receive fills: the sender's address, no control data */

static struct io_uring_sqe *Sqe(void)
{
    struct io_uring_sqe *sqe = io_uring_get_sqe(&g_ring);
    if (sqe == NULL) {
        io_uring_submit(&g_ring);
        sqe = io_uring_get_sqe(&g_ring);
    }
    return sqe;
}

static void Arm(const struct Call *table, unsigned index)
{
    struct io_uring_sqe *sqe = Sqe();
    io_uring_prep_recvmsg_multishot(sqe, table[index].fd, &g_template, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, index);
}

int main(int argc, char **argv)
{
    const struct ForwarderOptions options = ParseForwarderOptions("uring_forwarder", argc, argv);

    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = kCompletions;
    int error = io_uring_queue_init_params(kEntries, &g_ring, &params);
    struct io_uring_buf_ring *buffers = NULL;
    char *bytes = NULL;
    if (error == 0) {
        /* The buffer ring must be page aligned. */
        if (posix_memalign((void **)&buffers, 4096, kBuffers * sizeof(struct io_uring_buf)) != 0 ||
            posix_memalign((void **)&bytes, 4096, (size_t)kBuffers * kBufferBytes) != 0) {
            error = -ENOMEM;
        } else {
            io_uring_buf_ring_init(buffers);
            struct io_uring_buf_reg reg;
            memset(&reg, 0, sizeof reg);
            reg.ring_addr = (unsigned long)buffers;
            reg.ring_entries = kBuffers;
            reg.bgid = kGroup;
            error = io_uring_register_buf_ring(&g_ring, &reg, 0);
        }
    }
    if (error != 0) {
        fprintf(stderr, "uring_forwarder: io_uring: %s\n", strerror(-error));
        return 1;
    }
    const int mask = io_uring_buf_ring_mask(kBuffers);
    for (int i = 0; i < kBuffers; ++i)
        io_uring_buf_ring_add(buffers, bytes + (size_t)i * kBufferBytes, kBufferBytes, (unsigned short)i, mask, i);
    io_uring_buf_ring_advance(buffers, kBuffers);
    g_template.msg_namelen = sizeof(struct sockaddr_in);

    struct Call *table = OpenCalls("uring_forwarder", &options);
    for (int i = 0; i < options.calls; ++i)
        Arm(table, (unsigned)i);
    io_uring_submit(&g_ring);
    printf("READY\n");
    fflush(stdout);

    static unsigned short used[kCompletions];
    static unsigned rearm[kCompletions];
    const double end = Now() + options.lifetime;
    struct __kernel_timespec wait = {.tv_sec = 0, .tv_nsec = 200 * 1000 * 1000};
    while (!g_stop && Now() < end) {
        struct io_uring_cqe *cqe = NULL;
        io_uring_submit_and_wait_timeout(&g_ring, &cqe, 1, &wait, NULL);
        unsigned head, seen = 0;
        int held = 0, ended = 0;
        io_uring_for_each_cqe(&g_ring, head, cqe)
        {
            ++seen;
            const uint64_t index = io_uring_cqe_get_data64(cqe);
            if (index == kSendMark)
                continue;
            const struct Call *call = &table[index];
            if (!(cqe->flags & IORING_CQE_F_MORE))
                rearm[ended++] = (unsigned)index; /* ended (no buffer left, or an error) */
            if (cqe->res <= 0 || !(cqe->flags & IORING_CQE_F_BUFFER))
                continue;
            const unsigned short id = (unsigned short)(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
            used[held++] = id;
            void *buffer = bytes + (size_t)id * kBufferBytes;
            struct io_uring_recvmsg_out *out = io_uring_recvmsg_validate(buffer, cqe->res, &g_template);
            if (out == NULL || (out->flags & MSG_TRUNC) != 0)
                continue;
            const struct sockaddr_in *from = io_uring_recvmsg_name(out);
            const struct sockaddr_in *to = Destination(call, from);
            struct io_uring_sqe *sqe = Sqe();
            io_uring_prep_send(sqe, call->fd, io_uring_recvmsg_payload(out, &g_template),
                               io_uring_recvmsg_payload_length(out, cqe->res, &g_template), MSG_DONTWAIT);
            io_uring_prep_send_set_addr(sqe, (const struct sockaddr *)to, sizeof *to);
            sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
            io_uring_sqe_set_data64(sqe, kSendMark);
            if (held == kCompletions || ended == kCompletions)
                break;
        }
        io_uring_cq_advance(&g_ring, seen);
        /* Non-blocking UDP sends complete within the submission: their
         * buffers go back to the ring after it. */
        io_uring_submit(&g_ring);
        for (int i = 0; i < held; ++i)
            io_uring_buf_ring_add(buffers, bytes + (size_t)used[i] * kBufferBytes, kBufferBytes, used[i], mask, i);
        io_uring_buf_ring_advance(buffers, held);
        /* Receives that ended start again once their buffers are back. */
        for (int i = 0; i < ended; ++i)
            Arm(table, rearm[i]);
        if (ended > 0)
            io_uring_submit(&g_ring);
    }
    return 0;
}
