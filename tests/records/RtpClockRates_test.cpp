// Clock rates from the rtpmap attributes of an SDP's first audio section.
#include "records/RtpClockRates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// kOffer has two sections that both map payload type 96: the audio section maps it to 48000 and
// the video section to 90000. The video section also maps 97. The cases below use this to show
// that only the first audio section's maps are read.
const std::string kOffer = "v=0\r\n"
                           "o=- 1 1 IN IP4 192.0.2.10\r\n"
                           "s=-\r\n"
                           "c=IN IP4 192.0.2.10\r\n"
                           "t=0 0\r\n"
                           "m=audio 4000 RTP/AVP 96 0 9 101\r\n"
                           "a=rtpmap:96 opus/48000/2\r\n"
                           "a=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\n"
                           "a=fmtp:101 0-16\r\n"
                           "m=video 5000 RTP/AVP 96 97\r\n"
                           "a=rtpmap:96 H264/90000\r\n"
                           "a=rtpmap:97 VP8/90000\r\n";

TEST(RtpClockRates, RatesOfPayloadTypes)
{
    // payloadType is an int so that negative values and values past 127 can be passed straight
    // through; rate is the clock rate the case expects.
    struct Case {
        const char *name;
        std::string sdp;
        int payloadType;
        uint32_t rate;
    };
    // Each case that is refused, unmapped or unknown expects 8000, the fallback. Static types
    // without an rtpmap (6, 11, 34) take their rate from the type alone. For "type above 127", the
    // map for 300 is not taken as a map for 300 % 128 = 44. In "cut at a NUL", the length of 41
    // keeps the NUL but leaves off the final line feed. "last line without end" shows a missing
    // line end is accepted, so only the NUL explains the 8000.
    const std::vector<Case> cases = {
        {"dynamic type of the audio section", kOffer, 96, 48000},
        {"the video section's map is not audio's", kOffer, 97, 8000},
        {"telephone events", kOffer, 101, 8000},
        {"static type without rtpmap", kOffer, 9, 8000},
        {"static wideband DVI4", "", 6, 16000},
        {"static L16", "", 11, 44100},
        {"static video type", "", 34, 90000},
        {"unknown dynamic type", kOffer, 110, 8000},
        {"out of range types", kOffer, 128, 8000},
        {"negative type", kOffer, -1, 8000},
        {"LF line ends, any case", "M=AUDIO 4000 RTP/AVP 98\nA=RTPMAP:98 AMR-WB/16000\n", 98, 16000},
        {"a later map of the type wins", "m=audio 1 RTP/AVP 98\na=rtpmap:98 x/16000\na=rtpmap:98 x/32000\n", 98, 32000},
        {"a map may rename a static type", "m=audio 1 RTP/AVP 0\na=rtpmap:0 L16/44100\n", 0, 44100},
        {"blanks between type and name", "m=audio 1 RTP/AVP 98\na=rtpmap:98 \t G7221/32000\n", 98, 32000},
        {"no audio section: static only", "a=rtpmap:96 opus/48000/2\r\n", 96, 8000},
        {"before the audio section", "a=rtpmap:96 opus/48000\r\nm=audio 1 RTP/AVP 96\r\n", 96, 8000},
        {"m=audiox is not audio", "m=audiox 1 RTP/AVP 96\r\na=rtpmap:96 opus/48000\r\n", 96, 8000},
        {"type above 127", "m=audio 1 RTP/AVP 96\na=rtpmap:300 opus/48000\n", 300 % 128, 8000},
        {"no name", "m=audio 1 RTP/AVP 97\na=rtpmap:97 /16000\n", 97, 8000},
        {"rate 0", "m=audio 1 RTP/AVP 97\na=rtpmap:97 x/0\n", 97, 8000},
        {"rate too high", "m=audio 1 RTP/AVP 97\na=rtpmap:97 x/99999999999\n", 97, 8000},
        {"rate followed by junk", "m=audio 1 RTP/AVP 97\na=rtpmap:97 x/16000k\n", 97, 8000},
        {"no blank after the type", "m=audio 1 RTP/AVP 97\na=rtpmap:97x/16000\n", 97, 8000},
        {"no rate", "m=audio 1 RTP/AVP 97\na=rtpmap:97 x\n", 97, 8000},
        {"blank before the type", "m=audio 1 RTP/AVP 97\na=rtpmap: 97 x/16000\n", 97, 8000},
        {"cut at a NUL", std::string("m=audio 1 RTP/AVP 97\n\0a=rtpmap:97 x/16000\n", 41), 97, 8000},
        {"last line without end", "m=audio 1 RTP/AVP 97\r\na=rtpmap:97 x/16000", 97, 16000},
    };
    for (const Case &c : cases) {
        // Labels any failure with the case's name, since every case shares the one EXPECT below.
        SCOPED_TRACE(c.name);
        // ForPayloadType reads the SDP and looks up the type in a single static call, so no state
        // carries over between cases.
        EXPECT_EQ(CRtpClockRates::ForPayloadType(c.sdp, c.payloadType), c.rate);
    }
}

TEST(RtpClockRates, ReadingAgainForgetsTheOldMapAndPacketsFindTheirRate)
{
    CRtpClockRates rates;
    rates.Read(kOffer);
    // The second byte carries the marker bit (0x80) together with payload type 96, so getting
    // 48000 shows the marker is masked off before the lookup.
    const char opus[2] = {static_cast<char>(0x80), static_cast<char>(0x80 | 96)}; // marker set
    EXPECT_EQ(rates.OfPacket(opus, 2), 48000u);
    // With one byte the payload-type byte is missing, so the fallback rate is returned.
    EXPECT_EQ(rates.OfPacket(opus, 1), 8000u);
    // This audio section has no rtpmap. Getting 8000 for 96 afterwards shows that Read replaces
    // the earlier map rather than adding to it.
    rates.Read("m=audio 1 RTP/AVP 0\r\n");
    EXPECT_EQ(rates.OfPacket(opus, 2), 8000u);
}

} // namespace
