#include "engine/DataCrypt.h"

#include "engine/MainObject.h"
#include "engine/SocketListenUDP.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::string_view kLineBreak = "\r\n";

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

void CDataCrypt::ReceiveData(const char *data, int length, uint32_t ip, int port)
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
    WriteLog("Data From User:", TextOf(opened.data(), static_cast<size_t>(openedLength)));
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
}

void CDataCrypt::DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port)
{
    const std::string_view body = TextOf(text.data(), text.size());
    WriteLog("Data To Server:", body);
    if (g_pMainObject != nullptr)
        ++g_pMainObject->counters.sipToServer;
    userSocket.SendTo(body.data(), static_cast<int>(body.size()), ip, static_cast<unsigned>(port));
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
