// The SIP router: picks the tunnel user every message belongs to (From of a
// user's request, To of a user's response, To of the server's request, From
// of the server's response), keeps the user routes, and hands the message to
// its owner's forwarding path of its direction. Created at engine start,
// engine thread only.
#pragma once

#include "net/TrafficCounters.h"
#include "routing/RouterOwner.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

class CParseSIP;
class CUserNameRouteData;
class CUserNameRouteList;

class CProcessSIP {
public:
    static constexpr std::size_t kMaxUserName = 256; // bytes; longer names are dropped
    // How long a request's asker is remembered, and a provisional route kept.
    static constexpr std::chrono::seconds kTransactionLife{32};
    // Requests remembered at most; beyond, the oldest are not replaced and new
    // ones go unremembered (their answers go to the route, as without the mode).
    static constexpr std::size_t kMaxTransactions = 200000;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // owner must outlive the router.
    explicit CProcessSIP(CRouterOwner &owner);
    virtual ~CProcessSIP();
    CProcessSIP(const CProcessSIP &) = delete;
    CProcessSIP &operator=(const CProcessSIP &) = delete;

    // Drops are counted there (null: not counted); the routes count theirs too.
    void SetCounters(CTrafficCounters *counters);
    // Strict learning: a request from another address than its user's route
    // is forwarded without moving the route; the route moves only when the
    // SIP server answers that address's REGISTER with a 2xx, and answers go
    // back to the address that asked. Off: every request moves its route.
    void SetStrictLearning(bool on) { strictLearning_ = on; }
    bool IsStrictLearning() const { return strictLearning_; }
    // The time source of the strict mode's 32-second windows (tests step it).
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    // Forgets askers and removes provisional routes older than 32 s.
    void ExpireStrictLearning();
    std::size_t PendingTransactions() const { return transactions_.size(); }
    // Resolves the remote SIP server once; an unresolvable name gives 0.
    void SetServerAddress(const std::string &host, int port);
    // text is NUL-terminated SIP; ip in network order, port in host order.
    void OnDataFromUser(const char *text, uint32_t ip, int port);
    void OnDataFromServer(const char *text, uint32_t ip, int port);
    void ExpireUserRoutes();

    // Send steps at the end of the forwarding paths: find the user's socket
    // (or last address) and hand the text to the owner's send step.
    void ForwardToServer(std::string_view user, std::string_view text);
    void ForwardToUser(std::string_view user, std::string_view text);

    std::unique_ptr<CParseSIP> parser;
    uint32_t serverIp = 0;   // network order
    uint32_t serverPort = 0; // host order
    std::unique_ptr<CUserNameRouteList> userRoutes;

private:
    // A request whose answer goes back to whoever sent it.
    struct Asker {
        std::string user;
        uint32_t ip = 0;
        int port = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::chrono::steady_clock::time_point Now() const { return clock_(); }
    // "Call-ID\nnumber method" of a message, false without a CSeq.
    bool TransactionKey(std::string_view message, std::string_view callID, std::string &key) const;
    // The user's route for a request from ip:port, made or moved as the mode
    // says; null when it is refused (error: the errno of a socket that did
    // not open, else 0).
    CUserNameRouteData *LearnFromRequest(std::string_view user, uint32_t ip, int port, int &error);
    void RememberAsker(std::string_view message, std::string_view callID, std::string_view user, uint32_t ip, int port);
    // The asker of the request a server response answers, after a REGISTER's
    // 2xx moved and established the route; null when none is remembered.
    const Asker *AnswerFor(std::string_view message, std::string_view callID);

    void Count(DropReason reason) const
    {
        if (counters_ != nullptr)
            counters_->Drop(reason);
    }

    CRouterOwner &owner_;
    CTrafficCounters *counters_ = nullptr;
    bool strictLearning_ = false;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    std::unordered_map<std::string, Asker> transactions_;
    // Set while a response goes to its asker rather than to the route.
    const Asker *answerTo_ = nullptr;
};
