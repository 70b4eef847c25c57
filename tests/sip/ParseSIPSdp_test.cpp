// SDP reading and rewriting: which lines are read, golden rewrites, and what
// the output holds when a stage fails.
#include "sip/ParseSIP.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// The port every successful rewrite writes into the first m=audio line.
constexpr int kRelayPort = 7000;
const std::string kRelayIp = "192.0.2.1";
// Value the outputs are primed with, so a call that must not write shows it did not.
const std::string kUntouched = "untouched";

// kHead has no Content-Length line of its own, so Sip decides whether there is one and what it
// says.
const std::string kHead = "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"
                          "From: <sip:alice@atlanta.com>;tag=1928301774\r\n"
                          "To: <sip:bob@biloxi.com>\r\n"
                          "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
                          "CSeq: 314159 INVITE\r\n"
                          "Content-Type: application/sdp\r\n";

// A whole message: kHead, the given length header line (if any), a blank line, the body.
std::string Sip(const std::string &body, const std::string &lengthHeader = "Content-Length: 999")
{
    // The default length of 999 is wrong for every body here, so a passing rewrite must compute a
    // new one. An empty lengthHeader gives a message with no length line at all.
    return kHead + (lengthHeader.empty() ? "" : lengthHeader + "\r\n") + "\r\n" + body;
}

// The rewrite's expected message: the body starts at "v=0", so its length is its size.
std::string Rewritten(const std::string &body)
{
    return Sip(body, "Content-Length: " + std::to_string(body.size()));
}

const std::string kOrigin = "v=0\r\n"
                            "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.com\r\n"
                            "s=-\r\n";

