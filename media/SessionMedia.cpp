// The relay step of one call and the recording of its legs from SDP.
#include "media/SessionMedia.h"

#include "state/StateFormat.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <array>

#include "crypt/Blowfish.h"
#include "crypt/DataCryptRTP.h"
#include "sip/AddressRanges.h"
#include "sip/ParseSIP.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

constexpr int kUserDirection = 1;
// An envelope is the packet plus its head, raised to a multiple of 8; the
// longest packet we wrap fills the work area exactly.
constexpr int kEnvelopeArea = CDataCryptRTP::kWorkArea;
static_assert(CDataCryptRTP::kMaxPacket + CDataCryptRTP::kHead <= kEnvelopeArea);
static_assert((CDataCryptRTP::kMaxPacket + CDataCryptRTP::kHead) % 8 == 0);

// The connection address as ParseSDP gives it, without the line's trailing
// white space: "10.0.0.8\r" reads as "10.0.0.8".
std::string_view WithoutTrailingSpace(std::string_view text)
{
    while (!text.empty() && (text.back() == '\t' || text.back() == '\r' || text.back() == '\n' || text.back() == '\v' ||
                             text.back() == '\f' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

} // namespace

void CSessionMedia::OnReceiveData(const char *data, int length, uint32_t ip, int port)
{
    idle = 0;
    if (data == nullptr || length <= 0)
        return;
    const CDataCryptRTP envelope;
    // Both ways the result is written straight into the send queue's room, so
    // the cipher's output is the only copy; nothing between here and the send
    // may send or run the loop. The opening never yields more than the
    // datagram carried, and tests the magic with the same decryption.
    char *packet = length <= kEnvelopeArea ? SendArea(length) : nullptr;
    int packetLength = 0;
    if (packet != nullptr && envelope.Open(data, length, packet, packetLength) == 1) {
        if (!Hears(true, ip)) {
            Drop(DropReason::MediaFromStranger, userToFar);
            return;
        }
        userIp = ip;
        userPort = port;
        if (!IsRemoteLearnt()) {
            Drop(DropReason::UnknownMediaLeg, userToFar);
            return;
        }
        // An envelope whose length field gives no bytes still goes, as
        // an empty datagram: the far side hears what the user sent.
        if (MaySend(farVerdict_, remoteIp, remotePort, userToFar)) {
            userToFar.Add(packet, packetLength, arrivalUs_, clockRates.OfPacket(packet, packetLength));
            SendTo(packet, packetLength, remoteIp, remotePort);
        }
        return;
    }

    if (length > CDataCryptRTP::kMaxPacket) {
        Drop(DropReason::MediaTooLong, farToUser);
        return;
    }
    if (!Hears(false, ip)) {
        Drop(DropReason::MediaFromStranger, farToUser);
        return;
    }
    remoteIp = ip;
    remotePort = port;
    if (!IsUserLearnt()) {
        Drop(DropReason::UnknownMediaLeg, farToUser);
        return;
    }
    char *wrapped = SendArea(CBlowfish::GetOutputLength(length + CDataCryptRTP::kHead));
    int wrappedLength = 0;
    envelope.EncryptData(data, length, wrapped, wrappedLength);
    if (wrappedLength > 0 && MaySend(userVerdict_, userIp, userPort, farToUser)) {
        farToUser.Add(data, length, arrivalUs_, clockRates.OfPacket(data, length));
        SendTo(wrapped, wrappedLength, userIp, userPort);
    }
}

int CSessionMedia::ProcessSDP(int direction, std::string_view text, std::string &output)
{
    const CParseSIP parser;
    std::string address;
    int port = 0;
    if (!parser.ParseSDP(text, address, port))
        return 0;

    const bool fromUser = direction == kUserDirection;
    clockRates.Read(text);
    uint32_t ip = 0;
    if (CAddressRanges::ParseDottedQuad(WithoutTrailingSpace(address), ip)) {
        (fromUser ? userIp : remoteIp) = ip;
        (fromUser ? userPort : remotePort) = port;
        if (!fromUser)
            lockedFarIp = ip;
    }
    if (fromUser)
        return parser.ReplaceSDP(text, address, relayPort, output);
    return parser.ReplaceSDP(text, relayIp, relayPort, output);
}

void CSessionMedia::JoinFarRelay(int port)
{
    remoteIp = htonl(INADDR_LOOPBACK);
    remotePort = port;
    lockedFarIp = remoteIp;
    joinedPort = port;
}

void CSessionMedia::LeaveFarRelay()
{
    if (joinedPort == 0)
        return;
    if (remoteIp == htonl(INADDR_LOOPBACK) && remotePort == joinedPort) {
        remoteIp = 0;
        remotePort = 0;
    }
    if (lockedFarIp == htonl(INADDR_LOOPBACK))
        lockedFarIp = 0;
    joinedPort = 0;
}

bool CSessionMedia::Hears(bool userLeg, uint32_t ip) const
{
    if (policy_ == nullptr || !policy_->strict)
        return true;
    const uint32_t locked = userLeg ? lockedUserIp : lockedFarIp;
    return locked != 0 && ip == locked;
}

bool CSessionMedia::MaySend(CLegVerdict &leg, uint32_t ip, int port, CRtpStatistics &direction)
{
    const bool ownRelay = joinedPort != 0 && port == joinedPort && ip == htonl(INADDR_LOOPBACK);
    if (policy_ == nullptr || ownRelay || leg.MaySend(*policy_, ip, port))
        return true;
    Drop(DropReason::ForbiddenDestination, direction);
    return false;
}

void CSessionMedia::Drop(DropReason reason, CRtpStatistics &direction)
{
    if (counters_.traffic != nullptr)
        counters_.traffic->Drop(reason);
    switch (reason) {
    case DropReason::MediaFromStranger:
        direction.Drop(RelayDrop::Stranger);
        break;
    case DropReason::ForbiddenDestination:
        direction.Drop(RelayDrop::ForbiddenDestination);
        break;
    case DropReason::MediaTooLong:
        direction.Drop(RelayDrop::TooLong);
        break;
    case DropReason::UnknownMediaLeg:
        direction.Drop(RelayDrop::UnknownLeg);
        break;
    default:
        break;
    }
}

// relay address | user ip | user port | far ip | far port | idle | ends at |
// locked user ip | locked far ip | joined port | the record so far: start,
// answered, BYE (Unix us), recorded | user to far, far to user statistics |
// clock rates. The record's part came later: a blob without it (a build
// before) has the relay's own fields only.
void CSessionMedia::WriteState(CStateWriter &writer) const
{
    writer.Bytes(relayIp);
    writer.Number(userIp);
    writer.Number(static_cast<uint64_t>(userPort));
    writer.Number(remoteIp);
    writer.Number(static_cast<uint64_t>(remotePort));
    writer.Number(static_cast<uint64_t>(idle));
    writer.Number(endsAt);
    writer.Number(lockedUserIp);
    writer.Number(lockedFarIp);
    writer.Number(static_cast<uint64_t>(joinedPort));
    writer.Number(static_cast<uint64_t>(startUs));
    writer.Number(static_cast<uint64_t>(answeredUs));
    writer.Number(static_cast<uint64_t>(byeUs));
    writer.Number(recorded ? 1 : 0);
    userToFar.WriteState(writer);
    farToUser.WriteState(writer);
    clockRates.WriteState(writer);
}

bool CSessionMedia::ReadState(CStateReader &reader, bool &recordRead)
{
    using Status = CStateReader::Status;
    constexpr std::size_t kMaxAddressText = 64;
    std::string_view address;
    std::array<uint64_t, 9> n{};
    if (reader.Bytes(address) != Status::Ok || address.size() > kMaxAddressText)
        return false;
    for (uint64_t &value : n)
        if (reader.Number(value) != Status::Ok)
            return false;
    const bool addresses = n[0] <= UINT32_MAX && n[2] <= UINT32_MAX && n[6] <= UINT32_MAX && n[7] <= UINT32_MAX;
    const bool ports = n[1] <= 65535 && n[3] <= 65535 && n[8] <= 65535 && n[4] <= 1;
    if (!addresses || !ports)
        return false;
    // The record so far, when the blob has it: read whole into a copy, so
    // that a part that does not read leaves this relay as it was.
    std::array<uint64_t, 4> times{};
    CRtpStatistics toFar;
    CRtpStatistics toUser;
    CRtpClockRates rates;
    StateFormat::FieldKind next{};
    const bool withRecord = reader.PeekKind(next);
    if (withRecord) {
        for (uint64_t &value : times)
            if (reader.Number(value) != Status::Ok)
                return false;
        const bool inBounds = times[0] <= INT64_MAX && times[1] <= INT64_MAX && times[2] <= INT64_MAX && times[3] <= 1;
        if (!inBounds || !toFar.ReadState(reader) || !toUser.ReadState(reader) || !rates.ReadState(reader))
            return false;
        startUs = static_cast<int64_t>(times[0]);
        answeredUs = static_cast<int64_t>(times[1]);
        byeUs = static_cast<int64_t>(times[2]);
        recorded = times[3] != 0;
        userToFar = toFar;
        farToUser = toUser;
        clockRates = rates;
    }
    recordRead = withRecord;
    relayIp = std::string(address);
    userIp = static_cast<uint32_t>(n[0]);
    userPort = static_cast<int>(n[1]);
    remoteIp = static_cast<uint32_t>(n[2]);
    remotePort = static_cast<int>(n[3]);
    idle = static_cast<int>(n[4]);
    endsAt = n[5];
    lockedUserIp = static_cast<uint32_t>(n[6]);
    lockedFarIp = static_cast<uint32_t>(n[7]);
    joinedPort = static_cast<int>(n[8]);
    return true;
}
