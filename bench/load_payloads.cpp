// Writes the datagrams that the side-by-side load generator (bench/loadgen.c)
// sends, so that the generator itself needs no cipher: REGISTERs of N users,
// plain and enveloped, INVITEs with an audio offer for M calls, enveloped,
// and one RTP packet, plain and enveloped. Each file is a list of records:
// a 2-byte little-endian length, then that many bytes.
//
//   load_payloads --out DIR [--users N] [--calls M] --base-port B
//
// The generator binds its sockets from B: 8 user signalling sockets at B to
// B+7 (user i sends from B + i % 8, and its Via says so), 8 user media
// sockets at B+8 to B+15 (call i offers B+8 + i % 8).
#include "crypt/DataCryptRTP.h"
#include "crypt/SipEnvelope.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kSockets = 8;
constexpr int kMediaOffset = 8;
constexpr int kPacket = 172; // a 20 ms G.711 packet with its RTP header

class CRecords {
public:
    explicit CRecords(const std::string &path) : out_(path, std::ios::binary) {}
    void Add(std::string_view bytes)
    {
        const unsigned char length[2] = {static_cast<unsigned char>(bytes.size() & 0xff),
                                         static_cast<unsigned char>(bytes.size() >> 8)};
        out_.write(reinterpret_cast<const char *>(length), 2);
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bool Good() const { return out_.good(); }

private:
    std::ofstream out_;
};

std::string Register(int user, int viaPort)
{
    const std::string name = "user" + std::to_string(user);
    const std::string port = std::to_string(viaPort);
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           port + ";branch=z9hG4bK-reg-" + std::to_string(user) +
           "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" +
           name + "@127.0.0.1>;tag=" + std::to_string(user) +
           "\r\n"
           "To: <sip:" +
           name +
           "@127.0.0.1>\r\n"
           "Call-ID: load-reg-" +
           std::to_string(user) +
           "@127.0.0.1\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" +
           name + "@127.0.0.1:" + port +
           ">\r\n"
           "User-Agent: loadgen\r\n"
           "Expires: 3600\r\n"
           "Content-Length: 0\r\n\r\n";
}

std::string Invite(int call, int viaPort, int mediaPort)
{
    const std::string caller = "caller" + std::to_string(call);
    const std::string sdp = "v=0\r\n"
                            "o=- 1 1 IN IP4 127.0.0.1\r\n"
                            "s=-\r\n"
                            "c=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\n"
                            "m=audio " +
                            std::to_string(mediaPort) +
                            " RTP/AVP 0\r\n"
                            "a=rtpmap:0 PCMU/8000\r\n";
    return "INVITE sip:callee@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(viaPort) + ";branch=z9hG4bK-inv-" + std::to_string(call) +
           "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" +
           caller + "@127.0.0.1>;tag=" + std::to_string(call) +
           "\r\n"
           "To: <sip:callee@127.0.0.1>\r\n"
           "Call-ID: bench-call-" +
           std::to_string(call) +
           "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:" +
           caller + "@127.0.0.1:" + std::to_string(viaPort) +
           ">\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string WrapSip(const std::string &text)
{
    std::vector<char> out(CSipEnvelope::kWorkArea);
    int length = 0;
    CSipEnvelope().EncryptData(text.data(), static_cast<int>(text.size()), out.data(), length);
    return {out.data(), static_cast<size_t>(length)};
}

std::string WrapRtp(const std::string &packet)
{
    std::vector<char> out(CDataCryptRTP::kWorkArea);
    int length = 0;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), out.data(), length);
    return {out.data(), static_cast<size_t>(length)};
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    int users = 1000;
    int calls = 2000;
    int basePort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--out")
            dir = argv[i + 1];
        else if (arg == "--users")
            users = std::atoi(argv[i + 1]);
        else if (arg == "--calls")
            calls = std::atoi(argv[i + 1]);
        else if (arg == "--base-port")
            basePort = std::atoi(argv[i + 1]);
    }
    if (dir.empty() || users <= 0 || calls <= 0 || basePort <= 0 || basePort > 65535 - 32) {
        std::fprintf(stderr, "usage: load_payloads --out DIR [--users N] [--calls M] --base-port B\n");
        return 2;
    }
    CRecords plain(dir + "/register.plain");
    CRecords enveloped(dir + "/register.enveloped");
    for (int user = 0; user < users; ++user) {
        const std::string text = Register(user, basePort + user % kSockets);
        plain.Add(text);
        enveloped.Add(WrapSip(text));
    }
    CRecords invites(dir + "/invite.enveloped");
    for (int call = 0; call < calls; ++call)
        invites.Add(WrapSip(Invite(call, basePort + call % kSockets, basePort + kMediaOffset + call % kSockets)));
    std::string packet(kPacket, '\x55');
    packet[0] = '\x80';
    CRecords rtpPlain(dir + "/rtp.plain");
    rtpPlain.Add(packet);
    CRecords rtpEnveloped(dir + "/rtp.enveloped");
    rtpEnveloped.Add(WrapRtp(packet));
    if (!plain.Good() || !enveloped.Good() || !invites.Good() || !rtpPlain.Good() || !rtpEnveloped.Good()) {
        std::fprintf(stderr, "load_payloads: cannot write to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
