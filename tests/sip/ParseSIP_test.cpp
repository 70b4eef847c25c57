// SIP text access: request or response, empty body, header values, user names,
// status codes and CSeq methods.
#include "sip/ParseSIP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// IsRequest returns 0 only when the text begins with the exact bytes "SIP/". Lower case, fewer
// than four bytes, a leading blank, a NUL among the first four bytes and even the empty text all
// count as a request.
TEST(ParseSIP, IsRequestLooksOnlyAtTheFirstFourBytes)
{
    struct Case {
        const char *name;
        std::string text;
        int expected;
    };
    const std::vector<Case> cases = {
        {"status line", "SIP/2.0 200 OK\r\n\r\n", 0},
        {"bare prefix", "SIP/", 0},
        {"request line", "INVITE sip:bob@example.com SIP/2.0\r\n", 1},
        {"status line in lower case", "sip/2.0 200 OK\r\n", 1},
        {"three bytes", "SIP", 1},
        {"keep-alive", "\r\n", 1},
        {"empty", "", 1},
        {"leading blank", " SIP/2.0 200 OK\r\n", 1},
        {"ends at its first NUL", "SIP\0/2.0 200 OK\r\n"s, 1},
    };
    CParseSIP parser;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parser.IsRequest(c.text), c.expected);
    }
}

TEST(ParseSIP, HasContentSearchesSpaceFreeUpperCasedText)
{
    struct Case {
        const char *name;
        std::string text;
        int expected;
    };
    // HasContent returns 0 when "CONTENT-LENGTH:0" appears, after spaces are removed and the text
    // upper-cased, anywhere before the first NUL, body included. So 05 and a body's
    // X-Content-Length:0 both count as zero, while a tab, the compact l: form or a line break
    // between the colon and 0 do not match. The CContent case checks that the search restarts
    // after a partial match.
    const std::vector<Case> cases = {
        {"zero", "REGISTER sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n", 0},
        {"any case, spaces around the colon", "content-LENGTH   :    0\r\n", 0},
        {"spaces inside the name", "C o n t e n t - L e n g t h : 0\r\n", 0},
        {"blanks before the line end", "Content-Length: 0   \r\n", 0},
        {"leading zero", "Content-Length: 05\r\n", 0},
        {"literal in the body", "Content-Length: 12\r\n\r\nX-Content-Length:0", 0},
        {"restart after a partial match", "CContent-Length:0", 0},
        {"literal at the very end", "Content-Length:0", 0},
        {"tab after the colon", "Content-Length:\t0\r\n", 1},
        {"no header", "OPTIONS sip:x SIP/2.0\r\nCall-ID: a\r\n\r\n", 1},
        {"non-zero", "Content-Length: 10\r\n", 1},
        {"digits split by a space", "Content-Length: 1 0\r\n", 1},
        {"compact form", "l: 0\r\n", 1},
        {"zero on the next line", "Content-Length:\r\n0\r\n", 1},
        {"truncated literal", "Content-Length:", 1},
        {"after the first NUL", "Call-ID: a\r\n\0Content-Length: 0\r\n"s, 1},
        {"empty", "", 1},
    };
    CParseSIP parser;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parser.HasContent(c.text), c.expected);
    }
}

// Selects which CParseSIP extraction Extract calls, so one table can cover all six.
enum class Op { CallID, From, To, SipUser, FromUser, ToUser };

// Dispatches to the chosen getter and returns its result. The -1 is reached only by a value
// outside the enum.
int Extract(const CParseSIP &parser, Op op, std::string_view text, std::string &out)
{
    switch (op) {
    case Op::CallID:
        return parser.GetCallID(text, out);
    case Op::From:
        return parser.GetFrom(text, out);
    case Op::To:
        return parser.GetTo(text, out);
    case Op::SipUser:
        return parser.GetSipUser(text, out);
    case Op::FromUser:
        return parser.GetFromUserName(text, out);
    case Op::ToUser:
        return parser.GetToUserName(text, out);
    }
    return -1;
}

