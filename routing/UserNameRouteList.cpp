#include "routing/UserNameRouteList.h"

#include "routing/KeyedHash.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A lower-cased, NUL-terminated copy of a name, the key the table is asked
// with: in place for names of up to kShortName bytes, else on the heap.
class CLowerName {
public:
    explicit CLowerName(std::string_view name)
    {
        if (name.size() <= CUserNameRouteList::kShortName) {
            for (size_t i = 0; i < name.size(); ++i)
                shortName_[i] = Lower(name[i]);
            shortName_[name.size()] = '\0';
            key_ = shortName_.data();
            return;
        }
        longName_.assign(name);
        CUserNameRouteList::LowerCase(longName_);
        key_ = longName_.c_str();
    }
    CLowerName(const CLowerName &) = delete;
    CLowerName &operator=(const CLowerName &) = delete;

    const char *Key() const { return key_; }

private:
    static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    std::array<char, CUserNameRouteList::kShortName + 1> shortName_;
    std::string longName_;
    const char *key_ = nullptr;
};

} // namespace

CUserNameRouteList::CUserNameRouteList(CSocketUserNameUDP::DatagramHandler onDatagram)
    : onDatagram_(std::move(onDatagram))
{
    InitHashTable(kChains, true);
}

CUserNameRouteList::~CUserNameRouteList()
{
    // A socket that closes hands what already waits on it to the intake, and
    // the intake may come back here and add a route. So unlink everything
    // before any record is destroyed, and go round again for whatever the
    // draining added, so that no record outlives the list.
    while (GetCount() > 0) {
        std::vector<CUserNameRouteData *> records;
        records.reserve(static_cast<size_t>(GetCount()));
        POSITION pos = GetStartPosition();
        while (pos) {
            const char *key = nullptr;
            CUserNameRouteData *record = nullptr;
            GetNextAssoc(pos, key, record);
            records.push_back(record);
        }
        RemoveAll();
        for (CUserNameRouteData *record : records)
            delete record;
    }
}

