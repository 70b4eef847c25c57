// Envelopes made outside this code base, by a textbook Blowfish (each 4-byte
// half byte-reversed before and after the block) under the tunnel key, as a
// tunnel client builds them. Catches a wrong key, block byte order or layout
// even where our own cipher would agree with itself.
#include "crypt/DataCryptRTP.h"
#include "crypt/SipEnvelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prefix bytes 'A' to 'T' in every vector below.
// "SIP/2.0 200 OK\r\n\r\n" (18 bytes) and 2 zero bytes of fill.
const std::vector<unsigned char> kSipEnvelope = {0x8A, 0x42, 0xD4, 0x1F, 0xFF, 0xCF, 0xB1, 0x2A, 0x01, 0x0C,
                                                 0x6C, 0xE0, 0xA5, 0x3D, 0x0C, 0x71, 0x83, 0x0B, 0xD0, 0x62,
                                                 0xC4, 0x7B, 0x17, 0x9A, 0x30, 0xDE, 0xEE, 0x7D, 0xFA, 0xED,
                                                 0xE9, 0xA6, 0x51, 0xD5, 0xBD, 0x23, 0x63, 0x6A, 0x07, 0x04};
const std::string kSipText = "SIP/2.0 200 OK\r\n\r\n";

// Magic, length 5, the packet 80 00 01 02 03 and 3 zero bytes of fill.
const std::vector<unsigned char> kRtpEnvelope = {0x8A, 0x42, 0xD4, 0x1F, 0xFF, 0xCF, 0xB1, 0x2A, 0x01, 0x0C,
                                                 0x6C, 0xE0, 0xA5, 0x3D, 0x0C, 0x71, 0xF0, 0x51, 0x06, 0x56,
                                                 0x1D, 0x6E, 0xF9, 0x9B, 0xA0, 0xCD, 0xBA, 0x4B, 0x8C, 0xEE,
                                                 0xEE, 0x57, 0xC8, 0x0C, 0x1A, 0x05, 0xFF, 0x69, 0xCD, 0x57};
const std::string kRtpPacket("\x80\x00\x01\x02\x03", 5);

// From this offset on a block holds no prefix byte, so our own wrap of the
// same content must give exactly these bytes whatever its prefix.
constexpr size_t kFirstPrefixFreeBlock = 24;

std::string AsText(const std::vector<unsigned char> &bytes)
{
    return {bytes.begin(), bytes.end()};
}

TEST(KnownEnvelopes, SipEnvelopeOpensAndWrapsLikeAClient)
{
    const std::string datagram = AsText(kSipEnvelope);
    std::vector<char> opened(datagram.size());
    int openedLength = 0;
    CSipEnvelope().DecryptData(datagram.data(), static_cast<int>(datagram.size()), opened.data(), openedLength);
    ASSERT_EQ(openedLength, 20);
    EXPECT_EQ(std::string(opened.data(), 20), kSipText + std::string(2, '\0'));

    std::vector<char> wrapped(datagram.size());
    int wrappedLength = 0;
    CSipEnvelope().EncryptData(kSipText.data(), static_cast<int>(kSipText.size()), wrapped.data(), wrappedLength);
    ASSERT_EQ(wrappedLength, static_cast<int>(datagram.size()));
    EXPECT_EQ(std::string(wrapped.data() + kFirstPrefixFreeBlock, wrapped.size() - kFirstPrefixFreeBlock),
              datagram.substr(kFirstPrefixFreeBlock));
}

TEST(KnownEnvelopes, RtpEnvelopeTestsOpensAndWrapsLikeAClient)
{
    const std::string datagram = AsText(kRtpEnvelope);
    const CDataCryptRTP envelope;
    EXPECT_EQ(envelope.IsEncrypted(datagram.data(), static_cast<int>(datagram.size())), 1);
    // The same bytes under the SIP envelope's reading are not a magic test.
    EXPECT_EQ(envelope.IsEncrypted(AsText(kSipEnvelope).data(), static_cast<int>(kSipEnvelope.size())), 0);

    std::vector<char> opened(datagram.size());
    int openedLength = 0;
    envelope.DecryptData(datagram.data(), static_cast<int>(datagram.size()), opened.data(), openedLength);
    ASSERT_EQ(openedLength, static_cast<int>(kRtpPacket.size()));
    EXPECT_EQ(std::string(opened.data(), kRtpPacket.size()), kRtpPacket);

    std::vector<char> wrapped(datagram.size());
    int wrappedLength = 0;
    envelope.EncryptData(kRtpPacket.data(), static_cast<int>(kRtpPacket.size()), wrapped.data(), wrappedLength);
    ASSERT_EQ(wrappedLength, static_cast<int>(datagram.size()));
    EXPECT_EQ(std::string(wrapped.data() + kFirstPrefixFreeBlock, wrapped.size() - kFirstPrefixFreeBlock),
              datagram.substr(kFirstPrefixFreeBlock));
}

} // namespace
