// A user's own UDP socket towards the SIP server: the server meets every user
// at a separate local port of the tunnel. Reads one datagram per readiness
// into the engine's intake. Owned by the user's route record.
#pragma once

#include "engine/Dispatcher.h"

#include <cstdint>

class CSocketUserNameUDP : private CReadHandler {
public:
    static constexpr int kReceiveBuffer = 8000;   // bytes; datagrams of 8000+ are lost

    CSocketUserNameUDP() = default;
    virtual ~CSocketUserNameUDP();
    CSocketUserNameUDP(const CSocketUserNameUDP &) = delete;
    CSocketUserNameUDP &operator=(const CSocketUserNameUDP &) = delete;

    // Binds any local address at port (0: the system chooses). true on success.
    bool OpenSocket(unsigned port);
    // Hands what is already waiting to the intake, then closes. 0 when not open.
    int CloseSocket();
    void SendTo(const char *data, int length, uint32_t ip, unsigned port);
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, unsigned &port);
    void OnReceive();
    void DrainNotifications();
    // The bound local port in host order, 0 when not open (for tests and tools).
    int LocalPort() const;

private:
    void OnReadable() override { OnReceive(); }
    int sock_ = -1;
};