void CUserNameRouteList::LowerCase(std::string &name)
{
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

uint32_t CUserNameRouteList::HashKey(const char *key) const
{
    return static_cast<uint32_t>(CKeyedHash::Hash(CKeyedHash::ProcessKey(), key));
}

CUserNameRouteData *CUserNameRouteList::UpdateRoute(std::string_view name, uint32_t ip, unsigned port, bool moveAddress,
                                                    int *error)
{
    const CLowerName key(name);
    CUserNameRouteData *record = nullptr;
    Lookup(key.Key(), record);
    if (!record) {
        moveAddress = true;
        if (refuseNew_) {
            Count(DropReason::Draining);
            return nullptr;
        }
        if (static_cast<std::size_t>(GetCount()) >= maxRoutes_) {
            Count(DropReason::UserBound);
            return nullptr;
        }
        auto created = std::make_unique<CUserNameRouteData>();
        created->userSocket = std::make_unique<CSocketUserNameUDP>();
        created->userSocket->SetHandler(onDatagram_);
        // A route without a socket would lose the user's every message until
        // the two-hourly sweep; without a route, the next request retries.
        if (!created->userSocket->OpenSocket(0)) {
            if (error != nullptr)
                *error = created->userSocket->OpenError();
            return nullptr;
        }
        // Marking is a wish to the network: a refusal leaves it unmarked.
        created->userSocket->SetTos(tos_);
        created->userName.assign(key.Key(), name.size());
        record = created.release();
        SetAt(record->userName.c_str(), record);
        // Relinking into twice the chains keeps chains short as users come;
        // no walk of the table is in progress while a request is handled.
        if (static_cast<uint32_t>(GetCount()) > GetHashTableSize())
            InitHashTable(GetHashTableSize() * 2);
    }
    record->stale = 0;
    if (moveAddress) {
        record->userIp = ip;
        record->userPort = port;
    }
    return record;
}

CUserNameRouteData *CUserNameRouteList::FindRoute(std::string_view name) const
{
    const CLowerName key(name);
    CUserNameRouteData *record = nullptr;
    Lookup(key.Key(), record);
    return record;
}

bool CUserNameRouteList::GetUserAddress(std::string_view name, uint32_t &ip, unsigned &port) const
{
    const CUserNameRouteData *record = FindRoute(name);
    if (!record)
        return false;
    ip = record->userIp;
    port = record->userPort;
    return true;
}

CSocketUserNameUDP *CUserNameRouteList::GetUserSocket(std::string_view name) const
{
    const CUserNameRouteData *record = FindRoute(name);
    return record ? record->userSocket.get() : nullptr;
}

void CUserNameRouteList::RemoveRoute(std::string_view name)
{
    const CLowerName key(name);
    CUserNameRouteData *record = nullptr;
    if (!RemoveKey(key.Key(), record))
        return;
    // Unlinked first: a datagram drained by the closing socket that names
    // this very user finds no route (and a request creates a fresh one).
    delete record;
}

void CUserNameRouteList::ExpireRoutes()
{
    // Collect, then remove: removing while iterating would break the walk,
    // and removal can re-enter the router (see the destructor). The keys
    // collected stay valid meanwhile because re-entry only adds or moves.
    std::vector<const char *> expired;
    expired.reserve(static_cast<size_t>(GetCount()));
    POSITION pos = GetStartPosition();
    while (pos) {
        const char *key = nullptr;
        CUserNameRouteData *record = nullptr;
        GetNextAssoc(pos, key, record);
        if (record->stale != 0)
            expired.push_back(key);
        else
            record->stale = 1;
    }
    // RemoveRoute asks with a copy of its own: removing a route frees the
    // text the key points to.
    for (const char *key : expired)
        RemoveRoute(key);
}

// Route record: name | ip | port | stale | established | provisional since
// (steady clock, ns; one clock for every process of the machine) | socket.
void CUserNameRouteList::Export(CStateWriter &writer, std::vector<int> &fds) const
{
    POSITION pos = GetStartPosition();
    while (pos) {
        const char *key = nullptr;
        CUserNameRouteData *record = nullptr;
        GetNextAssoc(pos, key, record);
        const int fd = record->userSocket ? record->userSocket->Descriptor() : -1;
        if (fd < 0)
            continue;
        writer.Begin(static_cast<uint16_t>(StateFormat::Record::Route));
        writer.Bytes(record->userName);
        writer.Number(record->userIp);
        writer.Number(record->userPort);
        writer.Number(static_cast<uint64_t>(record->stale));
        writer.Number(record->established ? 1 : 0);
        writer.Number(static_cast<uint64_t>(record->provisionalSince.time_since_epoch().count()));
        writer.Number(fds.size());
        if (writer.End())
            fds.push_back(fd);
    }
}

bool CUserNameRouteList::ImportRoute(CStateReader &reader, const std::vector<int> &fds, std::string &error)
{
    using Status = CStateReader::Status;
    std::string_view name;
    uint64_t ip = 0;
    uint64_t port = 0;
    uint64_t stale = 0;
    uint64_t established = 0;
    uint64_t since = 0;
    uint64_t index = 0;
    if (reader.Bytes(name) != Status::Ok || reader.Number(ip) != Status::Ok || reader.Number(port) != Status::Ok ||
        reader.Number(stale) != Status::Ok || reader.Number(established) != Status::Ok ||
        reader.Number(since) != Status::Ok || reader.Number(index) != Status::Ok) {
        error = "a route record does not read";
        return false;
    }
    if (name.empty() || name.size() > kShortName || ip > UINT32_MAX || port > 65535 || index >= fds.size()) {
        error = "a route record is out of bounds";
        return false;
    }
    const CLowerName key(name);
    CUserNameRouteData *existing = nullptr;
    if (Lookup(key.Key(), existing)) {
        error = "a route is handed over twice";
        return false;
    }
    auto created = std::make_unique<CUserNameRouteData>();
    created->userSocket = std::make_unique<CSocketUserNameUDP>();
    created->userSocket->SetHandler(onDatagram_);
    if (!created->userSocket->Adopt(fds[index])) {
        error = "a route's socket cannot be watched";
        return false;
    }
    created->userName.assign(key.Key(), name.size());
    created->userIp = static_cast<uint32_t>(ip);
    created->userPort = static_cast<uint32_t>(port);
    created->stale = stale != 0 ? 1 : 0;
    created->established = established != 0;
    created->provisionalSince =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(static_cast<int64_t>(since)));
    CUserNameRouteData *record = created.release();
    SetAt(record->userName.c_str(), record);
    if (static_cast<uint32_t>(GetCount()) > GetHashTableSize())
        InitHashTable(GetHashTableSize() * 2);
    return true;
}