TEST(ParseSIP, ExtractionsFollowTheLiteralRules)
{
    struct Case {
        const char *name;
        Op op;
        std::string text;
        int expected;
        std::string out; // when expected is 0, out must still read "untouched"
    };
    const std::string kUntouched = "untouched";
    // Call-ID is matched case-sensitively and not in its compact form. The first occurrence
    // counts, even in the body. Its value is trimmed of blanks and tabs and ends at the first CR
    // LF, so a lone LF stays inside it, and there must be a line end. "To:" is also found inside
    // an earlier Refer-To. A sip user runs from "sip:" to the next @, with outer blanks trimmed,
    // and sips or SIP in capitals are not matched.
    const std::vector<Case> cases = {
        // Call-ID
        {"blanks around the value", Op::CallID, "Call-ID: \t a84b4c76e66710@pc33 \t\r\n", 1, "a84b4c76e66710@pc33"},
        {"no line end after the last header", Op::CallID, "To: <sip:b@x>\r\nCall-ID: abc", 0, kUntouched},
        {"compact form only", Op::CallID, "i: abc\r\n", 0, kUntouched},
        {"name in capitals", Op::CallID, "CALL-ID: abc\r\n", 0, kUntouched},
        {"first of two", Op::CallID, "Call-ID: one\r\nCall-ID: two\r\n", 1, "one"},
        {"empty value", Op::CallID, "Call-ID:\r\n", 1, ""},
        {"only blanks", Op::CallID, "Call-ID: \t \r\n", 1, ""},
        {"folded value ends at the first line end", Op::CallID, "Call-ID: abc\r\n def\r\n", 1, "abc"},
        {"found in the body too", Op::CallID, "Content-Length: 14\r\n\r\nCall-ID: body\r\n", 1, "body"},
        {"value ends at CR LF, not LF", Op::CallID, "Call-ID: a\nb\r\n", 1, "a\nb"},
        {"message ends at its first NUL", Op::CallID, "Call-ID: a\0b\r\n"s, 0, kUntouched},
        {"literal at the very end", Op::CallID, "Call-ID:", 0, kUntouched},
        // From / To
        {"From value", Op::From, "From: \"Al\" <sip:al@x>;tag=1\r\n", 1, "\"Al\" <sip:al@x>;tag=1"},
        {"Refer-To before To is taken for To", Op::To, "Refer-To: <sip:carol@x>\r\nTo: <sip:bob@x>\r\n", 1,
         "<sip:carol@x>"},
        {"To without a blank", Op::To, "To:<sip:bob@x>\r\n", 1, "<sip:bob@x>"},
        {"no To at all", Op::To, "From: <sip:a@x>\r\n", 0, kUntouched},
        // sip URI user part
        {"user part", Op::SipUser, "<sip:alice@atlanta.com>", 1, "alice"},
        {"password stays", Op::SipUser, "sip:alice:secret@x", 1, "alice:secret"},
        {"telephone punctuation stays", Op::SipUser, "sip: +1 (555) 123-4567 @x", 1, "+1 (555) 123-4567"},
        {"empty user", Op::SipUser, "sip:@x", 1, ""},
        {"no user part runs to the next @", Op::SipUser, "<sip:x.com>;a=b@c", 1, "x.com>;a=b"},
        {"sips is not sip", Op::SipUser, "sips:alice@x", 0, kUntouched},
        {"scheme in capitals", Op::SipUser, "SIP:alice@x", 0, kUntouched},
        {"no @ after the scheme", Op::SipUser, "a@b sip:alice", 0, kUntouched},
        // user names through the header value
        {"display name and angle brackets", Op::FromUser,
         "From: \"Alice Liddell\" <sip:alice@atlanta.com>;tag=1928301774\r\n", 1, "alice"},
        {"URI without user and no @ in the value", Op::FromUser, "From: <sip:atlanta.com>;tag=1\r\nCall-ID: a@b\r\n", 0,
         kUntouched},
        {"From without line end", Op::FromUser, "From: <sip:alice@x>", 0, kUntouched},
        {"To without a blank", Op::ToUser, "To:<sip:bob@biloxi.com>\r\n", 1, "bob"},
        {"To without angle brackets", Op::ToUser, "To: sip:bob@biloxi.com\r\n", 1, "bob"},
        {"Refer-To user wins over To", Op::ToUser,
         "REFER sip:b@x SIP/2.0\r\nRefer-To: <sip:carol@x>\r\nTo: <sip:bob@x>\r\n", 1, "carol"},
        {"From user is not taken from To", Op::FromUser, "To: <sip:bob@x>\r\nFrom: <sip:alice@x>\r\n", 1, "alice"},
    };
    // The user-name getters look only within their header's line: the @ in a later Call-ID does
    // not rescue a From URI without a user.
    CParseSIP parser;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Primed so that a 0 result can be shown to leave out alone.
        std::string out = kUntouched;
        EXPECT_EQ(Extract(parser, c.op, c.text, out), c.expected);
        EXPECT_EQ(out, c.out);
    }
}

