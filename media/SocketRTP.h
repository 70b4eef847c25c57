// One UDP port of the server for the audio of one call: bound to a random even
// port on every interface, reads one datagram per readiness, counts every byte
// it receives and sends in g_bytesReceived / g_bytesSent.
#pragma once

#include "media/SocketWndRTP.h"

#include <cstdint>

class CSocketRTP : public CSocketWndRTP {
public:
    static constexpr int kTries = 200;
    static constexpr int kWorkArea = 64000;   // receive area, bytes

    // Takes over the engine's Listen IP text as relayIp.
    CSocketRTP();
    ~CSocketRTP() override;

    // Up to 200 random even ports; 1 with relayPort set, else 0 after the
    // operator message "CSocketRTP::OpenSocket" / "Quorvel Error".
    int OpenSocket();
    int OpenSocketOnPort(int port);
    static int GetRandomPort();
    void CloseSocket();
    void SendTo(const char *data, int length, uint32_t ip, int port);
    int ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port);

    void OnReceive() override;
    virtual void OnReceiveData(const char *data, int length, uint32_t ip, int port);

protected:
    int socket_ = -1;
};
