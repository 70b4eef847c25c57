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
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kLegSockets = 8, kMaxEvents = 256, kLargest = 65536, kWaitMs = 200 };

static volatile sig_atomic_t g_stop = 0;

static void OnSignal(int number)
{
    (void)number;
    g_stop = 1;
}

struct Call {
    int fd;
    struct sockaddr_in user;
    struct sockaddr_in far;
};

static struct sockaddr_in Loopback(int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    return address;
}

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    int calls = 0, userBase = 0, farBase = 0;
    double lifetime = 600;
    const char *portsOut = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--calls") == 0)
            calls = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--user-base") == 0)
            userBase = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--far-base") == 0)
            farBase = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--ports-out") == 0)
            portsOut = argv[i + 1];
        else if (strcmp(argv[i], "--lifetime") == 0)
            lifetime = atof(argv[i + 1]);
    }
    if (calls <= 0 || userBase <= 0 || farBase <= 0 || portsOut == NULL || lifetime <= 0) {
        fprintf(stderr, "usage: plain_forwarder --calls N --user-base U --far-base F --ports-out FILE "
                        "[--lifetime SECONDS]\n");
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    struct Call *table = calloc((size_t)calls, sizeof *table);
    FILE *ports = fopen(portsOut, "w");
    if (epollFd < 0 || table == NULL || ports == NULL) {
        fprintf(stderr, "plain_forwarder: %s\n", strerror(errno));
        return 1;
    }
    for (int i = 0; i < calls; ++i) {
        struct Call *call = &table[i];
        call->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in local = Loopback(0);
        socklen_t length = sizeof local;
        if (call->fd < 0 || bind(call->fd, (struct sockaddr *)&local, sizeof local) != 0 ||
            getsockname(call->fd, (struct sockaddr *)&local, &length) != 0) {
            fprintf(stderr, "plain_forwarder: socket %d: %s\n", i, strerror(errno));
            return 1;
        }
        call->user = Loopback(userBase + i % kLegSockets);
        call->far = Loopback(farBase + i % kLegSockets);
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = call};
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, call->fd, &event) != 0) {
            fprintf(stderr, "plain_forwarder: epoll: %s\n", strerror(errno));
            return 1;
        }
        fprintf(ports, "%d\n", ntohs(local.sin_port));
    }
    fclose(ports);
    printf("READY\n");
    fflush(stdout);

    static char buffer[kLargest];
    struct epoll_event events[kMaxEvents];
    const double end = Now() + lifetime;
    while (!g_stop && Now() < end) {
        const int n = epoll_wait(epollFd, events, kMaxEvents, kWaitMs);
        for (int i = 0; i < n; ++i) {
            struct Call *call = events[i].data.ptr;
            struct sockaddr_in from;
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(call->fd, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &fromLength);
            if (got <= 0)
                continue;
            const struct sockaddr_in *to = from.sin_port == call->user.sin_port ? &call->far : &call->user;
            sendto(call->fd, buffer, (size_t)got, 0, (const struct sockaddr *)to, sizeof *to);
        }
    }
    return 0;
}
