// Arbitrary SIP text into a relay's media step. The first input byte chooses
// the direction and whether the relay has a port; the rest is the text.
// Checks the contract: nothing recorded and the output untouched when no
// audio connection can be read, a leg recorded only from a dotted address,
// and the output that of the rewrite with the address the direction calls for.
#include "media/SessionMedia.h"
#include "sip/ParseSIP.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *kRelayIp = "192.0.2.1";
constexpr uint32_t kKnownIp = 0x0A0B0C0D;
constexpr int kKnownPort = 7078;
constexpr int kRelayPort = 40000;

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Both legs keep this until the step records something.
void Prime(CSessionMedia &relay)
{
    relay.userIp = relay.remoteIp = kKnownIp;
    relay.userPort = relay.remotePort = kKnownPort;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 1)
        return 0;
    const int direction = input[0] & 1;
    const int relayPort = (input[0] & 2) ? kRelayPort : 0;
    const std::string text(reinterpret_cast<const char *>(input) + 1, size - 1);

    CSessionMedia relay;
    relay.relayIp = kRelayIp;
    relay.relayPort = relayPort;
    Prime(relay);
    const std::string sentinel = "sentinel";
    std::string output = sentinel;
    const int result = relay.ProcessSDP(direction, text, output);

    const CParseSIP rules;
    std::string address;
    int port = 0;
    if (!rules.ParseSDP(text, address, port)) {
        Check(result == 0 && output == sentinel);
        Check(relay.userIp == kKnownIp && relay.remoteIp == kKnownIp);
        Check(relay.userPort == kKnownPort && relay.remotePort == kKnownPort);
        return 0;
    }

    // Only the leg of the sending side may change; a change means the address
    // was read as a dotted quad.
    const uint32_t otherIp = direction == 1 ? relay.remoteIp : relay.userIp;
    const int otherPort = direction == 1 ? relay.remotePort : relay.userPort;
    Check(otherIp == kKnownIp && otherPort == kKnownPort);
    const uint32_t ownIp = direction == 1 ? relay.userIp : relay.remoteIp;
    const int ownPort = direction == 1 ? relay.userPort : relay.remotePort;
    const bool recorded = ownIp != kKnownIp || ownPort != kKnownPort;
    if (recorded)
        Check(ownPort == port);
    if (address.find_first_not_of("0123456789.\t\r\n\v\f") != std::string::npos)
        Check(!recorded);

    std::string expected = sentinel;
    const int expectedResult =
        rules.ReplaceSDP(text, direction == 1 ? std::string(address) : std::string(kRelayIp), relayPort, expected);
    Check(result == expectedResult && output == expected);
    return 0;
}
