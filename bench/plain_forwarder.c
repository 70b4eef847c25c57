/* The plain UDP forwarder that the relay is measured against: one socket per
 * call on 127.0.0.1, one epoll instance, and for each readiness one recvfrom
 * and one sendto, no cipher and no batching. A datagram from the call's user
 * leg goes to its far leg, anything else to the user leg: the relay's rule,
 * without the envelope.
 *
 *   plain_forwarder --calls N --user-base U --far-base F --ports-out FILE
 *                   [--lifetime SECONDS]
 *
 * Call i's legs are 127.0.0.1:U + i % 8 and 127.0.0.1:F + i % 8 (the load
 * generator's media sockets). The bound ports go to FILE, one per line in
 * call order, then "READY" to stdout. Stops on SIGINT or SIGTERM, or after
 * the lifetime (default 600 s) by itself. */
#define _GNU_SOURCE
#include "forwarder_common.h"

#include <sys/epoll.h>

enum { kMaxEvents = 256, kLargest = 65536, kWaitMs = 200 };

int main(int argc, char **argv)
{
    const struct ForwarderOptions options = ParseForwarderOptions("plain_forwarder", argc, argv);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        fprintf(stderr, "plain_forwarder: %s\n", strerror(errno));
        return 1;
    }
    struct Call *table = OpenCalls("plain_forwarder", &options);
    for (int i = 0; i < options.calls; ++i) {
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = &table[i]};
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, table[i].fd, &event) != 0) {
            fprintf(stderr, "plain_forwarder: epoll: %s\n", strerror(errno));
            return 1;
        }
    }
    printf("READY\n");
    fflush(stdout);

    static char buffer[kLargest];
    struct epoll_event events[kMaxEvents];
    const double end = Now() + options.lifetime;
    while (!g_stop && Now() < end) {
        const int n = epoll_wait(epollFd, events, kMaxEvents, kWaitMs);
        for (int i = 0; i < n; ++i) {
            struct Call *call = events[i].data.ptr;
            struct sockaddr_in from;
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(call->fd, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &fromLength);
            if (got <= 0)
                continue;
            const struct sockaddr_in *to = Destination(call, &from);
            sendto(call->fd, buffer, (size_t)got, 0, (const struct sockaddr *)to, sizeof *to);
        }
    }
    return 0;
}
