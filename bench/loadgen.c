/* The load generator of the side-by-side run (bench/side_by_side.sh): plays
 * the users, their phones' media and the SIP server on 127.0.0.1, sending
 * datagrams prepared by bench/load_payloads (so it needs no cipher), and
 * reads the CPU time of the processes under test over its measured window.
 * It keeps its own CPU busy while it measures (it polls, never sleeps).
 *
 *   loadgen register  --target PORT --base-port B --payloads FILE --users N
 *                     [--window W] [--seconds S] [--cpu-pids P,...]
 *   loadgen rtp-setup --target PORT --base-port B --invites FILE --calls N
 *                     --out FILE
 *   loadgen rtp       --targets FILE --base-port B --user-payload FILE
 *                     --far-payload FILE --calls N [--rate R] [--tick-us T]
 *                     [--seconds S] [--cpu-pids P,...]
 *
 * Sockets from B: users' signalling B to B+7 (user i sends from B + i % 8),
 * users' media B+8 to B+15, far media B+16 to B+23 (call i's legs use
 * socket i % 8 of each), the stand-in SIP server B+24.
 *
 * register: keeps W REGISTERs in flight (default 64) over users 0..N-1; the
 * stand-in answers each with 200 OK at once (the request's headers under a
 * status line); a reply at a user socket completes a round trip. First every
 * user once and one second more (routes made), then S seconds measured
 * (default 5). A window stalled for 200 ms is counted lost and refilled.
 * rtp-setup: one INVITE per call through the tunnel (64 in flight); the
 * stand-in reads the relay port from the offer and answers 200 OK with the
 * far media socket as its audio address; writes the relay ports to FILE.
 * rtp: R packets/s in all (default 100000), sent in a burst every T
 * microseconds (default 1000), both directions in turn over the calls
 * round-robin: the user payload from the user's media socket, the far
 * payload from the far media socket, to the call's port; one second of
 * warm-up, then S seconds measured.
 *
 * Prints one line of key=value figures. Every loop ends by itself: by count
 * or by its time bound. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    kSockets = 8,
    kMediaUser = 8,
    kMediaFar = 16,
    kStandIn = 24,
    kBatch = 64,
    kSlot = 65536,
    kMaxPids = 64,
    kSocketBuffer = 8 * 1024 * 1024,
};

static const double kStallSeconds = 0.2;
/* The measured loops poll without sleeping: a sleeping generator would have
 * every datagram a peer sends wake it, and that wakeup (an interrupt to the
 * other CPU) would be charged to the peer's CPU time. */
static const int kPollMs = 0;
static const double kSetupSeconds = 60;

