// The SIP envelope that carries every message between a tunnel client and
// the server: 20 random bytes, then the text, zero-filled to a multiple of 8,
// Blowfish-ECB under the tunnel key. Pure code, no state: the server's intake
// and the client both wrap and open through it.
//
//   offset 0   20 bytes  random prefix, ignored by the receiver
//   offset 20  n bytes   SIP text, no terminator
//   20 + n     0..7      zero fill to a multiple of 8
#pragma once

class CSipEnvelope {
public:
    static constexpr int kPrefix = 20;
    static constexpr int kWorkArea = 64000;              // largest envelope, bytes
    static constexpr int kMaxText = kWorkArea - kPrefix; // largest text to wrap: 63980
    static constexpr int kMaxDatagram = kWorkArea - 1;   // largest datagram read: 63999
    static constexpr int kMinEnvelope = 17;              // shorter ones are never opened

    // Wraps length text bytes into output (room for length + 20 raised to a
    // multiple of 8); outputLength is the envelope's size. A text longer than
    // kMaxText (or a negative length) gives outputLength 0.
    void EncryptData(const char *text, int length, char *output, int &outputLength) const;
    // Opens an envelope of length bytes into output (room for length raised to
    // a multiple of 8, minus 20): outputLength = that size, fill included.
    // A length below kMinEnvelope or above kWorkArea gives outputLength 0.
    void DecryptData(const char *data, int length, char *output, int &outputLength) const;

    // 0: plain SIP (or empty); 1: to be opened as an envelope. Plain SIP has
    // "SIP/2.0" in its first line.
    static int IsEncrypted(const char *data, int length);
};
