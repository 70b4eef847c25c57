// Sample SIP bodies that several tests put into their messages: one audio
// stream offered or answered, and the splice that adds a body to a message
// made without one; and RTP packets: one that carries its sequence number,
// one with every header field chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace samplesip {

inline constexpr std::string_view kNoBody = "Content-Length: 0\r\n\r\n";

// An SDP with one PCMU audio stream at address:port; the origin line names
// originAddress, which a rewrite of the connection must leave alone.
inline std::string AudioSdp(std::string_view address, int port, std::string_view originAddress)
{
    std::string sdp = "v=0\r\n";
    sdp.append("o=- 1 1 IN IP4 ").append(originAddress).append("\r\n");
    sdp.append("s=-\r\n");
    sdp.append("c=IN IP4 ").append(address).append("\r\n");
    sdp.append("t=0 0\r\n");
    sdp.append("m=audio ").append(std::to_string(port)).append(" RTP/AVP 0\r\n");
    sdp.append("a=rtpmap:0 PCMU/8000\r\n");
    return sdp;
}

// The same with the origin at the connection address.
inline std::string AudioSdp(std::string_view address, int port)
{
    return AudioSdp(address, port, address);
}

// Puts body into a message that ends in "Content-Length: 0" and the empty
// line: a Content-Type line, the body's length, then the body.
inline std::string WithBody(std::string message, std::string_view body, std::string_view type = "application/sdp")
{
    std::string tail = "Content-Type: ";
    tail.append(type).append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    tail.append(body);
    message.replace(message.find(kNoBody), kNoBody.size(), tail);
    return message;
}

// A 172-byte RTP packet (version 2) with sequence in its header and mark in
// every other byte, so a receiver can tell both ways and every packet apart.
inline std::string NumberedRtp(int sequence, char mark)
{
    std::string packet(172, mark);
    packet[0] = '\x80';
    packet[2] = static_cast<char>(sequence >> 8);
    packet[3] = static_cast<char>(sequence);
    return packet;
}

// An RTP packet (version 2) of size bytes: a 12-byte header with the given
// fields, the second byte whole (marker and payload type), then payload.
inline std::string Rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc, uint8_t secondByte = 0, std::size_t size = 32)
{
    std::string p(size, '\x55');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(secondByte);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return p;
}

} // namespace samplesip
