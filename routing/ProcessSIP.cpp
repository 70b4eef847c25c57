#include "routing/ProcessSIP.h"

#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"
#include "sip/ParseSIP.h"
#include "sip/ResolveAddress.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names are one route whatever the case of A to Z, as the route table has it.
bool SameName(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

} // namespace

CProcessSIP::CProcessSIP(CRouterOwner &owner) : owner_(owner)
{
    // What a user's socket reads goes to the owner's intake.
    userRoutes = std::make_unique<CUserNameRouteList>(
        [this](const char *data, int length, uint32_t ip, unsigned port, int localPort) {
            owner_.ReceiveData(data, length, ip, static_cast<int>(port), localPort);
        });
    parser = std::make_unique<CParseSIP>();
}

CProcessSIP::~CProcessSIP()
{
    // Parser first, then the routes: closing the per-user sockets may hand
    // datagrams back to this router, which then finds neither and drops them.
    parser.reset();
    userRoutes.reset();
}

void CProcessSIP::SetCounters(CTrafficCounters *counters)
{
    counters_ = counters;
    if (userRoutes)
        userRoutes->SetCounters(counters);
}

void CProcessSIP::SetServerAddress(const std::string &host, int port)
{
    serverIp = ResolveAddress(host);
    serverPort = static_cast<uint32_t>(port);
}

// A user names itself in the From header of its requests and in the To header
// of its responses. Only requests create or move the user's route, and the
// route is in place before the message goes on, so a new user's first request
// already leaves through its own socket.
void CProcessSIP::OnDataFromUser(const char *text, uint32_t ip, int port)
{
    if (text == nullptr || !parser || !userRoutes)
        return;
    const std::string_view message(text);
    std::string_view callID;
    if (!CallIDOf(message, callID))
        return;
    std::string_view user;
    if (parser->IsRequest(message)) {
        // Without a From user name the request still goes on, under the
        // empty name, and leaves only if a route exists for that name.
        if (parser->GetFromUserName(message, user)) {
            // A name no phone uses would only cost a route and a socket.
            if (user.size() > kMaxUserName) {
                Count(DropReason::OversizedName);
                return;
            }
            // Its answer could not be told from the first asker's, which it
            // would then take, and with it the route the first one named.
            std::string key;
            const bool remember = strictLearning_ && TransactionKey(message, callID, key);
            if (remember && !MayAsk(key, user, ip, port)) {
                Count(DropReason::TransactionClash);
                return;
            }
            int error = 0;
            if (LearnFromRequest(user, ip, port, error) == nullptr) {
                // A new user beyond the bound (counted by the routes), or one
                // whose socket could not be opened (the owner is told).
                if (error != 0)
                    owner_.UserSocketFailed(error);
                return;
            }
            if (remember)
                RememberAsker(std::move(key), message, user, ip, port);
        }
    } else if (!parser->GetToUserName(message, user)) {
        Count(DropReason::NoUserName);
        return;
    }
    owner_.SendToServer(user, callID, message);
}

// Towards a user the SIP server names that user in the To header of a request
// and the From header of a response. The socket it arrived on plays no part,
// and no route is created or moved here.
void CProcessSIP::OnDataFromServer(const char *text, uint32_t, int)
{
    if (text == nullptr || !parser)
        return;
    const std::string_view message(text);
    std::string_view callID;
    if (!CallIDOf(message, callID))
        return;
    std::string_view user;
    const int found =
        parser->IsRequest(message) ? parser->GetToUserName(message, user) : parser->GetFromUserName(message, user);
    if (!found) {
        Count(DropReason::NoUserName);
        return;
    }
    if (user.size() > kMaxUserName) {
        Count(DropReason::OversizedName);
        return;
    }
    const Asker *asker = strictLearning_ && !parser->IsRequest(message) ? AnswerFor(message, callID, user) : nullptr;
    // The answer goes to its asker only on this one pass down the path.
    answerTo_ = asker;
    owner_.SendToUser(user, callID, message);
    answerTo_ = nullptr;
}

void CProcessSIP::ExpireUserRoutes()
{
    if (userRoutes)
        userRoutes->ExpireRoutes();
}

