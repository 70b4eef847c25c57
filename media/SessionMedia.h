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

    // The relay step. A datagram for a leg whose address is not known yet is
    // dropped, and so is a plain one too long to be wrapped.
    void OnReceiveData(const char *data, int length, uint32_t ip, int port) override;
    // direction 1: SDP from a user; 0: from the SIP server. Records the
    // sender's media address on its leg and rewrites the SDP to this relay.
    // 0 with output untouched when no audio connection can be read; otherwise
    // the rewrite's result, output holding its last completed stage.
    // Only a dotted-quad connection address is taken: a host name would need
    // a blocking lookup on the engine thread, so that leg waits for traffic.
    int ProcessSDP(int direction, std::string_view text, std::string &output);

    // A leg is known once it has a non-zero address and a usable port.
    bool IsUserLearnt() const { return IsLearnt(userIp, userPort); }
    bool IsRemoteLearnt() const { return IsLearnt(remoteIp, remotePort); }

    uint32_t userIp = 0; // network byte order; 0 until learnt
    int userPort = 0;    // host byte order
    uint32_t remoteIp = 0;
    int remotePort = 0;
    int idle = 0;        // sweep mark: 1 once a sweep passed without traffic
    std::string callID;  // the call it serves, set by its table
    uint64_t endsAt = 0; // its table's second at which it goes; 0 while its call runs

private:
    void Drop(DropReason reason)
    {
        if (counters_.traffic != nullptr)
            counters_.traffic->Drop(reason);
    }
    static bool IsLearnt(uint32_t ip, int port) { return ip != 0 && port > 0 && port <= 65535; }
};