TEST(ParseSDP, ReadsTheAudioConnectionAndPort)
{
    struct Case {
        const char *name;
        std::string body;
        int expected;
        std::string address;
        int port;
    };
    // A c= line after the audio line wins over the session one, even with a video line between
    // them. Blanks are removed anywhere, and the address is upper-cased with any TTL suffix kept.
    // The port runs up to the first character that is not a digit, so 4000/2 gives 4000 and -5
    // stays signed. No digits give 0, and an overflowing number saturates at INT_MAX. CR, blanks
    // and then LF counts as a line end once the blanks are removed.
    const std::vector<Case> cases = {
        {"session-level line only", kOrigin + "c=IN IP4 10.0.0.5\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0\r\n", 1,
         "10.0.0.5", 49170},
        {"line after the audio line wins",
         kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\nc=IN IP4 10.0.0.9\r\n", 1, "10.0.0.9", 49170},
        {"video line's connection follows the audio line",
         kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\nc=IN IP4 10.0.0.7\r\n",
         1, "10.0.0.7", 49170},
        {"blanks anywhere are ignored", kOrigin + "c = IN  IP4  10. 0.0.5 \r\nm = audio  4 9170 R T P/AVP 0\r\n", 1,
         "10.0.0.5", 49170},
        {"address is upper-cased", kOrigin + "c=in ip4 media.example.com\r\nm=AUDIO 5004 rtp/avp 0\r\n", 1,
         "MEDIA.EXAMPLE.COM", 5004},
        {"TTL suffix stays in the address", kOrigin + "c=IN IP4 224.2.1.1/127\r\nm=audio 49170 RTP/AVP 0\r\n", 1,
         "224.2.1.1/127", 49170},
        {"CR, blanks, LF is a line end once blanks go", kOrigin + "c=IN IP4 10.0.0.5\r  \nm=audio 1 RTP/AVP 0\r\n", 1,
         "10.0.0.5", 1},
        {"lone CR stays in the address", kOrigin + "c=IN IP4 10.0.0.5\rx\r\nm=audio 1 RTP/AVP 0\r\n", 1, "10.0.0.5\rX",
         1},
        {"port 0", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 0 RTP/AVP 0\r\n", 1, "10.0.0.5", 0},
        {"port count gives its first number", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 4000/2 RTP/AVP 0\r\n", 1,
         "10.0.0.5", 4000},
        {"tab before the port", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio\t5004 RTP/AVP 0\r\n", 1, "10.0.0.5", 5004},
        {"no digits give port 0", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio RTP/AVP 0\r\n", 1, "10.0.0.5", 0},
        {"signed port", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio -5 RTP/AVP 0\r\n", 1, "10.0.0.5", -5},
        {"huge port saturates", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 99999999999 RTP/AVP 0\r\n", 1, "10.0.0.5",
         INT_MAX},
        {"RTP found later, in an attribute", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 UDP 0\r\na=rtpmap:0\r\n", 1,
         "10.0.0.5", 49170},
        // Failures leave both outputs alone.
        {"IPv6 connection only", kOrigin + "c=IN IP6 ::1\r\nm=audio 49170 RTP/AVP 0\r\n", 0, kUntouched, -1},
        {"lines end in LF alone", "v=0\nc=IN IP4 10.0.0.5\nm=audio 49170 RTP/AVP 0\n", 0, kUntouched, -1},
        {"no audio line", kOrigin + "c=IN IP4 10.0.0.5\r\nm=video 51372 RTP/AVP 31\r\n", 0, kUntouched, -1},
        {"no RTP after the audio line", kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 UDP 0\r\n", 0, kUntouched, -1},
        {"connection line is the last bytes", "m=audio 49170 RTP/AVP 0\r\nc=IN IP4 10.0.0.5", 0, kUntouched, -1},
        {"keyword at the very end", "m=audio 1 RTP\r\nc=IN IP", 0, kUntouched, -1},
    };
    CParseSIP parser;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Priming the address and the port shows that a failure writes neither.
        std::string address = kUntouched;
        int port = -1;
        EXPECT_EQ(parser.ParseSDP(Sip(c.body), address, port), c.expected);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ReplaceSDP, GoldenMessage)
{
    const std::string in = "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
                           "Call-ID: a84b4c76e66710\r\n"
                           "content-length:  142 \r\n"
                           "\r\n"
                           "v=0\r\n"
                           "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.com\r\n"
                           "s=-\r\n"
                           "c=IN IP4 10.0.0.5\r\n"
                           "t=0 0\r\n"
                           "m=audio 49170 RTP/AVP 0 8\r\n"
                           "a=rtpmap:0 PCMU/8000\r\n";
    const std::string out = "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
                            "Call-ID: a84b4c76e66710\r\n"
                            "Content-Length: 140\r\n"
                            "\r\n"
                            "v=0\r\n"
                            "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.com\r\n"
                            "s=-\r\n"
                            "c=IN IP4 192.0.2.1\r\n"
                            "t=0 0\r\n"
                            "m=audio 7000 RTP/AVP 0 8\r\n"
                            "a=rtpmap:0 PCMU/8000\r\n";
    CParseSIP parser;
    std::string output;
    EXPECT_EQ(parser.ReplaceSDP(in, kRelayIp, kRelayPort, output), 1);
    EXPECT_EQ(output, out);
}

TEST(ReplaceSDP, RewritesStageByStage)
{
    struct Case {
        const char *name;
        std::string in;
        std::string address;
        int expected;
        std::string out; // kUntouched when nothing may be written
    };
    const std::string tail = "t=0 0\r\n";
    // Only the first m=audio port changes. The rest of the c= line after the address goes, TTL
    // suffix included. The port count and any transport prefix before RTP are dropped. Keywords in
    // other cases keep their bytes. An address equal to the old one still gets the new port and
    // length. The length is counted from the first v=0 in any case, here the one in the Subject
    // header.
    const std::vector<Case> cases = {
        {"session-level line only", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\n" + tail + "m=audio 49170 RTP/AVP 0\r\n"),
         kRelayIp, 1, Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\n" + tail + "m=audio 7000 RTP/AVP 0\r\n")},
        {"media-level line rewritten, session line kept",
         Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\nc=IN IP4 10.0.0.9\r\n"), kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 7000 RTP/AVP 0\r\nc=IN IP4 192.0.2.1\r\n")},
        {"video line's connection is the one rewritten",
         Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\n"
                       "c=IN IP4 10.0.0.7\r\n"),
         kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 7000 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\n"
                             "c=IN IP4 192.0.2.1\r\n")},
        {"only the first audio port",
         Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\nm=audio 49172 RTP/AVP 8\r\n"), kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\nm=audio 49172 RTP/AVP 8\r\n")},
        {"port 0 gets the relay port", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 0 RTP/AVP 0\r\n"), kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n")},
        {"TTL suffix replaced with the rest of the line",
         Sip(kOrigin + "c=IN IP4 224.2.1.1/127\r\nm=audio 49170 RTP/AVP 0\r\n"), kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n")},
        {"port count and transport prefix dropped",
         Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170/2  UDP/TLS/RTP/SAVP 0\r\n"), kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/SAVP 0\r\n")},
        {"keywords in other cases keep their bytes", Sip(kOrigin + "C=in Ip4 10.0.0.5\r\nM=AUDIO 49170 rtp/avp 0\r\n"),
         kRelayIp, 1, Rewritten(kOrigin + "C=in Ip4 192.0.2.1\r\nM=AUDIO 7000 rtp/avp 0\r\n")},
        {"user's own address kept", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n"), "10.0.0.5", 1,
         Rewritten(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 7000 RTP/AVP 0\r\n")},
        {"lower-case Content-Length written in full",
         Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n", "content-length:\t12 junk"), kRelayIp, 1,
         Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n")},
        {"v=0 in a header counts from there",
         "INVITE sip:b@x SIP/2.0\r\nSubject: V=0\r\nContent-Length: 1\r\n\r\nv=0\r\nc=IN IP4 1.1.1.1\r\n"
         "m=audio 1 RTP/AVP 0\r\n",
         kRelayIp, 1,
         "INVITE sip:b@x SIP/2.0\r\nSubject: V=0\r\nContent-Length: 75\r\n\r\nv=0\r\nc=IN IP4 192.0.2.1\r\n"
         "m=audio 7000 RTP/AVP 0\r\n"},
        // Steps 2 to 5 fail: nothing written.
        {"two blanks between IN and IP4", Sip(kOrigin + "c=IN  IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n"), kRelayIp,
         0, kUntouched},
        {"no blank after IP4", Sip(kOrigin + "c=IN IP4\r\nm=audio 49170 RTP/AVP 0\r\n"), kRelayIp, 0, kUntouched},
        {"IPv6 only", Sip(kOrigin + "c=IN IP6 ::1\r\nm=audio 49170 RTP/AVP 0\r\n"), kRelayIp, 0, kUntouched},
        {"no blank after audio", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio\t49170 RTP/AVP 0\r\n"), kRelayIp, 0,
         kUntouched},
        {"lines end in LF alone", "v=0\nc=IN IP4 10.0.0.5\nm=audio 49170 RTP/AVP 0\n", kRelayIp, 0, kUntouched},
        // Step 6 fails: new address, old port, old length.
        {"no RTP after the audio line", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 UDP 0\r\n"), kRelayIp, 0,
         Sip(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 49170 UDP 0\r\n")},
        // Steps 7 and 8 fail: address and port, length as it was.
        {"compact Content-Length", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n", "l: 999"),
         kRelayIp, 0, Sip(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n", "l: 999")},
        {"no Content-Length", Sip(kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n", ""), kRelayIp, 0,
         Sip(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n", "")},
        {"no v=0", Sip("c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n"), kRelayIp, 0,
         Sip("c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n")},
        {"Content-Length with no line end after it",
         "v=0\r\nc=IN IP4 10.0.0.5\r\nm=audio 1 RTP/AVP 0\r\nContent-Length: 5", kRelayIp, 0,
         "v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\nContent-Length: 5"},
    };
    CParseSIP parser;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Primed so that the failing cases can show that nothing was written.
        std::string output = kUntouched;
        EXPECT_EQ(parser.ReplaceSDP(c.in, c.address, kRelayPort, output), c.expected);
        EXPECT_EQ(output, c.out);
    }
}

// The caller may rewrite a message in place: text viewing the output string.
TEST(ReplaceSDP, OutputMayBeTheInput)
{
    const std::string body = kOrigin + "c=IN IP4 10.0.0.5\r\nm=audio 49170 RTP/AVP 0\r\n";
    std::string message = Sip(body);
    CParseSIP parser;
    // The same string is both the input and the output, and the result must match the rewrite into
    // a separate string.
    EXPECT_EQ(parser.ReplaceSDP(message, kRelayIp, kRelayPort, message), 1);
    EXPECT_EQ(message, Rewritten(kOrigin + "c=IN IP4 192.0.2.1\r\nm=audio 7000 RTP/AVP 0\r\n"));
}

// What a user's INVITE goes through: the address read is written back, so
// only the port changes (upper-casing aside).
TEST(ReplaceSDP, ReadAddressWrittenBack)
{
    const std::string in = Sip(kOrigin + "c=IN IP4 host.example.com\r\nm=audio 49170 RTP/AVP 0\r\n");
    CParseSIP parser;
    std::string address;
    int port = 0;
    // ASSERT, since rewriting with an address that was never read would test nothing.
    ASSERT_EQ(parser.ParseSDP(in, address, port), 1);
    std::string output;
    // The address read back is passed in as the new one, so only its upper-casing and the port
    // change.
    EXPECT_EQ(parser.ReplaceSDP(in, address, kRelayPort, output), 1);
    EXPECT_EQ(output, Rewritten(kOrigin + "c=IN IP4 HOST.EXAMPLE.COM\r\nm=audio 7000 RTP/AVP 0\r\n"));
}

} // namespace
