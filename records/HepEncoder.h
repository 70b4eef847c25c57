// HEP v3 (the capture protocol of Homer), one message per datagram: a header
// and type-length-value chunks, all integers big-endian.
//
//   "HEP3"  total length (uint16, the whole message)
//   chunk:  vendor id (uint16, 0 = generic)  type (uint16)  length (uint16,
//           the chunk's 6 head bytes included)  value
//
// Chunks written, in this order (the order capture agents send them):
//   0x0001 IP family, uint8 (2: IPv4)      0x0002 IP protocol, uint8 (17: UDP)
//   0x0003 IPv4 source (4 bytes)           0x0004 IPv4 destination
//   0x0007 source port, uint16             0x0008 destination port, uint16
//   0x0009 timestamp seconds, uint32       0x000a timestamp microseconds, uint32
//   0x000b protocol type, uint8            0x000c capture agent id, uint32
//   0x000e authentication key (only when set)
//   0x0011 correlation id (only when set)  0x000f payload
#pragma once

#include <cstdint>
#include <string_view>

struct CHepPacket {
    uint32_t sourceIp = 0;      // network order
    uint32_t destinationIp = 0; // network order
    uint16_t sourcePort = 0;    // host order
    uint16_t destinationPort = 0;
    int64_t unixUs = 0;       // capture time, Unix microseconds (before 1970: 0)
    uint8_t protocolType = 1; // CHepEncoder::kProtocol*
    uint32_t captureId = 0;
    std::string_view authKey;       // omitted when empty
    std::string_view correlationId; // omitted when empty
    std::string_view payload;
};

class CHepEncoder {
public:
    static constexpr uint8_t kProtocolSip = 1;
    static constexpr uint8_t kProtocolQualityJson = 5; // a JSON report of a call's media quality
    static constexpr uint8_t kProtocolLog = 100;
    static constexpr int kHeader = 6;
    static constexpr int kChunkHead = 6;
    static constexpr int kMaxMessage = 65535; // the length field's bound
    static constexpr int kFixedChunks = 87;   // the ten chunks always written

    // The message's length in bytes (may exceed kMaxMessage: then it cannot be encoded).
    static int64_t Length(const CHepPacket &packet);
    // Writes the message into out: its length, or 0 with nothing written
    // when it is longer than capacity or kMaxMessage.
    static int Encode(const CHepPacket &packet, char *out, int capacity);
};
