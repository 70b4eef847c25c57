// The intake through which every signalling datagram enters, and the two send
// steps through which SIP leaves: plain towards the SIP server from the user's
// own socket, enveloped towards the user from the Listen Port.
#include "crypt/DataCrypt.h"

#include "engine/MainObject.h"
#include "engine/SocketListenUDP.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kSipVersion = "SIP/2.0";
constexpr std::string_view kLineEnd = "\r\n";

// The text of a C string handed with its length: up to the first NUL or the
// length, whichever comes first.
std::string_view TextOf(const char *data, size_t length)
{
    return {data, strnlen(data, length)};
}

} // namespace

// Plain SIP has "SIP/2.0" in its first line: at the end of a request line, at
// the start of a status line. Everything else is opened as an envelope, except
// an empty or all-zero datagram, which counts as (empty) plain SIP.
int CDataCrypt::IsEncrypted(const char *data, int length)
{
    if (data == nullptr || length <= 0)
        return 0;
    const auto size = static_cast<size_t>(length);
    const std::string_view text = TextOf(data, size);
    if (text.empty()) {
        const bool allZero = std::all_of(data, data + size, [](char c) { return c == '\0'; });
        return allZero ? 0 : 1;
    }
    const size_t lineEnd = text.find(kLineEnd);
    if (lineEnd == std::string_view::npos)
        return 1;
    return text.substr(0, lineEnd).find(kSipVersion) != std::string_view::npos ? 0 : 1;
}

void CDataCrypt::ReceiveData(const char *data, int length, uint32_t ip, int port)
{
    if (data == nullptr || length < 0 || g_pMainObject == nullptr || !g_pMainObject->router)
        return;

    if (IsEncrypted(data, length) == 0) {
        // Plain SIP on any signalling socket is the SIP server speaking.
        const std::string_view text = TextOf(data, static_cast<size_t>(length));
        WriteLog("Data From Server:", text);
        ++g_pMainObject->counters.sipFromServer;
        g_pMainObject->router->OnDataFromServer(data, ip, port);
        return;
    }

    // Too short to hold the envelope's prefix: never opened.
    if (length < kMinEnvelope)
        return;
    // Nothing past the opened bytes is ever read, so one NUL after them does
    // what zero-filling the whole area would (at 64 KB per datagram).
    std::array<char, kWorkArea> opened;
    int openedLength = 0;
    DecryptData(data, length, opened.data(), openedLength);
    if (openedLength <= 0 || openedLength >= kWorkArea)
        return;
    opened[static_cast<size_t>(openedLength)] = '\0';
    if (IsEncrypted(opened.data(), openedLength) != 0)
        return;
    WriteLog("Data From User:", TextOf(opened.data(), static_cast<size_t>(openedLength)));
    ++g_pMainObject->counters.sipFromUser;
    g_pMainObject->router->OnDataFromUser(opened.data(), ip, port);
}

void CDataCrypt::DataToUser(const std::string &text, uint32_t ip, int port)
{
    if (g_pMainObject == nullptr || !g_pMainObject->listenSocket)
        return;
    const std::string_view body = TextOf(text.c_str(), text.size());
    WriteLog("Data To User:", body);
    std::array<char, kWorkArea> wrapped;
    int wrappedLength = 0;
    EncryptData(body.data(), static_cast<int>(body.size()), wrapped.data(), wrappedLength);
    // A text too long for the envelope cannot be wrapped and is dropped.
    if (wrappedLength <= 0)
        return;
    ++g_pMainObject->counters.sipToUser;
    g_pMainObject->listenSocket->SendTo(wrapped.data(), wrappedLength, ip, port);
}

void CDataCrypt::DataToServer(CSocketUserNameUDP &userSocket, const std::string &text, uint32_t ip, int port)
{
    const std::string_view body = TextOf(text.c_str(), text.size());
    WriteLog("Data To Server:", body);
    if (g_pMainObject != nullptr)
        ++g_pMainObject->counters.sipToServer;
    userSocket.SendTo(body.data(), static_cast<int>(body.size()), ip, static_cast<unsigned>(port));
}