/* ---- small helpers ---- */

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Fail(const char *what)
{
    fprintf(stderr, "loadgen: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
    exit(1);
}

static struct sockaddr_in Loopback(int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    return address;
}

static int Bind(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int size = kSocketBuffer;
    if (fd < 0)
        Fail("socket");
    /* Bursts must not be dropped here: FORCE works for root, the plain
     * option up to the system's limit otherwise. */
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const struct sockaddr_in local = Loopback(port);
    if (bind(fd, (const struct sockaddr *)&local, sizeof local) != 0) {
        fprintf(stderr, "loadgen: bind 127.0.0.1:%d: %s\n", port, strerror(errno));
        exit(1);
    }
    return fd;
}

static void Watch(int epollFd, int fd)
{
    struct epoll_event event = {.events = EPOLLIN, .data.fd = fd};
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
        Fail("epoll_ctl");
}

/* A file of records: 2-byte little-endian length, then the bytes. */
struct Records {
    int count;
    char **data;
    int *length;
};

static struct Records Load(const char *path)
{
    struct Records records = {0, NULL, NULL};
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        Fail(path);
    unsigned char head[2];
    while (fread(head, 1, 2, file) == 2) {
        const int length = head[0] | head[1] << 8;
        records.data = realloc(records.data, (size_t)(records.count + 1) * sizeof *records.data);
        records.length = realloc(records.length, (size_t)(records.count + 1) * sizeof *records.length);
        char *bytes = malloc((size_t)length + 1);
        if (records.data == NULL || records.length == NULL || bytes == NULL ||
            fread(bytes, 1, (size_t)length, file) != (size_t)length)
            Fail(path);
        records.data[records.count] = bytes;
        records.length[records.count] = length;
        ++records.count;
    }
    fclose(file);
    if (records.count == 0)
        Fail("an empty payload file");
    return records;
}

/* User plus system CPU seconds of the listed processes (all their threads). */
static double CpuSeconds(const int *pids, int count)
{
    double ticks = 0;
    for (int i = 0; i < count; ++i) {
        char path[64], line[2048];
        snprintf(path, sizeof path, "/proc/%d/stat", pids[i]);
        FILE *file = fopen(path, "r");
        if (file == NULL)
            continue;
        const size_t n = fread(line, 1, sizeof line - 1, file);
        fclose(file);
        line[n] = '\0';
        /* Fields after the name, which ends at the last ')': state is the
         * third field, utime the 14th and stime the 15th. */
        const char *p = strrchr(line, ')');
        if (p == NULL)
            continue;
        unsigned long utime = 0, stime = 0;
        if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            ticks += (double)(utime + stime);
    }
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

static double OwnCpuSeconds(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static int ParsePids(const char *text, int *pids)
{
    int count = 0;
    while (text != NULL && *text != '\0' && count < kMaxPids) {
        pids[count++] = atoi(text);
        text = strchr(text, ',');
        if (text != NULL)
            ++text;
    }
    return count;
}

/* Receives up to kBatch datagrams from fd into area; returns how many. */
struct Batch {
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    struct sockaddr_in from[kBatch];
    char *area;
};

static void InitBatch(struct Batch *batch)
{
    batch->area = malloc((size_t)kBatch * kSlot);
    if (batch->area == NULL)
        Fail("memory");
}

static int ReceiveBatch(int fd, struct Batch *batch)
{
    for (int i = 0; i < kBatch; ++i) {
        batch->iov[i].iov_base = batch->area + (size_t)i * kSlot;
        batch->iov[i].iov_len = kSlot - 1;
        memset(&batch->msgs[i].msg_hdr, 0, sizeof batch->msgs[i].msg_hdr);
        batch->msgs[i].msg_hdr.msg_iov = &batch->iov[i];
        batch->msgs[i].msg_hdr.msg_iovlen = 1;
        batch->msgs[i].msg_hdr.msg_name = &batch->from[i];
        batch->msgs[i].msg_hdr.msg_namelen = sizeof batch->from[i];
    }
    const int n = recvmmsg(fd, batch->msgs, kBatch, MSG_DONTWAIT, NULL);
    return n < 0 ? 0 : n;
}

static void SendTo(int fd, const char *data, int length, int port)
{
    const struct sockaddr_in to = Loopback(port);
    sendto(fd, data, (size_t)length, 0, (const struct sockaddr *)&to, sizeof to);
}

/* The stand-in SIP server's answer to a request: "SIP/2.0 200 OK" and the
 * request's header lines, with Content-Length 0, or with body, its type and
 * its length instead of the request's. Returns the length written into out,
 * 0 when the request is not SIP enough to answer. */
static int Answer(const char *request, int length, const char *body, char *out, int room)
{
    const char *end = memmem(request, (size_t)length, "\r\n\r\n", 4);
    const char *line = memmem(request, (size_t)length, "\r\n", 2);
    if (end == NULL || line == NULL)
        return 0;
    int n = snprintf(out, (size_t)room, "SIP/2.0 200 OK");
    while (line < end && n < room) {
        const char *next = memmem(line + 2, (size_t)(end + 2 - (line + 2)), "\r\n", 2);
        if (next == NULL)
            break;
        const int size = (int)(next - line);
        const int skip = strncasecmp(line + 2, "Content-Length:", 15) == 0 ||
                         (body != NULL && strncasecmp(line + 2, "Content-Type:", 13) == 0);
        if (!skip && n + size < room) {
            memcpy(out + n, line, (size_t)size);
            n += size;
        }
        line = next;
    }
    if (body == NULL)
        n += snprintf(out + n, (size_t)(room - n), "\r\nContent-Length: 0\r\n\r\n");
    else
        n += snprintf(out + n, (size_t)(room - n), "\r\nContent-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%s",
                      strlen(body), body);
    return n < room ? n : 0;
}

/* ---- options ---- */

struct Options {
    const char *mode;
    int target;
    int basePort;
    const char *payloads;
    const char *invites;
    const char *targets;
    const char *userPayload;
    const char *farPayload;
    const char *out;
    int users;
    int calls;
    int window;
    double seconds;
    double rate;
    double tick;
    int pids[kMaxPids];
    int pidCount;
};

static struct Options ParseOptions(int argc, char **argv)
{
    struct Options o;
    memset(&o, 0, sizeof o);
    o.window = 64;
    o.seconds = 5;
    o.rate = 100000;
    o.tick = 0.001;
    if (argc < 2) {
        fprintf(stderr, "usage: loadgen register|rtp-setup|rtp OPTIONS (see bench/loadgen.c)\n");
        exit(2);
    }
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (strcmp(name, "--target") == 0)
            o.target = atoi(value);
        else if (strcmp(name, "--base-port") == 0)
            o.basePort = atoi(value);
        else if (strcmp(name, "--payloads") == 0)
            o.payloads = value;
        else if (strcmp(name, "--invites") == 0)
            o.invites = value;
        else if (strcmp(name, "--targets") == 0)
            o.targets = value;
        else if (strcmp(name, "--user-payload") == 0)
            o.userPayload = value;
        else if (strcmp(name, "--far-payload") == 0)
            o.farPayload = value;
        else if (strcmp(name, "--out") == 0)
            o.out = value;
        else if (strcmp(name, "--users") == 0)
            o.users = atoi(value);
        else if (strcmp(name, "--calls") == 0)
            o.calls = atoi(value);
        else if (strcmp(name, "--window") == 0)
            o.window = atoi(value);
        else if (strcmp(name, "--seconds") == 0)
            o.seconds = atof(value);
        else if (strcmp(name, "--rate") == 0)
            o.rate = atof(value);
        else if (strcmp(name, "--tick-us") == 0)
            o.tick = atof(value) / 1e6;
        else if (strcmp(name, "--cpu-pids") == 0)
            o.pidCount = ParsePids(value, o.pids);
        else {
            fprintf(stderr, "loadgen: unknown option %s\n", name);
            exit(2);
        }
    }
    if (o.basePort <= 0 || o.basePort > 65535 - kStandIn || o.seconds <= 0 || o.seconds > 600 || o.window <= 0 ||
        o.rate <= 0 || o.tick < 1e-5 || o.tick > 0.1) {
        fprintf(stderr, "loadgen: bad or missing --base-port, --seconds, --window, --rate or --tick-us\n");
        exit(2);
    }
    return o;
}

/* Datagrams to send from one socket, sent with sendmmsg. */
struct Outgoing {
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    struct sockaddr_in to[kBatch];
    int count;
};

static void Flush(int fd, struct Outgoing *out)
{
    int at = 0;
    while (at < out->count) {
        const int n = sendmmsg(fd, out->msgs + at, (unsigned)(out->count - at), 0);
        if (n <= 0)
            break; /* the socket refuses: the rest of this batch is lost */
        at += n;
    }
    out->count = 0;
}

static void Queue(int fd, struct Outgoing *out, const char *data, int length, int port)
{
    const int i = out->count++;
    out->iov[i].iov_base = (void *)data;
    out->iov[i].iov_len = (size_t)length;
    out->to[i] = Loopback(port);
    memset(&out->msgs[i].msg_hdr, 0, sizeof out->msgs[i].msg_hdr);
    out->msgs[i].msg_hdr.msg_iov = &out->iov[i];
    out->msgs[i].msg_hdr.msg_iovlen = 1;
    out->msgs[i].msg_hdr.msg_name = &out->to[i];
    out->msgs[i].msg_hdr.msg_namelen = sizeof out->to[i];
    if (out->count == kBatch)
        Flush(fd, out);
}

/* ---- register ---- */

enum { kReplySlot = 4096 };

struct SipRig {
    int epollFd;
    int clients[kSockets];
    int standIn;
    struct Batch batch;
    char replies[kBatch][kReplySlot];
    struct Outgoing out[kSockets + 1]; /* per user socket, then the stand-in's */
};

static void OpenSipRig(struct SipRig *rig, int basePort)
{
    rig->epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kSockets; ++i) {
        rig->clients[i] = Bind(basePort + i);
        Watch(rig->epollFd, rig->clients[i]);
    }
    rig->standIn = Bind(basePort + kStandIn);
    Watch(rig->epollFd, rig->standIn);
    InitBatch(&rig->batch);
}

/* Answers every request waiting at the stand-in with 200 OK, no body. */
static void AnswerRequests(struct SipRig *rig)
{
    for (;;) {
        const int n = ReceiveBatch(rig->standIn, &rig->batch);
        struct Outgoing *out = &rig->out[kSockets];
        for (int i = 0; i < n; ++i) {
            const int length = Answer(rig->batch.iov[i].iov_base, (int)rig->batch.msgs[i].msg_len, NULL,
                                      rig->replies[i], kReplySlot);
            if (length > 0)
                Queue(rig->standIn, out, rig->replies[i], length, ntohs(rig->batch.from[i].sin_port));
        }
        Flush(rig->standIn, out);
        if (n < kBatch)
            return;
    }
}

/* Replies waiting at one user socket: each completes a round trip. */
static long CollectReplies(struct SipRig *rig, int fd)
{
    long done = 0;
    for (;;) {
        const int n = ReceiveBatch(fd, &rig->batch);
        done += n;
        if (n < kBatch)
            return done;
    }
}

/* When the last RunRegisters stopped loading, before its settling tail. */
static double g_loadEnd, g_cpuEnd, g_ownEnd;

/* Keeps the window full until the time bound or until limit round trips. */
static long RunRegisters(struct SipRig *rig, const struct Options *o, const struct Records *payloads, double seconds,
                         long limit, long *lost)
{
    long completed = 0;
    int inFlight = 0;
    static int next = 0;
    double lastProgress = Now();
    const double end = Now() + seconds;
    struct epoll_event events[kSockets + 1];
    while (Now() < end && completed < limit) {
        while (inFlight < o->window) {
            const int user = next;
            next = (next + 1) % o->users;
            const int socket = user % kSockets;
            Queue(rig->clients[socket], &rig->out[socket], payloads->data[user], payloads->length[user], o->target);
            ++inFlight;
        }
        for (int i = 0; i < kSockets; ++i)
            if (rig->out[i].count > 0)
                Flush(rig->clients[i], &rig->out[i]);
        const int n = epoll_wait(rig->epollFd, events, kSockets + 1, kPollMs);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == rig->standIn) {
                AnswerRequests(rig);
                continue;
            }
            const long done = CollectReplies(rig, events[i].data.fd);
            completed += done;
            inFlight -= (int)done;
            if (inFlight < 0)
                inFlight = 0;
            if (done > 0)
                lastProgress = Now();
        }
        if (inFlight > 0 && Now() - lastProgress > kStallSeconds) {
            *lost += inFlight;
            inFlight = 0;
            lastProgress = Now();
        }
    }
    g_loadEnd = Now();
    g_cpuEnd = CpuSeconds(o->pids, o->pidCount);
    g_ownEnd = OwnCpuSeconds();
    /* Let the stragglers come, so the next window starts clean. */
    const double settle = Now() + 0.1;
    while (Now() < settle) {
        const int n = epoll_wait(rig->epollFd, events, kSockets + 1, 5);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == rig->standIn)
                AnswerRequests(rig);
            else
                CollectReplies(rig, events[i].data.fd);
        }
    }
    return completed;
}

