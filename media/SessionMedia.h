// The media relay of one call: enveloped RTP from the user goes out opened to
// the far leg, anything else comes from the far leg and goes out wrapped to the
// user. Each datagram moves its sender's leg to the sender's address.
#pragma once

#include "media/SocketRTP.h"

#include <cstdint>
#include <string>
#include <string_view>

class CSessionMedia : public CSocketRTP {
public:
    CSessionMedia() = default;
    ~CSessionMedia() override = default;

    void OnReceiveData(const char *data, int length, uint32_t ip, int port) override;
    // direction 1: SDP from a user; 0: from the SIP server. Records the
    // sender's media address on its leg and rewrites the SDP to this relay.
    int ProcessSDP(int direction, std::string_view text, std::string &output);

    uint32_t userIp = 0;      // network byte order; 0 until learnt
    int userPort = 0;
    uint32_t remoteIp = 0;
    int remotePort = 0;
    int idle = 0;             // sweep mark
};
