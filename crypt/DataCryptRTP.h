// The RTP envelope of the user leg of a media relay: a magic value tells the
// user's datagrams from the far side's plain RTP, a length field says how many
// packet bytes the envelope carries. Blowfish-ECB under the tunnel key.
//
//   offset 0   20 bytes  random prefix, ignored by the receiver
//   offset 20   4 bytes  magic 03 17 43 21
//   offset 24   4 bytes  packet length n, little-endian signed
//   offset 28   n bytes  the RTP packet
//   28 + n     0..7      zero fill to a multiple of 8
#pragma once

class CDataCryptRTP {
public:
    static constexpr int kHead = 28;
    static constexpr int kWorkArea = 64000;
    static constexpr int kMaxPacket = kWorkArea - kHead; // 63972 bytes

    CDataCryptRTP() = default;
    virtual ~CDataCryptRTP() = default;

    // 1 when the datagram opens to the magic value, else 0 (also for any
    // length too short to hold it or longer than kWorkArea). Decrypts only the
    // block that holds the magic.
    int IsEncrypted(const char *data, int length) const;
    // Opens an envelope: outputLength = the length field, but never more than
    // the datagram carried after its 28-byte head and never negative; writes
    // exactly outputLength bytes. output must have room for length bytes.
    void DecryptData(const char *data, int length, char *output, int &outputLength) const;
    // The relay's test and opening with one decryption: exactly IsEncrypted,
    // then DecryptData when it gives 1. Returns 1 with the opened packet in
    // output and outputLength (room as for DecryptData), or 0 and leaves both
    // untouched.
    int Open(const char *data, int length, char *output, int &outputLength) const;
    // Wraps a packet (room for length + 28 raised to a multiple of 8). A packet
    // longer than kMaxPacket (or a negative length) gives outputLength 0.
    void EncryptData(const char *data, int length, char *output, int &outputLength) const;
};