static int Register(const struct Options *o)
{
    if (o->payloads == NULL || o->target <= 0 || o->users <= 0)
        Fail("register needs --payloads, --target and --users");
    const struct Records payloads = Load(o->payloads);
    if (payloads.count < o->users)
        Fail("fewer payloads than users");
    static struct SipRig rig;
    OpenSipRig(&rig, o->basePort);
    long lost = 0;
    /* Every user once (routes made), then a second of load. */
    const long first = RunRegisters(&rig, o, &payloads, kSetupSeconds, o->users, &lost);
    if (first < o->users)
        fprintf(stderr, "loadgen: only %ld of %d users registered before the load\n", first, o->users);
    RunRegisters(&rig, o, &payloads, 1.0, 1L << 60, &lost);
    lost = 0;
    const double cpu0 = CpuSeconds(o->pids, o->pidCount), own0 = OwnCpuSeconds(), t0 = Now();
    const long completed = RunRegisters(&rig, o, &payloads, o->seconds, 1L << 60, &lost);
    const double t1 = g_loadEnd, cpu1 = g_cpuEnd, own1 = g_ownEnd;
    const double elapsed = t1 - t0;
    printf("register users=%d window=%d seconds=%.2f round_trips=%ld rate=%.0f lost=%ld cpu=%.3f "
           "cpu_us_per_rt=%.2f cpu_share=%.2f loadgen_cpu_share=%.2f\n",
           o->users, o->window, elapsed, completed, (double)completed / elapsed, lost, cpu1 - cpu0,
           completed > 0 ? (cpu1 - cpu0) * 1e6 / (double)completed : 0.0, (cpu1 - cpu0) / (t1 - t0),
           (own1 - own0) / (t1 - t0));
    return completed > 0 ? 0 : 1;
}

