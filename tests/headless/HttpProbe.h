// Plain HTTP over loopback for the tests of the metrics endpoint: a GET with
// a deadline, and the samples of a Prometheus text body by name.
#pragma once

#include "HeadlessFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>

// Opens a TCP connection to the loopback address at the given port and returns its descriptor, or
// -1 if the socket cannot be made or the connect fails; a socket that fails to connect is closed.
inline int ConnectTcp(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A TCP port free at the moment of asking.
inline int FreeTcpPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back;
    // once closed, another process may take it before the test uses it.
    bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    close(fd);
    return ntohs(local.sin_port);
}

// The head holds the status line and headers without the blank line; the body holds everything
// after it.
struct HttpAnswer {
    std::string head;
    std::string body;
};

// GET path from 127.0.0.1:port; the whole answer once the server closes or
// the announced length has come, nothing after the deadline.
inline std::optional<HttpAnswer> HttpGet(int port, const std::string &path)
{
    const int fd = ConnectTcp(port);
    if (fd < 0)
        return std::nullopt;
    // With "Connection: close" the server ends the connection after answering, so a closed read
    // marks the end when no Content-Length is sent.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HeadlessTest::kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const size_t lengthAt = answer.find("Content-Length: ");
            // With the head ending at 100 and a Content-Length of 5, 109 bytes in hand gives 109 -
            // 100 - 4 = 5, which is enough to stop reading.
            if (lengthAt != std::string::npos && lengthAt < headEnd &&
                answer.size() - headEnd - 4 >= std::stoul(answer.substr(lengthAt + 16)))
                break;
        }
        pollfd readable{fd, POLLIN, 0};
        // A 50 ms wait keeps the deadline checked even when nothing arrives.
        if (poll(&readable, 1, 50) != 1)
            continue;
        std::array<char, 8192> buffer;
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        answer.append(buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    const size_t headEnd = answer.find("\r\n\r\n");
    // A partial answer with no complete head counts as no answer.
    if (headEnd == std::string::npos)
        return std::nullopt;
    return HttpAnswer{answer.substr(0, headEnd), answer.substr(headEnd + 4)};
}

// Samples by their full name with labels: "x_total{direction=\"sent\"}".
inline std::map<std::string, double> Samples(const std::string &body)
{
    std::map<std::string, double> samples;
    size_t start = 0;
    while (start < body.size()) {
        const size_t end = body.find('\n', start);
        const std::string line = body.substr(start, end - start);
        // A last line without a newline still counts, because start moves to the end of the body.
        start = end == std::string::npos ? body.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The split is at the last space, so spaces inside labels stay in the name; for example
        // "a{b=\"c\"} 3" maps "a{b=\"c\"}" to 3, and a repeated name keeps its last value.
        const size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}