void CProcessSIP::ForwardToServer(std::string_view user, std::string_view text)
{
    if (!userRoutes)
        return;
    CSocketUserNameUDP *socket = userRoutes->GetUserSocket(user);
    if (socket == nullptr || !socket->IsOpen()) {
        Count(socket == nullptr ? DropReason::NoRoute : DropReason::SocketFailure);
        return;
    }
    owner_.DataToServer(*socket, text, serverIp, static_cast<int>(serverPort));
}

void CProcessSIP::ForwardToUser(std::string_view user, std::string_view text)
{
    if (!userRoutes)
        return;
    if (answerTo_ != nullptr) {
        owner_.DataToUser(text, answerTo_->ip, answerTo_->port);
        return;
    }
    uint32_t ip = 0;
    unsigned port = 0;
    if (!userRoutes->GetUserAddress(user, ip, port)) {
        Count(DropReason::NoRoute);
        return;
    }
    owner_.DataToUser(text, ip, static_cast<int>(port));
}

CUserNameRouteData *CProcessSIP::LearnFromRequest(std::string_view user, uint32_t ip, int port, int &error)
{
    const auto userPort = static_cast<unsigned>(port);
    if (!strictLearning_)
        return userRoutes->UpdateRoute(user, ip, userPort, true, &error);
    const CUserNameRouteData *known = userRoutes->FindRoute(user);
    // A known route stays where it is: the envelope's key is shared by every
    // client and proves nothing, the SIP server's 2xx to a REGISTER does.
    CUserNameRouteData *route = userRoutes->UpdateRoute(user, ip, userPort, known == nullptr, &error);
    if (route != nullptr && known == nullptr) {
        route->established = false;
        route->provisionalSince = Now();
    }
    return route;
}

bool CProcessSIP::CallIDOf(std::string_view message, std::string_view &callID) const
{
    std::string_view found;
    if (!parser->GetCallID(message, found)) {
        Count(DropReason::NoCallID);
        return false;
    }
    if (found.size() > kMaxCallID) {
        Count(DropReason::OversizedCallID);
        return false;
    }
    callID = found;
    return true;
}

bool CProcessSIP::TransactionKey(std::string_view message, std::string_view callID, std::string &key) const
{
    std::string_view cseq;
    if (!parser->GetCSeq(message, cseq))
        return false;
    key = callID;
    key += '\n';
    key += cseq;
    return true;
}

bool CProcessSIP::MayAsk(const std::string &key, std::string_view user, uint32_t ip, int port) const
{
    const auto it = transactions_.find(key);
    if (it == transactions_.end())
        return true;
    // The same request again (a retransmission) goes on, and its answer to
    // the same place.
    const Asker &asker = it->second;
    return SameName(asker.user, user) && asker.ip == ip && asker.port == port;
}

std::size_t CProcessSIP::EntryBytes(const Transactions::value_type &entry)
{
    return entry.first.size() + entry.second.user.size() + kTransactionOverhead;
}

void CProcessSIP::RememberAsker(std::string &&key, std::string_view message, std::string_view user, uint32_t ip,
                                int port)
{
    const std::size_t bytes = key.size() + user.size() + kTransactionOverhead;
    if (transactions_.size() >= kMaxTransactions || transactionBytes_ + bytes > maxTransactionBytes_)
        return;
    const auto [it, added] = transactions_.try_emplace(std::move(key));
    if (!added)
        return; // a retransmission: the first one's asker stays
    Asker &asker = it->second;
    asker = Asker{std::string(user), ip, port, false, Now()};
    CUserNameRouteList::LowerCase(asker.user);
    std::string_view to;
    asker.registersItself = parser->GetToUserName(message, to) && SameName(to, user);
    transactionBytes_ += bytes;
}