/* ---- rtp-setup ---- */

static int ParseNumberAfter(const char *text, int length, const char *key)
{
    const char *at = memmem(text, (size_t)length, key, strlen(key));
    return at == NULL ? -1 : atoi(at + strlen(key));
}

static int Setup(const struct Options *o)
{
    if (o->invites == NULL || o->target <= 0 || o->calls <= 0 || o->out == NULL)
        Fail("rtp-setup needs --invites, --target, --calls and --out");
    const struct Records invites = Load(o->invites);
    if (invites.count < o->calls)
        Fail("fewer INVITEs than calls");
    static struct SipRig rig;
    OpenSipRig(&rig, o->basePort);
    /* The media sockets' ports are held meanwhile, so that no relay made now
     * takes one of them (relays bind random even ports). */
    int media[2 * kSockets];
    for (int i = 0; i < 2 * kSockets; ++i)
        media[i] = Bind(o->basePort + kMediaUser + i);
    int *relayPorts = calloc((size_t)o->calls, sizeof *relayPorts);
    if (relayPorts == NULL)
        Fail("memory");
    int sent = 0, answered = 0, inFlight = 0;
    double lastProgress = Now();
    const double end = Now() + kSetupSeconds;
    struct epoll_event events[kSockets + 1];
    static char reply[kSlot];
    int replies = 0;
    while (replies < o->calls && Now() < end) {
        while (inFlight < o->window && sent < o->calls) {
            SendTo(rig.clients[sent % kSockets], invites.data[sent], invites.length[sent], o->target);
            ++sent;
            ++inFlight;
        }
        const int n = epoll_wait(rig.epollFd, events, kSockets + 1, 5);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd != rig.standIn) {
                const long done = CollectReplies(&rig, events[i].data.fd);
                inFlight -= (int)done;
                replies += (int)done;
                if (done > 0)
                    lastProgress = Now();
                continue;
            }
            const int got = ReceiveBatch(rig.standIn, &rig.batch);
            for (int k = 0; k < got; ++k) {
                const char *request = rig.batch.iov[k].iov_base;
                const int length = (int)rig.batch.msgs[k].msg_len;
                const int call = ParseNumberAfter(request, length, "Call-ID: bench-call-");
                const int relayPort = ParseNumberAfter(request, length, "m=audio ");
                if (call < 0 || call >= o->calls)
                    continue;
                if (relayPort > 0 && relayPorts[call] == 0)
                    ++answered;
                if (relayPort > 0)
                    relayPorts[call] = relayPort;
                char sdp[256];
                snprintf(sdp, sizeof sdp,
                         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                         o->basePort + kMediaFar + call % kSockets);
                const int size = Answer(request, length, sdp, reply, (int)sizeof reply);
                if (size > 0)
                    sendto(rig.standIn, reply, (size_t)size, 0, (const struct sockaddr *)&rig.batch.from[k],
                           sizeof rig.batch.from[k]);
            }
        }
        if (inFlight > 0 && Now() - lastProgress > kStallSeconds * 10) {
            replies += inFlight; /* given up */
            inFlight = 0;
            lastProgress = Now();
        }
    }
    /* The last answers go through the tunnel before the media starts. */
    const double settle = Now() + 0.3;
    while (Now() < settle) {
        const int n = epoll_wait(rig.epollFd, events, kSockets + 1, 5);
        for (int i = 0; i < n; ++i)
            if (events[i].data.fd != rig.standIn)
                CollectReplies(&rig, events[i].data.fd);
    }
    /* A relay that found no free port offers port 0; its call is left out
     * (the relays learn their legs from the traffic, so the calls that
     * remain may take any of the media sockets). */
    if (answered < o->calls)
        fprintf(stderr, "loadgen: %d of %d calls got a relay port\n", answered, o->calls);
    FILE *out = fopen(o->out, "w");
    if (out == NULL)
        Fail(o->out);
    for (int i = 0; i < o->calls; ++i)
        if (relayPorts[i] > 0)
            fprintf(out, "%d\n", relayPorts[i]);
    fclose(out);
    for (int i = 0; i < 2 * kSockets; ++i)
        close(media[i]);
    printf("rtp-setup calls=%d\n", answered);
    return answered > 0 ? 0 : 1;
}

