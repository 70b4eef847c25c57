// The tunnel data object: the intake through which every signalling datagram
// enters, the two send steps through which SIP leaves (plain towards the SIP
// server from the user's own socket, enveloped towards the user from the
// Listen Port) and the diagnostic log of both. The envelope itself is
// CSipEnvelope's. One object exists while the engine runs.
#pragma once

#include "crypt/SipEnvelope.h"

#include <cstdint>
#include <string>
#include <string_view>

class CSocketUserNameUDP;

class CDataCrypt {
public:
    static constexpr const char *kLogFile = "TunnelServerLog.txt"; // in the working directory
    static constexpr unsigned kLogMode = 0644;                     // of a log the engine creates
    static constexpr int kPrefix = CSipEnvelope::kPrefix;
    static constexpr int kWorkArea = CSipEnvelope::kWorkArea;       // largest envelope, bytes
    static constexpr int kMaxText = CSipEnvelope::kMaxText;         // largest text to wrap: 63980
    static constexpr int kMaxDatagram = CSipEnvelope::kMaxDatagram; // largest datagram read: 63999
    static constexpr int kMinEnvelope = CSipEnvelope::kMinEnvelope; // shorter ones are never opened

    CDataCrypt() = default;
    virtual ~CDataCrypt() = default;

    // The SIP envelope (see CSipEnvelope for the contracts).
    void EncryptData(const char *text, int length, char *output, int &outputLength) const;
    void DecryptData(const char *data, int length, char *output, int &outputLength) const;
    // 0: plain SIP (or empty); 1: to be opened as an envelope.
    static int IsEncrypted(const char *data, int length);

    // The intake: plain SIP goes to the router as the SIP server's, anything
    // else is opened and, when it reads as SIP, goes to the router as a
    // user's. data[length] must be a NUL byte (not counted). Drops what the
    // engine cannot take now (stopping: no router). localPort: the port of
    // the user's own socket that read it, 0 for the Listen Port. With
    // capture on, what goes to the router, and what the send steps below
    // send, goes to the HEP collector as well.
    void ReceiveData(const char *data, int length, uint32_t ip, int port, int localPort = 0);
    // Wraps text and sends it from the listening socket to the user.
    void DataToUser(std::string_view text, uint32_t ip, int port);
    // Sends text plain from the user's own socket to the SIP server.
    void DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port);

    // Appends CR LF, label, CR LF, text to "TunnelServerLog.txt" in the
    // current directory when the engine's diagnostic switch is on. The file
    // is opened and closed per record, so the operator (or logrotate) may
    // move or delete it while the server runs. A log that does not open is
    // the engine's to count and report (CMainObject::DiagnosticLogFailed).
    static void WriteLog(std::string_view label, std::string_view text);
};
