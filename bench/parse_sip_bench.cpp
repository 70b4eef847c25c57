// Cost of the SIP text questions the router asks of every message, of the SDP
// rewrite, and how both scale on hostile 64 KB texts.
#include "sip/ParseSIP.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A typical REGISTER of about 500 bytes; Content-Length is its last header.
const std::string kRegister = "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7;rport\r\n"
                              "Max-Forwards: 70\r\n"
                              "To: \"Bob\" <sip:bob@biloxi.example.com>\r\n"
                              "From: \"Bob\" <sip:bob@biloxi.example.com>;tag=456248\r\n"
                              "Call-ID: 843817637684230@998sdasdh09\r\n"
                              "CSeq: 1826 REGISTER\r\n"
                              "Contact: <sip:bob@192.0.2.4:5060;transport=udp>;expires=7200\r\n"
                              "User-Agent: Tunnel Client 2.4.1\r\n"
                              "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE\r\n"
                              "Supported: replaces, norefersub, extended-refer, timer, outbound, path\r\n"
                              "Expires: 7200\r\n"
                              "Content-Length: 0\r\n"
                              "\r\n";

// SDP body on its own, so that kInvite can compute its Content-Length header from kSdp.size() and
// the header keeps matching the body if the SDP is edited.
const std::string kSdp = "v=0\r\n"
                         "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\n"
                         "s=Session SDP\r\n"
                         "c=IN IP4 192.0.2.101\r\n"
                         "t=0 0\r\n"
                         "m=audio 49172 RTP/AVP 0 8 18 101\r\n"
                         "a=rtpmap:0 PCMU/8000\r\n"
                         "a=rtpmap:8 PCMA/8000\r\n"
                         "a=rtpmap:18 G729/8000\r\n"
                         "a=rtpmap:101 telephone-event/8000\r\n"
                         "a=fmtp:101 0-15\r\n"
                         "a=ptime:20\r\n"
                         "a=sendrecv\r\n";

// kSdp has to be defined above kInvite: namespace-scope strings in one translation unit are
// initialized in order of definition, so kInvite reads an already-built kSdp.
const std::string kInvite = "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n"
                            "Max-Forwards: 70\r\n"
                            "To: Bob <sip:bob@biloxi.example.com>\r\n"
                            "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                            "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
                            "CSeq: 314159 INVITE\r\n"
                            "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
                            "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS\r\n"
                            "Content-Type: application/sdp\r\n"
                            "Content-Length: " +
                            std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;

void RouterFacts(benchmark::State &state)
{
    // One const parser is built outside the timed loop, so its construction is not measured; only
    // const members are called on it.
    const CParseSIP parser;
    for (auto _ : state) {
        // The output strings are declared inside the loop, so every iteration starts with empty
        // ones and pays for filling them.
        std::string callId, user;
        benchmark::DoNotOptimize(parser.GetCallID(kRegister, callId));
        benchmark::DoNotOptimize(parser.IsRequest(kRegister));
        benchmark::DoNotOptimize(parser.GetFromUserName(kRegister, user));
        benchmark::DoNotOptimize(parser.HasContent(kRegister));
        // Passing the output buffers to DoNotOptimize keeps the compiler from discarding the
        // writes into callId and user.
        benchmark::DoNotOptimize(callId.data());
        benchmark::DoNotOptimize(user.data());
    }
    // The label shows the input size next to the timing.
    state.SetLabel(std::to_string(kRegister.size()) + " bytes");
}
BENCHMARK(RouterFacts);

void ParseSDP(benchmark::State &state)
{
    const CParseSIP parser;
    for (auto _ : state) {
        std::string address;
        int port = 0;
        benchmark::DoNotOptimize(parser.ParseSDP(kInvite, address, port));
        benchmark::DoNotOptimize(address.data());
    }
    state.SetLabel(std::to_string(kInvite.size()) + " bytes");
}
BENCHMARK(ParseSDP);

void ReplaceSDP(benchmark::State &state)
{
    const CParseSIP parser;
    for (auto _ : state) {
        std::string output;
        // Each iteration rewrites into a fresh output string with a fixed address and port.
        benchmark::DoNotOptimize(parser.ReplaceSDP(kInvite, "203.0.113.7", 30000, output));
        benchmark::DoNotOptimize(output.data());
    }
    state.SetLabel(std::to_string(kInvite.size()) + " bytes");
}
BENCHMARK(ReplaceSDP);

// Fragments that start a match and then fail, repeated to the given size:
// a rescanning search would go quadratic here.
std::string Hostile(size_t size)
{
    // The fragment is 70 bytes long.
    const std::string fragment = "v=0 m=audio C O N T E N T - L E N G T H c=IN IP4 m=audio Call-ID sip:\r";
    std::string text;
    // The loop stops before the next fragment would reach the requested size. For 1024 it stops at
    // 14 fragments (980 bytes), and the tail then brings the text to 1039 bytes.
    while (text.size() + fragment.size() < size)
        text += fragment;
    // The only complete c=, m= and Content-Length lines and the body come after the repeated
    // fragments, so each search has to cross the whole prefix before it can match.
    return text + "\r\nc=IN IP4 1.2.3.4\r\nm=audio 5 RTP\r\nContent-Length: 0\r\n\r\nv=0";
}

void HostileAll(benchmark::State &state)
{
    // The text is built once, outside the timed loop, from the requested size in range(0).
    const std::string text = Hostile(static_cast<size_t>(state.range(0)));
    const CParseSIP parser;
    for (auto _ : state) {
        std::string out, address;
        int port = 0;
        benchmark::DoNotOptimize(parser.HasContent(text));
        benchmark::DoNotOptimize(parser.GetCallID(text, out));
        benchmark::DoNotOptimize(parser.GetToUserName(text, out));
        benchmark::DoNotOptimize(parser.ParseSDP(text, address, port));
        // ReplaceSDP gets the address that ParseSDP wrote earlier in the same iteration, and it
        // reuses out, which the earlier calls have already filled.
        benchmark::DoNotOptimize(parser.ReplaceSDP(text, address, 30000, out));
        benchmark::DoNotOptimize(out.data());
    }
    // N is the real text length rather than the requested one (1039 for 1024), so the complexity
    // fit uses the sizes that were actually scanned.
    state.SetComplexityN(static_cast<int64_t>(text.size()));
}
// The sizes run 1024, 4096 and 16384, and then the 64000 endpoint, because 65536 would pass the
// upper bound. Complexity() fits a growth curve over these runs.
BENCHMARK(HostileAll)->RangeMultiplier(4)->Range(1 << 10, 64000)->Complexity();

} // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
