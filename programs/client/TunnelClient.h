// The tunnel client: plain SIP with the phone on a local port, SIP envelopes
// with the tunnel server's Listen Port, and one media port per call whose SDP
// both sides are pointed at.
#pragma once

#include "net/UdpSocket.h"
#include "programs/client/ClientMediaPort.h"
#include "sip/ParseSIP.h"

#include <QTimer>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

class CTunnelClient {
public:
    static constexpr int kSweepMs = 300000;      // media port idle sweep period, ms
    static constexpr int kMaxMediaPorts = 20000; // calls beyond this pass with their SDP untouched

    // sweepMs: period of the two-pass media port sweep (a port goes after one
    // to two periods of silence).
    explicit CTunnelClient(int sweepMs = kSweepMs);
    ~CTunnelClient();
    CTunnelClient(const CTunnelClient &) = delete;
    CTunnelClient &operator=(const CTunnelClient &) = delete;

    // serverIp in network order. Opens the phone side on localIp:localPort
    // (localPort 0: the system chooses) and the server side on any address.
    // localIp is also the connection address written into every rewritten
    // SDP. False, with nothing open, when localIp is not a dotted quad or a
    // socket cannot be opened.
    bool Start(uint32_t serverIp, int serverPort, const std::string &localIp, int localPort);
    void Stop();

    int LocalPort() const { return phoneSocket_.LocalPort(); }
    // The phone-side SIP address (the last sender of plain SIP); 0 until known.
    uint32_t PhoneIp() const { return phoneIp_; }
    int PhonePort() const { return phonePort_; }
    const MediaCounters &Counters() const { return counters_; }
    std::size_t MediaPortCount() const { return mediaPorts_.size(); }
    // The media port of a Call-ID, or null.
    const CClientMediaPort *FindMediaPort(const std::string &callID) const;
    void SweepMediaPorts();

private:
    static constexpr int kSipBuffer = 64000;      // largest SIP datagram plus its NUL
    static constexpr int kEnvelopeBuffer = 64008; // largest envelope, whole blocks

    void OnPhoneReadable();
    void OnServerReadable();
    void FromPhone(char *data, int length, uint32_t ip, int port);
    void FromServer(const char *data, int length, uint32_t ip, int port);
    // Points the SDP of text (if any) at the call's media port and records the
    // sender's media address on it; returns the text to forward (text itself,
    // or rewritten, which then holds it).
    std::string_view RewriteSDP(bool fromPhone, std::string_view text, std::string &rewritten);
    CClientMediaPort *MediaPortFor(const std::string &callID);

    CParseSIP parser_;
    CUdpSocket phoneSocket_;
    CUdpSocket serverSocket_;
    uint32_t serverIp_ = 0;
    int serverPort_ = 0;
    std::string localIp_;
    uint32_t phoneIp_ = 0;
    int phonePort_ = 0;
    MediaCounters counters_;
    std::unordered_map<std::string, std::unique_ptr<CClientMediaPort>> mediaPorts_;
    QTimer sweepTimer_;
    std::array<char, kSipBuffer> receiveBuffer_;
    std::array<char, kSipBuffer> openedBuffer_;
    std::array<char, kEnvelopeBuffer> envelopeBuffer_;
};
