// The user-name route table: per lower-cased user name, the user's tunnel
// address and the user's own socket towards the SIP server. Owns its records.
#pragma once

#include "routing/MapSTR.h"
#include "routing/SocketUserNameUDP.h"

#include <cstdint>
#include <string>

class CUserNameRouteData;

class CUserNameRouteList : public CMapSTR<CUserNameRouteData *, CUserNameRouteData *> {
public:
    static constexpr uint32_t kChains = 16384; // allocated once, at construction

    // Every route's socket hands what it reads to onDatagram.
    explicit CUserNameRouteList(CSocketUserNameUDP::DatagramHandler onDatagram = {});
    // Destroys every record, closing every per-user socket.
    ~CUserNameRouteList() override;

    // Every operation lower-cases (A to Z only) its own copy of the name.

    // Creates the route with a new socket on first use, else moves it to the
    // given address. The sweep mark is left as it is. ip in network order,
    // port in host order. False when a new route's socket cannot be opened
    // (the system is out of descriptors, say): no route is stored, so the
    // next request tries again, and *error (when given) holds the errno.
    bool UpdateRoute(std::string name, uint32_t ip, unsigned port, int *error = nullptr);
    // The record, or null.
    CUserNameRouteData *FindRoute(std::string name) const;
    // true with the address; false leaves ip and port untouched.
    bool GetUserAddress(std::string name, uint32_t &ip, unsigned &port) const;
    // The user's socket, or null when the name has no route.
    CSocketUserNameUDP *GetUserSocket(std::string name) const;
    // Unlinks the route, then destroys it (its socket drains and closes).
    void RemoveRoute(std::string name);
    // Two-pass sweep: marks unmarked routes, removes the ones already marked.
    // A sweep asked for while one runs (from a modal loop entered by what a
    // closing socket drained) does nothing: it would free collected keys.
    void ExpireRoutes();

    // Lower-cases A to Z in place; every other byte stays.
    static void LowerCase(std::string &name);

private:
    CSocketUserNameUDP::DatagramHandler onDatagram_;
    bool sweeping_ = false;
};
