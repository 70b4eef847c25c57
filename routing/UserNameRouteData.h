// One user's route: where the user last sent a request from, and the user's
// own socket towards the SIP server.
#pragma once

#include "routing/SocketUserNameUDP.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class CUserNameRouteData {
public:
    CUserNameRouteData() = default;
    // Members go in reverse order: the socket closes (draining what already
    // waits on it) while the name, which is the record's table key, still exists.
    ~CUserNameRouteData() = default;
    CUserNameRouteData(const CUserNameRouteData &) = delete;
    CUserNameRouteData &operator=(const CUserNameRouteData &) = delete;

    // Sweep mark: 0 at creation, 1 after the first sweep; the second removes it.
    int32_t stale = 0;
    // With strict learning, a new user's route is provisional until the SIP
    // server accepts a REGISTER from its address; otherwise always true.
    bool established = true;
    std::chrono::steady_clock::time_point provisionalSince{};
    uint32_t userIp = 0;   // network order, as the socket layer reports a sender
    uint32_t userPort = 0; // host order
    // Lower-cased; its text is the key under which the list stores this record,
    // so it is set once, before the record is stored, and never changed.
    std::string userName;
    std::unique_ptr<CSocketUserNameUDP> userSocket;
};
