#include "engine/DataCrypt.h"

#include "engine/MainObject.h"
#include "engine/SocketListenUDP.h"
#include "net/HepSender.h"
#include "records/HepEncoder.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "sip/ParseSIP.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::size_t kMaxCorrelationId = 256; // bytes, as the router bounds a Call-ID

// The text of a C string handed with its length: up to the first NUL or the
// length, whichever comes first.
std::string_view TextOf(const char *data, size_t length)
{
    return {data, strnlen(data, length)};
}

// Writes every part, following short writes; a failure loses the rest of the
// record and nothing else.
void WriteAll(int fd, std::array<iovec, 4> parts)
{
    size_t first = 0;
    while (first < parts.size()) {
        const ssize_t n = writev(fd, &parts[first], static_cast<int>(parts.size() - first));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        auto left = static_cast<size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

iovec Part(std::string_view bytes)
{
    return {const_cast<char *>(bytes.data()), bytes.size()};
}

// One SIP message to the HEP collector when the engine captures, with the
// addresses it travelled between (network order; ports in host order) and
// its Call-ID as the correlation id. Sent after any datagram whose room in
// the send queue is open: a capture reserves room of its own.
void Capture(const CMainObject &engine, std::string_view text, uint32_t sourceIp, int sourcePort,
             uint32_t destinationIp, int destinationPort)
{
    if (!engine.hep)
        return;
    CHepPacket packet;
    packet.sourceIp = sourceIp;
    packet.sourcePort = static_cast<uint16_t>(sourcePort);
    packet.destinationIp = destinationIp;
    packet.destinationPort = static_cast<uint16_t>(destinationPort);
    packet.unixUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    packet.protocolType = CHepEncoder::kProtocolSip;
    std::string_view callId;
    // A Call-ID beyond the router's bound is left in the payload alone.
    if (CParseSIP().GetCallID(text, callId) != 0 && callId.size() <= kMaxCorrelationId)
        packet.correlationId = callId;
    packet.payload = text;
    engine.hep->Send(packet);
}

// Where a signalling datagram arrived: the Listen Port (localPort 0) or a
// user's own socket, whose address is this host's towards the SIP server.
void Receiver(const CMainObject &engine, int localPort, uint32_t &ip, int &port)
{
    if (localPort == 0 && engine.listenSocket) {
        ip = engine.listenAddress;
        port = engine.listenSocket->LocalPort();
        return;
    }
    ip = engine.serverSideAddress;
    port = localPort;
}

} // namespace

void CDataCrypt::EncryptData(const char *text, int length, char *output, int &outputLength) const
{
    CSipEnvelope().EncryptData(text, length, output, outputLength);
}

void CDataCrypt::DecryptData(const char *data, int length, char *output, int &outputLength) const
{
    CSipEnvelope().DecryptData(data, length, output, outputLength);
}

int CDataCrypt::IsEncrypted(const char *data, int length)
{
    return CSipEnvelope::IsEncrypted(data, length);
}

void CDataCrypt::ReceiveData(const char *data, int length, uint32_t ip, int port, int localPort)
{
    CMainObject *engine = g_pMainObject;
    if (data == nullptr || length < 0 || engine == nullptr || !engine->router)
        return;
    CTrafficCounters &counters = engine->counters;

    if (IsEncrypted(data, length) == 0) {
        // Plain SIP on any signalling socket is the SIP server speaking, but
        // only the SIP server (from any of its ports) or a trusted range may
        // say so: anyone else could forge calls and steer the relays.
        if (!engine->IsTrustedSource(ip)) {
            counters.Drop(DropReason::UntrustedPlainSip);
            return;
        }
        const std::string_view text = TextOf(data, static_cast<size_t>(length));
        ++counters.sipFromServer;
        WriteLog("Data From Server:", text);
        if (engine->hep) {
            uint32_t toIp = 0;
            int toPort = 0;
            Receiver(*engine, localPort, toIp, toPort);
            Capture(*engine, text, ip, port, toIp, toPort);
        }
        engine->router->OnDataFromServer(data, ip, port);
        return;
    }

    // Too short to hold the envelope's prefix: never opened.
    if (length < kMinEnvelope) {
        counters.Drop(DropReason::TooShort);
        return;
    }
    // Nothing past the opened bytes is ever read, so one NUL after them does
    // what zero-filling the whole area would (at 64 KB per datagram).
    std::array<char, kWorkArea> opened;
    int openedLength = 0;
    DecryptData(data, length, opened.data(), openedLength);
    if (openedLength <= 0 || openedLength >= kWorkArea) {
        counters.Drop(DropReason::Oversized);
        return;
    }
    opened[static_cast<size_t>(openedLength)] = '\0';
    if (IsEncrypted(opened.data(), openedLength) != 0) {
        counters.Drop(DropReason::BadEnvelope);
        return;
    }
    ++counters.sipFromUser;
    const std::string_view text = TextOf(opened.data(), static_cast<size_t>(openedLength));
    WriteLog("Data From User:", text);
    if (engine->hep) {
        uint32_t toIp = 0;
        int toPort = 0;
        Receiver(*engine, localPort, toIp, toPort);
        Capture(*engine, text, ip, port, toIp, toPort);
    }
    engine->router->OnDataFromUser(opened.data(), ip, port);
}

void CDataCrypt::DataToUser(std::string_view text, uint32_t ip, int port)
{
    CMainObject *engine = g_pMainObject;
    if (engine == nullptr || !engine->listenSocket)
        return;
    const std::string_view body = TextOf(text.data(), text.size());
    WriteLog("Data To User:", body);
    // Wrapped straight into the send queue's room: the envelope is the only
    // copy of the text made on the way out.
    char *wrapped = CSocketListenUDP::SendArea(kWorkArea);
    int wrappedLength = 0;
    EncryptData(body.data(), static_cast<int>(body.size()), wrapped, wrappedLength);
    // A text too long for the envelope cannot be wrapped and is dropped.
    if (wrappedLength <= 0) {
        engine->counters.Drop(DropReason::Oversized);
        return;
    }
    ++engine->counters.sipToUser;
    engine->listenSocket->SendTo(wrapped, wrappedLength, ip, port);
    Capture(*engine, body, engine->listenAddress, engine->listenSocket->LocalPort(), ip, port);
}

void CDataCrypt::DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port)
{
    const std::string_view body = TextOf(text.data(), text.size());
    WriteLog("Data To Server:", body);
    if (g_pMainObject != nullptr)
        ++g_pMainObject->counters.sipToServer;
    userSocket.SendTo(body.data(), static_cast<int>(body.size()), ip, static_cast<unsigned>(port));
    if (g_pMainObject != nullptr && ip != 0)
        Capture(*g_pMainObject, body, g_pMainObject->serverSideAddress, userSocket.LocalPort(), ip, port);
}

void CDataCrypt::WriteLog(std::string_view label, std::string_view text)
{
    CMainObject *engine = g_pMainObject;
    if (engine == nullptr || engine->diagnostic == 0)
        return;
    // After a failure nothing is tried until the operator asks (SIGHUP): a
    // log that cannot be opened costs a count, not a system call, per record.
    if (engine->diagnosticLogError != 0) {
        engine->DiagnosticLogFailed(kLogFile, engine->diagnosticLogError);
        return;
    }
    const int fd = open(kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
    if (fd < 0) {
        engine->DiagnosticLogFailed(kLogFile, errno);
        return;
    }
    WriteAll(fd, {Part(kLineBreak), Part(label), Part(kLineBreak), Part(text)});
    close(fd);
}
