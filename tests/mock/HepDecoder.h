// A strict HEP v3 reader for tests: every chunk's bounds checked, the chunk
// types kept in their order, the values a capture server files a message by.
// Written from the format, apart from the encoder it checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Holds one decoded HEP v3 message and the strict parser that fills it. Decode checks the 6-byte
// header, then walks chunks of a 6-byte header plus value until the input ends, recording each
// chunk type in order and storing fixed-size values in their fields. Any length mismatch, unknown
// type or nonzero leading chunk bytes rejects the whole message. Fields left at -1 or 0 mean that
// chunk never came, and hasCaptureId tells a zero capture id from an absent one.
struct CHepMessage {
    std::vector<uint16_t> chunkTypes; // in the order they came
    int family = -1;
    int protocol = -1;
    uint32_t sourceIp = 0; // network order
    uint32_t destinationIp = 0;
    int sourcePort = -1;
    int destinationPort = -1;
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    int protocolType = -1;
    uint32_t captureId = 0;
    bool hasCaptureId = false;
    std::optional<std::string> authKey;
    std::optional<std::string> correlationId;
    std::string payload;

    // Nothing when the bytes are not exactly one well-formed HEP v3 message
    // of generic chunks.
    static std::optional<CHepMessage> Decode(std::string_view bytes)
    {
        // The header's big-endian length must equal the whole input, so a truncated message or one
        // trailing byte both fail; 30 bytes whose field says 30 pass.
        if (bytes.size() < 6 || bytes.substr(0, 4) != "HEP3" || Load16(bytes, 4) != bytes.size())
            return std::nullopt;
        CHepMessage m;
        std::size_t at = 6;
        while (at < bytes.size()) {
            // Fewer than six remaining bytes cannot hold a chunk header, and the first 16 bits of
            // each chunk must be zero.
            if (bytes.size() - at < 6 || Load16(bytes, at) != 0)
                return std::nullopt;
            const uint16_t type = Load16(bytes, at + 2);
            const std::size_t length = Load16(bytes, at + 4);
            // The length counts the six header bytes too, so a chunk of length 10 carries a 4-byte
            // value; below 6 would step the cursor backward, and above the remainder would read
            // past the end.
            if (length < 6 || length > bytes.size() - at)
                return std::nullopt;
            const std::string_view value = bytes.substr(at + 6, length - 6);
            m.chunkTypes.push_back(type);
            // Fixed-size chunks must carry exactly their expected size, so a 2-byte address chunk
            // is rejected rather than padded.
            const auto sized = [&value](std::size_t n) { return value.size() == n; };
            switch (type) {
            case 0x0001:
                if (!sized(1))
                    return std::nullopt;
                m.family = static_cast<unsigned char>(value[0]);
                break;
            case 0x0002:
                if (!sized(1))
                    return std::nullopt;
                m.protocol = static_cast<unsigned char>(value[0]);
                break;
            case 0x0003:
            case 0x0004: {
                if (!sized(4))
                    return std::nullopt;
                uint32_t ip = 0;
                // The raw bytes are copied unchanged, so the field compares directly with an
                // address already in network order.
                value.copy(reinterpret_cast<char *>(&ip), 4); // stays in network order
                (type == 0x0003 ? m.sourceIp : m.destinationIp) = ip;
                break;
            }
            case 0x0007:
            case 0x0008:
                if (!sized(2))
                    return std::nullopt;
                (type == 0x0007 ? m.sourcePort : m.destinationPort) = Load16(value, 0);
                break;
            case 0x0009:
            case 0x000a:
            case 0x000c:
                if (!sized(4))
                    return std::nullopt;
                (type == 0x0009 ? m.seconds : type == 0x000a ? m.microseconds : m.captureId) = Load32(value, 0);
                // Stays true once a capture id chunk is seen; a repeated chunk overwrites its
                // field, and the last one wins.
                m.hasCaptureId = m.hasCaptureId || type == 0x000c;
                break;
            case 0x000b:
                if (!sized(1))
                    return std::nullopt;
                m.protocolType = static_cast<unsigned char>(value[0]);
                break;
            case 0x000e:
                // Variable-length chunks accept any value size, including empty, and a repeat
                // replaces the earlier value.
                m.authKey = std::string(value);
                break;
            case 0x000f:
                m.payload = std::string(value);
                break;
            case 0x0011:
                m.correlationId = std::string(value);
                break;
            default:
                return std::nullopt; // this sender writes no other chunk
            }
            // Since each length was checked against the remainder, at lands exactly on
            // bytes.size() when the chunks tile the input.
            at += length;
        }
        return m;
    }

private:
    // Big-endian read; callers have already checked that both bytes lie inside the view.
    static uint16_t Load16(std::string_view bytes, std::size_t at)
    {
        return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                     static_cast<unsigned char>(bytes[at + 1]));
    }
    static uint32_t Load32(std::string_view bytes, std::size_t at)
    {
        // Two big-endian halves, so bytes 01 02 03 04 give 0x01020304.
        return static_cast<uint32_t>(Load16(bytes, at)) << 16 | Load16(bytes, at + 2);
    }
};