/* ---- rtp ---- */

static int Rtp(const struct Options *o)
{
    if (o->targets == NULL || o->userPayload == NULL || o->farPayload == NULL || o->calls <= 0)
        Fail("rtp needs --targets, --user-payload, --far-payload and --calls");
    const struct Records user = Load(o->userPayload);
    const struct Records far = Load(o->farPayload);
    int *targets = calloc((size_t)o->calls, sizeof *targets);
    FILE *file = fopen(o->targets, "r");
    if (targets == NULL || file == NULL)
        Fail(o->targets);
    for (int i = 0; i < o->calls; ++i)
        if (fscanf(file, "%d", &targets[i]) != 1)
            Fail("fewer target ports than calls");
    fclose(file);

    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    int fds[2 * kSockets];
    static struct Outgoing outgoing[2 * kSockets];
    for (int i = 0; i < 2 * kSockets; ++i) {
        fds[i] = Bind(o->basePort + kMediaUser + i);
        Watch(epollFd, fds[i]);
    }
    static struct Batch batch;
    InitBatch(&batch);

    const double warmUp = 1.0;
    const double start = Now();
    const double measureFrom = start + warmUp, measureTo = measureFrom + o->seconds;
    long slot = 0, sentInWindow = 0, receivedInWindow = 0;
    double cpu0 = 0, own0 = 0, cpu1 = 0, own1 = 0, t0 = 0, t1 = 0;
    int measuring = 0;
    struct epoll_event events[2 * kSockets];
    for (;;) {
        const double now = Now();
        if (!measuring && now >= measureFrom) {
            measuring = 1;
            cpu0 = CpuSeconds(o->pids, o->pidCount);
            own0 = OwnCpuSeconds();
            t0 = now;
        }
        if (measuring == 1 && now >= measureTo) {
            measuring = 2;
            cpu1 = CpuSeconds(o->pids, o->pidCount);
            own1 = OwnCpuSeconds();
            t1 = now;
        }
        if (now >= measureTo + 0.2)
            break;
        /* Everything due by the last tick, both directions in turn over the
         * calls: the peers get the same bursts whatever this process's own
         * share of its CPU. */
        const double ticks = floor((now - start) / o->tick);
        const long due = now < measureTo ? (long)(ticks * o->tick * o->rate) : slot;
        while (slot < due) {
            const int call = (int)((slot / 2) % o->calls);
            const int fromUser = slot % 2 == 0;
            const int socket = (fromUser ? 0 : kSockets) + call % kSockets;
            const struct Records *payload = fromUser ? &user : &far;
            Queue(fds[socket], &outgoing[socket], payload->data[0], payload->length[0], targets[call]);
            if (measuring == 1)
                ++sentInWindow;
            ++slot;
        }
        for (int i = 0; i < 2 * kSockets; ++i)
            if (outgoing[i].count > 0)
                Flush(fds[i], &outgoing[i]);
        const int n = epoll_wait(epollFd, events, 2 * kSockets, kPollMs);
        for (int i = 0; i < n; ++i) {
            int got;
            do {
                got = ReceiveBatch(events[i].data.fd, &batch);
                if (measuring == 1)
                    receivedInWindow += got;
            } while (got == kBatch);
        }
    }
    const double elapsed = t1 - t0;
    const double cpu = cpu1 - cpu0;
    printf("rtp calls=%d offered=%.0f seconds=%.2f sent=%ld received=%ld lost_share=%.4f cpu=%.3f "
           "cpu_us_per_packet=%.3f cpu_share=%.2f loadgen_cpu_share=%.2f\n",
           o->calls, o->rate, elapsed, sentInWindow, receivedInWindow,
           sentInWindow > 0 ? 1.0 - (double)receivedInWindow / (double)sentInWindow : 0.0, cpu,
           receivedInWindow > 0 ? cpu * 1e6 / (double)receivedInWindow : 0.0, cpu / elapsed,
           (own1 - own0) / elapsed);
    return receivedInWindow > 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    const struct Options o = ParseOptions(argc, argv);
    if (strcmp(o.mode, "register") == 0)
        return Register(&o);
    if (strcmp(o.mode, "rtp-setup") == 0)
        return Setup(&o);
    if (strcmp(o.mode, "rtp") == 0)
        return Rtp(&o);
    fprintf(stderr, "loadgen: unknown mode %s\n", o.mode);
    return 2;
}
