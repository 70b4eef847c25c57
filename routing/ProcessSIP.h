// The SIP router: picks the tunnel user every message belongs to (From of a
// user's request, To of a user's response, To of the server's request, From
// of the server's response), keeps the user routes, and hands the message to
// its owner's forwarding path of its direction. Created at engine start,
// engine thread only.
#pragma once

#include "net/TrafficCounters.h"
#include "routing/RouterOwner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CParseSIP;
class CUserNameRouteList;

class CProcessSIP {
public:
    static constexpr std::size_t kMaxUserName = 256; // bytes; longer names are dropped
    // owner must outlive the router.
    explicit CProcessSIP(CRouterOwner &owner);
    virtual ~CProcessSIP();
    CProcessSIP(const CProcessSIP &) = delete;
    CProcessSIP &operator=(const CProcessSIP &) = delete;

    // Drops are counted there (null: not counted); the routes count theirs too.
    void SetCounters(CTrafficCounters *counters);
    // Resolves the remote SIP server once; an unresolvable name gives 0.
    void SetServerAddress(const std::string &host, int port);
    // text is NUL-terminated SIP; ip in network order, port in host order.
    void OnDataFromUser(const char *text, uint32_t ip, int port);
    void OnDataFromServer(const char *text, uint32_t ip, int port);
    void ExpireUserRoutes();

    // Send steps at the end of the forwarding paths: find the user's socket
    // (or last address) and hand the text to the owner's send step.
    void ForwardToServer(const std::string &user, const std::string &text);
    void ForwardToUser(const std::string &user, const std::string &text);

    std::unique_ptr<CParseSIP> parser;
    uint32_t serverIp = 0;   // network order
    uint32_t serverPort = 0; // host order
    std::unique_ptr<CUserNameRouteList> userRoutes;

private:
    void Count(DropReason reason) const
    {
        if (counters_ != nullptr)
            counters_->Drop(reason);
    }

    CRouterOwner &owner_;
    CTrafficCounters *counters_ = nullptr;
};
