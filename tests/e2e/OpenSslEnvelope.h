// A tunnel user's envelopes built on OpenSSL's Blowfish, independent of crypt/,
// so that a byte-order or padding fault shared by our own wrap and open code
// cannot hide from the black-box tests.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/blowfish.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

class COpenSslEnvelope {
public:
    static constexpr std::string_view kTunnelKey = "9h3k7wpqnx2v5r8c&!*=";
    static constexpr size_t kBlock = 8;
    static constexpr size_t kSipPrefix = 20;
    static constexpr size_t kRtpHead = 28; // prefix, magic, length field
    static constexpr std::array<uint8_t, 4> kRtpMagic = {0x03, 0x17, 0x43, 0x21};
    static_assert(kTunnelKey.size() == 20, "the tunnel key is 20 bytes without a terminator");

    struct RtpOpened {
        bool magic = false;
        int32_t lengthField = 0;
        std::string packet; // lengthField bytes from offset 28, as far as the datagram holds them
    };

    explicit COpenSslEnvelope(std::string_view key = kTunnelKey)
    {
        BF_set_key(&key_, static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()));
    }

    static size_t RoundUp(size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

    // ECB over whole blocks; a short tail is zero-filled first.
    std::string Encrypt(std::string_view plain) const { return Ecb(plain, BF_ENCRYPT); }
    std::string Decrypt(std::string_view cipher) const { return Ecb(cipher, BF_DECRYPT); }

    // 20 random bytes, the text, zero fill to a multiple of 8.
    std::string WrapSip(std::string_view text) { return Encrypt(RandomPrefix() + std::string(text)); }

    // Everything after the prefix, zero fill included; nothing for a datagram
    // too short to hold the prefix.
    std::optional<std::string> OpenSip(std::string_view datagram) const
    {
        if (datagram.size() <= kSipPrefix || datagram.size() % kBlock != 0)
            return std::nullopt;
        return Decrypt(datagram).substr(kSipPrefix);
    }

    // Prefix, magic 03 17 43 21, little-endian length, packet, zero fill.
    std::string WrapRtp(std::string_view packet)
    {
        std::string head = RandomPrefix();
        head.append(reinterpret_cast<const char *>(kRtpMagic.data()), kRtpMagic.size());
        const auto n = static_cast<uint32_t>(packet.size());
        for (int shift = 0; shift < 32; shift += 8)
            head.push_back(static_cast<char>((n >> shift) & 0xFF));
        return Encrypt(head + std::string(packet));
    }

    std::optional<RtpOpened> OpenRtp(std::string_view datagram) const
    {
        if (datagram.size() < kRtpHead || datagram.size() % kBlock != 0)
            return std::nullopt;
        const std::string plain = Decrypt(datagram);
        RtpOpened opened;
        opened.magic = std::equal(kRtpMagic.begin(), kRtpMagic.end(), plain.begin() + kSipPrefix,
                                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<uint8_t>(plain[kSipPrefix + 4 + static_cast<size_t>(i)]);
        opened.lengthField = static_cast<int32_t>(n);
        const size_t available = plain.size() - kRtpHead;
        opened.packet = plain.substr(kRtpHead, std::min<size_t>(n, available));
        return opened;
    }

private:
    // The tunnel reads each 4-byte half of a block little-endian; OpenSSL reads
    // it big-endian. Reversing each half on the way in and out bridges the two.
    static void SwapHalves(unsigned char *block)
    {
        std::reverse(block, block + 4);
        std::reverse(block + 4, block + 8);
    }

    std::string Ecb(std::string_view in, int direction) const
    {
        std::string out(in);
        out.resize(RoundUp(in.size()), '\0');
        for (size_t k = 0; k < out.size(); k += kBlock) {
            auto *block = reinterpret_cast<unsigned char *>(out.data() + k);
            SwapHalves(block);
            BF_ecb_encrypt(block, block, &key_, direction);
            SwapHalves(block);
        }
        return out;
    }

    std::string RandomPrefix()
    {
        std::string prefix(kSipPrefix, '\0');
        for (char &c : prefix)
            c = static_cast<char>(random_() & 0xFF);
        return prefix;
    }

    BF_KEY key_{};
    std::mt19937 random_{std::random_device{}()};
};
