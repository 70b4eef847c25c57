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
#include <vector>

class CParseSIP;
class CStateReader;
class CStateWriter;
class CUserNameRouteData;
class CUserNameRouteList;

class CProcessSIP {
public:
    static constexpr std::size_t kMaxUserName = 256; // bytes; longer names are dropped
    // bytes; a message with a longer Call-ID is dropped in either direction,
    // so no table keyed by a Call-ID (relays, ended calls, transactions)
    // holds more of one than this.
    static constexpr std::size_t kMaxCallID = 256;
    // How long a request's asker is remembered, and a provisional route kept.
    static constexpr std::chrono::seconds kTransactionLife{32};
    // Requests remembered at most, in count and in bytes (their keys and
    // names, plus kTransactionOverhead each); beyond either, the oldest are
    // not replaced and new ones go unremembered (their answers go to the
    // route, as without the mode). Requests of common size reach the count
    // first (200 000 of about 220 bytes are 44 MB); a sender of long CSeqs
    // reaches the bytes.
    static constexpr std::size_t kMaxTransactions = 200000;
    static constexpr std::size_t kMaxTransactionBytes = std::size_t{64} << 20;
    // What one remembered request costs beyond its texts: the map's node and
    // bucket, two string headers and the allocator's own headers, in bytes.
    static constexpr std::size_t kTransactionOverhead = 160;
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
    // SIP server answers with a 2xx a REGISTER from that address in which the
    // user registers itself (From and To name it, and so does the answer's
    // To), and answers go back to the address that asked. A transaction
    // (Call-ID and CSeq) belongs to its first asker: a request reusing it
    // from another user or address is dropped (counted as a transaction
    // clash). Off: every request moves its route.
    void SetStrictLearning(bool on) { strictLearning_ = on; }
    bool IsStrictLearning() const { return strictLearning_; }
    // The time source of the strict mode's 32-second windows (tests step it).
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    // Forgets askers and removes provisional routes older than 32 s.
    void ExpireStrictLearning();
    std::size_t PendingTransactions() const { return transactions_.size(); }
    // Bytes the remembered requests count against kMaxTransactionBytes.
    std::size_t PendingTransactionBytes() const { return transactionBytes_; }
    // A lower byte bound than kMaxTransactionBytes (tests reach it cheaply).
    void SetMaxTransactionBytes(std::size_t bytes) { maxTransactionBytes_ = bytes; }
    // A reload: the routes (see CUserNameRouteList::Export) and the
    // remembered requests as Transaction records.
    void Export(CStateWriter &writer, std::vector<int> &fds) const;
    // One Transaction record, the reader just past its header; false with
    // error set when it does not read (nothing remembered then).
    bool ImportTransaction(CStateReader &reader, std::string &error);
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
        std::string user; // lower-cased, as the routes name it
        uint32_t ip = 0;
        int port = 0;
        bool registersItself = false; // a REGISTER's To names its From user
        std::chrono::steady_clock::time_point at;
    };
    using Transactions = std::unordered_map<std::string, Asker>;
    std::chrono::steady_clock::time_point Now() const { return clock_(); }
    // The message's Call-ID; false, counted, when it has none or a longer
    // one than kMaxCallID.
    bool CallIDOf(std::string_view message, std::string_view &callID) const;
    // "Call-ID\nnumber method" of a message, false without a CSeq.
    bool TransactionKey(std::string_view message, std::string_view callID, std::string &key) const;
    // false when key is remembered for another user or another address.
    bool MayAsk(const std::string &key, std::string_view user, uint32_t ip, int port) const;
    // The user's route for a request from ip:port, made or moved as the mode
    // says; null when it is refused (error: the errno of a socket that did
    // not open, else 0).
    CUserNameRouteData *LearnFromRequest(std::string_view user, uint32_t ip, int port, int &error);
    // Remembers a request's asker unless its key is already remembered (the
    // first asker stays) or a bound is reached.
    void RememberAsker(std::string &&key, std::string_view message, std::string_view user, uint32_t ip, int port);
    // The asker of the request a server response (naming user in From)
    // answers, after a 2xx to a REGISTER in which the asker registered itself
    // moved and established its route; null when none is remembered for user.
    const Asker *AnswerFor(std::string_view message, std::string_view callID, std::string_view user);
    static std::size_t EntryBytes(const Transactions::value_type &entry);

    void Count(DropReason reason) const
    {
        if (counters_ != nullptr)
            counters_->Drop(reason);
    }

    CRouterOwner &owner_;
    CTrafficCounters *counters_ = nullptr;
    bool strictLearning_ = false;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    Transactions transactions_;
    std::size_t transactionBytes_ = 0;
    std::size_t maxTransactionBytes_ = kMaxTransactionBytes;
    // Set while a response goes to its asker rather than to the route.
    const Asker *answerTo_ = nullptr;
};
