// One UDP port of the server for the audio of one call: bound to a random even
// port on every interface, reads one datagram per readiness, counts every byte
// it receives and sends in the counters its owner handed it.
#pragma once

#include "media/RelayCounters.h"
#include "media/SocketWndRTP.h"

#include <cstdint>

class CSocketRTP : public CSocketWndRTP {
public:
    static constexpr int kTries = 200;
    static constexpr int kWorkArea = 64000; // receive area; longer datagrams are dropped
    static constexpr int kMinPort = 1024;
    static constexpr int kPortDraws = 32767; // port = 2 * (draw mod kPortDraws)

    CSocketRTP() = default;
    ~CSocketRTP() override;

    void SetCounters(const CRelayCounters &counters) { counters_ = counters; }
    // Up to 200 random even ports: 1 with relayPort set, else 0 (the owner
    // tells the operator).
    int OpenSocket();
    // Binds 0.0.0.0:port non-blocking and registers for readiness: 1, or 0
    // with nothing left open. Closes any socket opened before.
    int OpenSocketOnPort(int port);
    // An even port from 1024 to 65532 drawn from the process generator.
    static int GetRandomPort();
    // Also sets relayPort back to 0: a closed relay advertises no port.
    void CloseSocket();
    // Counts length as sent, then sends one datagram; the result is not
    // examined. ip in network order, port in host order.
    void SendTo(const char *data, int length, uint32_t ip, int port);
    // One datagram into buffer: its length, or -1 (nothing waiting, an error,
    // or an empty datagram or one longer than size, consumed and lost).
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port);

    // Reads one datagram; a non-empty one is counted and handed to OnReceiveData.
    void OnReceive() override;
    // data[length] is a NUL byte (not counted). Does nothing here.
    virtual void OnReceiveData(const char *data, int length, uint32_t ip, int port);

    bool IsOpen() const { return socket_.IsOpen(); }

protected:
    CRelayCounters counters_;
};
