// The media relay of one call: enveloped RTP from the user goes out opened to
// the far leg, anything else comes from the far leg and goes out wrapped to the
// user. Each datagram moves its sender's leg to the sender's address.
#pragma once

#include "media/LegVerdict.h"
#include "media/RelayPolicy.h"
#include "media/SocketRTP.h"
#include "records/RtpClockRates.h"
#include "records/RtpStatistics.h"

#include <cstdint>
#include <string>
#include <string_view>

class CStateReader;
class CStateWriter;

class CSessionMedia : public CSocketRTP {
public:
    CSessionMedia() = default;
    ~CSessionMedia() override = default;

    // The relay step. A datagram for a leg whose address is not known yet is
    // dropped, and so is a plain one too long to be wrapped. An envelope
    // whose length field gives no bytes goes to the far leg as an empty
    // datagram.
    void OnReceiveData(const char *data, int length, uint32_t ip, int port) override;
    // direction 1: SDP from a user; 0: from the SIP server. Records the
    // sender's media address on its leg and rewrites the SDP to this relay.
    // 0 with output untouched when no audio connection can be read; otherwise
    // the rewrite's result, output holding its last completed stage.
    // Only a canonical dotted-quad connection address is taken and nothing
    // is looked up: a host name (or "10.0.0.08") leaves that leg waiting for
    // its first datagram. From the SIP server's side it also locks the far
    // leg, when the policy is strict.
    int ProcessSDP(int direction, std::string_view text, std::string &output);

    // The table's policy, shared by its relays (null: send anywhere, hear anyone).
    void SetPolicy(const CRelayPolicy *policy) { policy_ = policy; }
    // Strict learning: the user leg hears only ip (network order, any port),
    // the address of the user's established route; 0 hears nobody.
    void LockUserLeg(uint32_t ip) { lockedUserIp = ip; }
    // This relay's far leg is another relay of the server at port on loopback.
    void JoinFarRelay(int port);
    // The joined relay has gone: the join ends, and a far leg still at its
    // port is forgotten (and unlocked to nobody), as the port may be
    // another socket's now. Nothing when not joined.
    void LeaveFarRelay();

    // A reload: the relay's own fields (legs, locks, join, marks), then its
    // record so far (start, answer, BYE, recorded, both directions'
    // statistics, clock rates), in the order ReadState takes them.
    // ReadState leaves the relay untouched and returns false when they do
    // not read or are out of bounds; recordRead says whether the blob had
    // the record's part (a blob of an earlier build has not: the record's
    // fields are left alone then). The user and Call-ID are its table's.
    void WriteState(CStateWriter &writer) const;
    bool ReadState(CStateReader &reader, bool &recordRead);

    // A leg is known once it has a non-zero address and a usable port.
    bool IsUserLearnt() const { return IsLearnt(userIp, userPort); }
    bool IsRemoteLearnt() const { return IsLearnt(remoteIp, remotePort); }

    uint32_t userIp = 0; // network byte order; 0 until learnt
    int userPort = 0;    // host byte order
    uint32_t remoteIp = 0;
    int remotePort = 0;
    int idle = 0;              // sweep mark: 1 once a sweep passed without traffic
    std::string callID;        // the call it serves, set by its table
    std::string user;          // the tunnel user it serves (folded), set by its table
    int64_t startUs = 0;       // Unix time (us) of the SDP that made it, set by its table
    int64_t answeredUs = 0;    // Unix time (us) of the first 2xx to the INVITE; 0 while unseen
    int64_t byeUs = 0;         // Unix time (us) of the first BYE (or its 2xx) of its call; 0 while none
    bool recorded = false;     // its final record went out (at the BYE's 2xx); it stays for retransmissions
    uint64_t endsAt = 0;       // its table's second at which it goes; 0 while its call runs
    uint32_t lockedUserIp = 0; // strict learning: whom the legs hear (network order)
    uint32_t lockedFarIp = 0;
    int joinedPort = 0; // the far relay's port while joined and that relay lives, else 0
    // What each direction relayed and dropped, fed on the relay step only
    // with what was sent (they never change what is relayed).
    CRtpStatistics userToFar; // the opened packets sent to the far leg
    CRtpStatistics farToUser; // the plain packets wrapped to the user
    // Payload types' clock rates, from the last SDP either side sent.
    CRtpClockRates clockRates;

private:
    // A datagram from ip on the user leg (envelope) or the far leg may be heard.
    bool Hears(bool userLeg, uint32_t ip) const;
    // The send to ip:port, the address of the leg whose verdict is leg, is
    // allowed (counted as a drop otherwise, also in direction).
    bool MaySend(CLegVerdict &leg, uint32_t ip, int port, CRtpStatistics &direction);
    // Counted in the totals and in the direction the datagram was going.
    void Drop(DropReason reason, CRtpStatistics &direction);
    static bool IsLearnt(uint32_t ip, int port) { return ip != 0 && port > 0 && port <= 65535; }

    const CRelayPolicy *policy_ = nullptr;
    CLegVerdict userVerdict_;
    CLegVerdict farVerdict_;
};
