#include "routing/UserNameRouteList.h"

#include "routing/KeyedHash.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"

#include <memory>
#include <utility>
#include <vector>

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

CUserNameRouteData *CUserNameRouteList::UpdateRoute(std::string name, uint32_t ip, unsigned port, bool moveAddress,
                                                    int *error)
{
    CUserNameRouteData *record = FindRoute(name);
    if (!record) {
        moveAddress = true;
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
        LowerCase(name);
        created->userName = std::move(name);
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

CUserNameRouteData *CUserNameRouteList::FindRoute(std::string name) const
{
    LowerCase(name);
    CUserNameRouteData *record = nullptr;
    Lookup(name.c_str(), record);
    return record;
}

bool CUserNameRouteList::GetUserAddress(std::string name, uint32_t &ip, unsigned &port) const
{
    const CUserNameRouteData *record = FindRoute(std::move(name));
    if (!record)
        return false;
    ip = record->userIp;
    port = record->userPort;
    return true;
}

CSocketUserNameUDP *CUserNameRouteList::GetUserSocket(std::string name) const
{
    const CUserNameRouteData *record = FindRoute(std::move(name));
    return record ? record->userSocket.get() : nullptr;
}

void CUserNameRouteList::RemoveRoute(std::string name)
{
    LowerCase(name);
    CUserNameRouteData *record = nullptr;
    if (!RemoveKey(name.c_str(), record))
        return;
    // Unlinked first: a datagram drained by the closing socket that names
    // this very user finds no route (and a request creates a fresh one).
    delete record;
}

void CUserNameRouteList::ExpireRoutes()
{
    // Collect, then remove: removing while iterating would break the walk,
    // and removal can re-enter the router (see the destructor). The keys
    // collected stay valid meanwhile because re-entry only adds or moves,
    // provided no second sweep starts inside this one.
    if (sweeping_)
        return;
    sweeping_ = true;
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
    // The copy is needed: removing a route frees the text the key points to.
    for (const char *key : expired)
        RemoveRoute(std::string(key));
    sweeping_ = false;
}