const CProcessSIP::Asker *CProcessSIP::AnswerFor(std::string_view message, std::string_view callID,
                                                 std::string_view user)
{
    std::string key;
    if (!TransactionKey(message, callID, key))
        return nullptr;
    const auto it = transactions_.find(key);
    // An answer naming another user than the asker answers no request that
    // was remembered; it goes by the route, as an unremembered one does.
    if (it == transactions_.end() || !SameName(it->second.user, user))
        return nullptr;
    const Asker &asker = it->second;
    // "SIP/2.0 2xx": a REGISTER accepted from this address moves its route,
    // but only the route of the user that registered itself in it: a
    // REGISTER whose From names alice and whose To names the sender's own
    // account would be accepted on the sender's credentials.
    const bool success = message.size() > 8 && message[8] == '2';
    const size_t space = key.rfind(' ');
    const bool isRegister = space != std::string::npos && key.compare(space + 1, std::string::npos, "REGISTER") == 0;
    std::string_view to;
    if (success && isRegister && asker.registersItself && parser->GetToUserName(message, to) &&
        SameName(to, asker.user)) {
        if (CUserNameRouteData *route =
                userRoutes->UpdateRoute(asker.user, asker.ip, static_cast<unsigned>(asker.port)))
            route->established = true;
    }
    return &asker;
}

void CProcessSIP::ExpireStrictLearning()
{
    if (!userRoutes)
        return;
    const auto now = Now();
    for (auto it = transactions_.begin(); it != transactions_.end();) {
        if (now - it->second.at < kTransactionLife) {
            ++it;
            continue;
        }
        transactionBytes_ -= EntryBytes(*it);
        it = transactions_.erase(it);
    }
    // Collect first: removing a route closes its socket, which may hand
    // datagrams back through the owner into this router.
    std::vector<std::string> expired;
    CUserNameRouteList::POSITION pos = userRoutes->GetStartPosition();
    while (pos) {
        const char *key = nullptr;
        CUserNameRouteData *route = nullptr;
        userRoutes->GetNextAssoc(pos, key, route);
        if (!route->established && now - route->provisionalSince >= kTransactionLife)
            expired.emplace_back(key);
    }
    for (const std::string &name : expired)
        userRoutes->RemoveRoute(name);
}

// Transaction record: key | user | ip | port | registers itself | asked at
// (steady clock, ns; one clock for every process of the machine).
void CProcessSIP::Export(CStateWriter &writer, std::vector<int> &fds) const
{
    userRoutes->Export(writer, fds);
    for (const auto &[key, asker] : transactions_) {
        writer.Begin(static_cast<uint16_t>(StateFormat::Record::Transaction));
        writer.Bytes(key);
        writer.Bytes(asker.user);
        writer.Number(asker.ip);
        writer.Number(static_cast<uint64_t>(asker.port));
        writer.Number(asker.registersItself ? 1 : 0);
        writer.Number(static_cast<uint64_t>(asker.at.time_since_epoch().count()));
        writer.End();
    }
}

bool CProcessSIP::ImportTransaction(CStateReader &reader, std::string &error)
{
    using Status = CStateReader::Status;
    std::string_view key;
    std::string_view user;
    uint64_t ip = 0;
    uint64_t port = 0;
    uint64_t registersItself = 0;
    uint64_t at = 0;
    if (reader.Bytes(key) != Status::Ok || reader.Bytes(user) != Status::Ok || reader.Number(ip) != Status::Ok ||
        reader.Number(port) != Status::Ok || reader.Number(registersItself) != Status::Ok ||
        reader.Number(at) != Status::Ok || ip > UINT32_MAX || port > 65535 || user.size() > kMaxUserName) {
        error = "a transaction record does not read";
        return false;
    }
    Asker asker;
    asker.user = std::string(user);
    asker.ip = static_cast<uint32_t>(ip);
    asker.port = static_cast<int>(port);
    asker.registersItself = registersItself != 0;
    asker.at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(static_cast<int64_t>(at)));
    // The same bounds as for a request remembered here.
    auto [it, inserted] = transactions_.try_emplace(std::string(key), std::move(asker));
    if (!inserted)
        return true;
    const std::size_t bytes = EntryBytes(*it);
    if (transactions_.size() > kMaxTransactions || transactionBytes_ + bytes > maxTransactionBytes_) {
        transactions_.erase(it);
        return true;
    }
    transactionBytes_ += bytes;
    return true;
}
