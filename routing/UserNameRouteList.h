// The user-name route table: per lower-cased user name, the user's tunnel
// address and the user's own socket towards the SIP server. Owns its records.
// Names are hashed with a per-process secret key and the table doubles its
// chains as it fills, so lookups stay short whatever names senders choose.
#pragma once

#include "net/TrafficCounters.h"
#include "routing/MapSTR.h"
#include "routing/SocketUserNameUDP.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CUserNameRouteData;
class CStateReader;
class CStateWriter;

class CUserNameRouteList : public CMapSTR<CUserNameRouteData *, CUserNameRouteData *> {
public:
    static constexpr uint32_t kChains = 16384;               // chains at construction; doubled when full
    static constexpr std::size_t kDefaultMaxRoutes = 100000; // routes beyond this are refused

    // Every route's socket hands what it reads to onDatagram.
    explicit CUserNameRouteList(CSocketUserNameUDP::DatagramHandler onDatagram = {});
    // Destroys every record, closing every per-user socket.
    ~CUserNameRouteList() override;

    // Refusals and socket failures are counted there (null: not counted).
    void SetCounters(CTrafficCounters *counters) { counters_ = counters; }
    // At most maxRoutes routes exist; a new name beyond that is refused.
    void SetMaxRoutes(std::size_t maxRoutes) { maxRoutes_ = maxRoutes; }
    // Draining: a new name is refused (counted as draining) while the known
    // routes go on moving and refreshing.
    void SetRefuseNew(bool refuse) { refuseNew_ = refuse; }
    // The IP TOS byte of the sockets of routes made from now on
    // (CUdpSocket::kTosUntouched: the system's).
    void SetTos(int tos) { tos_ = tos; }

    // Every operation lower-cases (A to Z only) its own copy of the name,
    // on the stack for names of up to kShortName bytes.
    static constexpr std::size_t kShortName = 256;

    // Creates the route with a new socket on first use, else moves it to the
    // given address (unless moveAddress is false); a request shows the route
    // is in use, so its sweep mark is cleared. ip in network order, port in
    // host order. Null when a new route is refused: the bound is reached or
    // the list drains (both counted here), or its socket cannot be opened (the system is out of
    // descriptors, say), and *error (when given) holds the errno. No route is
    // stored then, so the user's next request tries again.
    CUserNameRouteData *UpdateRoute(std::string_view name, uint32_t ip, unsigned port, bool moveAddress = true,
                                    int *error = nullptr);
    // The record, or null.
    CUserNameRouteData *FindRoute(std::string_view name) const;
    // true with the address; false leaves ip and port untouched.
    bool GetUserAddress(std::string_view name, uint32_t &ip, unsigned &port) const;
    // The user's socket, or null when the name has no route.
    CSocketUserNameUDP *GetUserSocket(std::string_view name) const;
    // Unlinks the route, then destroys it (its socket drains and closes).
    void RemoveRoute(std::string_view name);
    // Two-pass sweep: marks unmarked routes, removes the ones already marked.
    void ExpireRoutes();

    // A reload: every route as a Route record (name, address, sweep mark,
    // learning state, its socket as an index into fds, to which the
    // descriptor is appended).
    void Export(CStateWriter &writer, std::vector<int> &fds) const;
    // One Route record, the reader just past its header: the route is stored
    // with the socket fds[index] adopted. False with error set, and nothing
    // stored, for a record that does not read or names no descriptor. The
    // descriptor is the route's once adopted (closed if it cannot be).
    bool ImportRoute(CStateReader &reader, const std::vector<int> &fds, std::string &error);

    // Lower-cases A to Z in place; every other byte stays.
    static void LowerCase(std::string &name);

    // The keyed hash of the name's bytes (the map's own is predictable).
    uint32_t HashKey(const char *key) const override;

private:
    void Count(DropReason reason) const
    {
        if (counters_ != nullptr)
            counters_->Drop(reason);
    }

    CSocketUserNameUDP::DatagramHandler onDatagram_;
    int tos_ = CUdpSocket::kTosUntouched;
    CTrafficCounters *counters_ = nullptr;
    std::size_t maxRoutes_ = kDefaultMaxRoutes;
    bool refuseNew_ = false;
};