// What the relays need to see a call end: a 2xx status and the method that a
// response's CSeq names.
TEST(ParseSIP, StatusCodeAndCSeqMethod)
{
    struct Case {
        const char *name;
        std::string text;
        int code;           // -1: none
        const char *method; // nullptr: none
    };
    // A status needs exactly three digits after the version and some text after them, and a
    // request has none. CSeq must be spelled in that case and hold a number, blanks or a tab, then
    // one method word, with blanks around them allowed. It needs a line end, and the message stops
    // at its first NUL.
    const std::vector<Case> cases = {
        {"200 to a BYE", "SIP/2.0 200 OK\r\nCSeq: 2 BYE\r\n\r\n", 200, "BYE"},
        {"reason-less status", "SIP/2.0 202\r\nCSeq: 7\tINVITE\r\n", 202, "INVITE"},
        {"request", "BYE sip:bob@x SIP/2.0\r\nCSeq:   3  BYE  \r\n", -1, "BYE"},
        {"four-digit status", "SIP/2.0 2000 OK\r\n", -1, nullptr},
        {"two-digit status", "SIP/2.0 20 OK\r\n", -1, nullptr},
        {"letters for a status", "SIP/2.0 2x0 OK\r\n", -1, nullptr},
        {"status at the very end", "SIP/2.0 200", -1, nullptr},
        {"no number before the method", "SIP/2.0 200 OK\r\nCSeq: BYE\r\n", 200, nullptr},
        {"no method after the number", "SIP/2.0 200 OK\r\nCSeq: 2\r\n", 200, nullptr},
        {"no blank between them", "SIP/2.0 200 OK\r\nCSeq: 2BYE\r\n", 200, nullptr},
        {"two words after the number", "SIP/2.0 200 OK\r\nCSeq: 2 BYE BYE\r\n", 200, nullptr},
        {"lower-case header name", "SIP/2.0 200 OK\r\ncseq: 2 BYE\r\n", 200, nullptr},
        {"no line end after the value", "SIP/2.0 200 OK\r\nCSeq: 2 BYE", 200, nullptr},
        {"ends at its first NUL", "SIP/2.0 200 OK\r\nCSeq: 2 B\0YE\r\n"s, 200, nullptr},
    };
    CParseSIP parser;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The code starts at -1, so a refusal that leaves it alone still compares equal to the
        // case's -1.
        int code = -1;
        EXPECT_EQ(parser.GetStatusCode(c.text, code), c.code >= 0 ? 1 : 0);
        EXPECT_EQ(code, c.code);
        // Primed so that a failed method lookup can be shown to leave the string unwritten.
        std::string method = "untouched";
        EXPECT_EQ(parser.GetCSeqMethod(c.text, method), c.method ? 1 : 0);
        EXPECT_EQ(method, c.method ? c.method : "untouched");
    }
}

// A view that is not NUL-terminated must not be read past its end.
TEST(ParseSIP, ViewsAreNotReadPastTheirEnd)
{
    // A fully terminated message, cut into shorter views below so that the needed bytes lie just
    // past each view's end.
    const std::string backing = "Call-ID: abc\r\nFrom: <sip:alice@x>\r\n";
    CParseSIP parser;
    std::string out;
    EXPECT_EQ(parser.GetCallID(std::string_view(backing).substr(0, 13), out), 0); // CR without its LF
    // Dropping the final CR LF leaves From without a line end inside the view, so the lookup fails
    // even though the backing string holds one.
    EXPECT_EQ(parser.GetFromUserName(std::string_view(backing).substr(0, backing.size() - 2), out), 0);
    // Position of the first @, the one inside the From URI.
    const size_t at = backing.find('@');
    EXPECT_EQ(parser.GetSipUser(std::string_view(backing).substr(0, at), out), 0); // the @ lies beyond
    EXPECT_EQ(parser.GetSipUser(std::string_view(backing).substr(0, at + 1), out), 1);
    EXPECT_EQ(out, "alice");
}

} // namespace
