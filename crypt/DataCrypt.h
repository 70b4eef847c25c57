// The tunnel data object: the SIP envelope (20 random bytes, then the text,
// zero-filled to a multiple of 8, Blowfish-ECB under the tunnel key), the
// datagram intake that classifies and opens what reaches a signalling socket,
// the two send steps through which SIP leaves, and the diagnostic log.
// The envelope lives in crypt/, the intake and send steps in engine/, the log
// in console/. One object exists while the engine runs.
//
//   offset 0   20 bytes  random prefix, ignored by the receiver
//   offset 20  n bytes   SIP text, no terminator
//   20 + n     0..7      zero fill to a multiple of 8
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CSocketUserNameUDP;

class CDataCrypt {
public:
    static constexpr int kPrefix = 20;
    static constexpr int kWorkArea = 64000;              // largest envelope, bytes
    static constexpr int kMaxText = kWorkArea - kPrefix; // largest text to wrap: 63980
    static constexpr int kMaxDatagram = kWorkArea - 1;   // largest datagram read: 63999
    static constexpr int kMinEnvelope = 17;              // shorter ones are never opened

    CDataCrypt() = default;
    virtual ~CDataCrypt() = default;

    // Wraps length text bytes into output (room for length + 20 raised to a
    // multiple of 8); outputLength is the envelope's size. A text longer than
    // kMaxText (or a negative length) gives outputLength 0.
    void EncryptData(const char *text, int length, char *output, int &outputLength) const;
    // Opens an envelope of length bytes into output (room for length raised to
    // a multiple of 8, minus 20): outputLength = that size, fill included.
    // A length below kMinEnvelope or above kWorkArea gives outputLength 0.
    void DecryptData(const char *data, int length, char *output, int &outputLength) const;

    // 0: plain SIP (or empty); 1: to be opened as an envelope.
    static int IsEncrypted(const char *data, int length);
    // The intake. data[length] must be a NUL byte (not counted).
    void ReceiveData(const char *data, int length, uint32_t ip, int port);
    // Wraps text and sends it from the listening socket to the user.
    void DataToUser(const std::string &text, uint32_t ip, int port);
    // Sends text plain from the user's own socket to the SIP server.
    void DataToServer(CSocketUserNameUDP &userSocket, const std::string &text, uint32_t ip, int port);

    // Appends CR LF, label, CR LF, text to "TunnelServerLog.txt" when the
    // engine's diagnostic switch is on.
    static void WriteLog(std::string_view label, std::string_view text);
};
