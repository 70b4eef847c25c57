/* What the two plain forwarders of the side-by-side run share: their command
 * line, their stop signal and clock, and the call table with the legs the
 * load generator's media sockets stand on.
 *
 *   --calls N --user-base U --far-base F --ports-out FILE [--lifetime SECONDS]
 *
 * Call i's legs are 127.0.0.1:U + i % 8 and 127.0.0.1:F + i % 8. */
#ifndef FORWARDER_COMMON_H
#define FORWARDER_COMMON_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kLegSockets = 8 };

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

struct ForwarderOptions {
    int calls, userBase, farBase;
    double lifetime;
    const char *portsOut;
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

/* Reads the options and installs the stop signals; exits 2 with the usage
 * line on a bad command line. */
static struct ForwarderOptions ParseForwarderOptions(const char *program, int argc, char **argv)
{
    struct ForwarderOptions options = {0, 0, 0, 600, NULL};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--calls") == 0)
            options.calls = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--user-base") == 0)
            options.userBase = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--far-base") == 0)
            options.farBase = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--ports-out") == 0)
            options.portsOut = argv[i + 1];
        else if (strcmp(argv[i], "--lifetime") == 0)
            options.lifetime = atof(argv[i + 1]);
    }
    if (options.calls <= 0 || options.userBase <= 0 || options.farBase <= 0 || options.portsOut == NULL ||
        options.lifetime <= 0) {
        fprintf(stderr, "usage: %s --calls N --user-base U --far-base F --ports-out FILE [--lifetime SECONDS]\n",
                program);
        exit(2);
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    return options;
}

/* The call table: one bound loopback socket per call, its legs set, its port
 * written to the ports file in call order. Exits 1 when a socket or the file
 * cannot be made. */
static struct Call *OpenCalls(const char *program, const struct ForwarderOptions *options)
{
    struct Call *table = calloc((size_t)options->calls, sizeof *table);
    FILE *ports = fopen(options->portsOut, "w");
    if (table == NULL || ports == NULL) {
        fprintf(stderr, "%s: %s\n", program, strerror(errno));
        exit(1);
    }
    for (int i = 0; i < options->calls; ++i) {
        struct Call *call = &table[i];
        call->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in local = Loopback(0);
        socklen_t length = sizeof local;
        if (call->fd < 0 || bind(call->fd, (struct sockaddr *)&local, sizeof local) != 0 ||
            getsockname(call->fd, (struct sockaddr *)&local, &length) != 0) {
            fprintf(stderr, "%s: socket %d: %s\n", program, i, strerror(errno));
            exit(1);
        }
        call->user = Loopback(options->userBase + i % kLegSockets);
        call->far = Loopback(options->farBase + i % kLegSockets);
        fprintf(ports, "%d\n", ntohs(local.sin_port));
    }
    fclose(ports);
    return table;
}

/* The leg a datagram from `from` goes to: the far leg for the user's, else the user leg. */
static const struct sockaddr_in *Destination(const struct Call *call, const struct sockaddr_in *from)
{
    return from->sin_port == call->user.sin_port ? &call->far : &call->user;
}

#endif
