// Reads the few facts the tunnel needs out of SIP text, and rewrites SDP.
// Deliberately not a SIP parser: each operation searches the raw text for one
// fixed literal and cuts out what follows it, so routing matches the tunnel
// clients exactly (no compact header forms, no other capitals, no folding).
// Stateless; every operation leaves `out` untouched when it returns 0.
#pragma once

#include <string>
#include <string_view>

class CParseSIP {
public:
    CParseSIP() = default;
    virtual ~CParseSIP() = default;

    // 0 when the text begins with "SIP/" (a response), else 1.
    int IsRequest(std::string_view text) const;
    // 0 when an upper-cased, space-free copy contains "CONTENT-LENGTH:0", else 1.
    int HasContent(std::string_view text) const;
    // Value after the first "Call-ID:" / "From:" / "To:" up to its CR LF, trimmed.
    int GetCallID(std::string_view text, std::string &out) const;
    int GetFrom(std::string_view text, std::string &out) const;
    int GetTo(std::string_view text, std::string &out) const;
    // Value after the first "CSeq:" up to its CR LF, trimmed ("1826 REGISTER").
    int GetCSeq(std::string_view text, std::string &out) const;
    // Bytes between the first "sip:" and the next "@", trimmed.
    int GetSipUser(std::string_view text, std::string &out) const;
    int GetFromUserName(std::string_view text, std::string &out) const;
    int GetToUserName(std::string_view text, std::string &out) const;
    // The same facts as views into text, for the paths that copy nothing;
    // out is untouched on 0 and valid while text's bytes are.
    int GetCallID(std::string_view text, std::string_view &out) const;
    int GetCSeq(std::string_view text, std::string_view &out) const;
    int GetFromUserName(std::string_view text, std::string_view &out) const;
    int GetToUserName(std::string_view text, std::string_view &out) const;

    // A response's status code: the three digits after the first blank of
    // the first line, followed by a blank or CR.   SIP/2.0 200 OK CR LF
    int GetStatusCode(std::string_view text, int &code) const;
    // The method of the first "CSeq:" value, which must read as digits,
    // blanks or tabs, then one word.   CSeq: 2 BYE CR LF
    int GetCSeqMethod(std::string_view text, std::string &out) const;

    // Audio connection address (upper-cased, blank-free) and port of an SDP.
    int ParseSDP(std::string_view text, std::string &address, int &port) const;
    // Writes address into the connection line, port into the audio line and
    // recomputes Content-Length. 1 when every stage succeeded; on 0 `output`
    // holds the last completed stage, or is untouched when none completed.
    int ReplaceSDP(std::string_view text, std::string_view address, int port, std::string &output) const;
};
