/*
 * Builds a minimal SIP reply by copying a request's dialog headers under a new status line, and
 * sends it back to the request's source port. MakeResponse is static, so tests can compute the
 * expected reply without a socket.
 */
#include "mock/StandInSipServer.h"

#include <array>

namespace {
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::array<std::string_view, 5> kCopied = {"Via:", "From:", "To:", "Call-ID:", "CSeq:"};
} // namespace

std::string CStandInSipServer::MakeResponse(std::string_view request, std::string_view status)
{
    std::string response = "SIP/2.0 " + std::string(status) + std::string(kLineEnd);
    size_t at = 0;
    while (at < request.size()) {
        size_t end = request.find(kLineEnd, at);
        // With no CRLF left, the last line runs to the end of the request, and at then passes the
        // size, which ends the loop.
        if (end == std::string_view::npos)
            end = request.size();
        const std::string_view line = request.substr(at, end - at);
        // Anything after the blank line, such as an SDP body, is never scanned.
        if (line.empty())
            break; // end of the headers
        for (std::string_view name : kCopied) {
            if (line.starts_with(name)) {
                response.append(line).append(kLineEnd);
                break;
            }
        }
        at = end + kLineEnd.size();
    }
    response.append("Content-Length: 0").append(kLineEnd).append(kLineEnd);
    return response;
}

bool CStandInSipServer::Answer(const Datagram &request, std::string_view status) const
{
    return SendTo(request.fromPort, MakeResponse(request.bytes, status));
}
