// Runs every SIP text question on arbitrary bytes and checks each answer
// against a plain model of the rule: upper-cased copies and std::string::find.
#include "sip/ParseSIP.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The six characters that isspace accepts in the C locale; the models trim these.
const std::string kWhiteSpace = " \t\n\v\f\r";
// Written into each output beforehand, so a failed query that writes anything is caught.
const std::string kSentinel = "sentinel";

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Strips leading and trailing whitespace: "  alice \r" gives "alice", and text that is all
// whitespace gives "".
std::string Trimmed(const std::string &s)
{
    const size_t first = s.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

// The first case-sensitive match of the literal, with its value running to the next CRLF and
// trimmed: "Call-ID: abc \r\n" gives "abc"; a value with no CRLF after it fails.
int ModelHeader(const std::string &text, const std::string &literal, std::string &out)
{
    const size_t at = text.find(literal);
    if (at == std::string::npos)
        return 0;
    const size_t end = text.find("\r\n", at + literal.size());
    if (end == std::string::npos)
        return 0;
    out = Trimmed(text.substr(at + literal.size(), end - at - literal.size()));
    return 1;
}

// The trimmed text between the first "sip:" and the next '@': "<sip:bob@host>" gives "bob", and
// "sip:bob" with no '@' fails.
int ModelSipUser(const std::string &text, std::string &out)
{
    const size_t at = text.find("sip:");
    if (at == std::string::npos)
        return 0;
    const size_t end = text.find('@', at + 4);
    if (end == std::string::npos)
        return 0;
    out = Trimmed(text.substr(at + 4, end - at - 4));
    return 1;
}

// Spaces are removed and ASCII lower case is raised, so "content-length: 0" becomes
// "CONTENT-LENGTH:0" and gives 0; "Content-Length: 05" gives 0 as well, since the match is a
// substring.
int ModelHasContent(const std::string &text)
{
    std::string copy;
    for (char b : text)
        if (b != ' ')
            copy.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
    return copy.find("CONTENT-LENGTH:0") == std::string::npos ? 1 : 0;
}

// "SIP/2.0 200 OK" has its first blank at 7, digits at 8 to 10 and a space at 11, giving 200; the
// digits must be followed by a space or CR, so at least one character has to follow them.
int ModelStatusCode(const std::string &text, int &code)
{
    if (text.compare(0, 4, "SIP/") != 0)
        return 0;
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank + 4 >= text.size())
        return 0;
    for (size_t i = blank + 1; i < blank + 4; ++i)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    if (text[blank + 4] != ' ' && text[blank + 4] != '\r')
        return 0;
    // Exactly three checked digits, so stoi cannot throw here.
    code = std::stoi(text.substr(blank + 1, 3));
    return 1;
}

// The CSeq value must be digits, at least one space or tab, then one word with no whitespace: "1
// INVITE" gives "INVITE", while "INVITE" alone or "1 INVITE x" fails.
int ModelCSeqMethod(const std::string &text, std::string &out)
{
    std::string value;
    if (!ModelHeader(text, "CSeq:", value))
        return 0;
    size_t i = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9')
        ++i;
    const size_t digits = i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    if (digits == 0 || i == digits || i == value.size())
        return 0;
    const std::string word = value.substr(i);
    if (word.find_first_of(kWhiteSpace) != std::string::npos)
        return 0;
    out = word;
    return 1;
}

using Getter = int (CParseSIP::*)(std::string_view, std::string &) const;

// Runs one operation and compares result and output with the model's.
void Compare(const CParseSIP &parser, Getter get, std::string_view input, int expected, const std::string &value)
{
    std::string out = kSentinel;
    const int result = (parser.*get)(input, out);
    Check(result == expected);
    Check(out == (expected ? value : kSentinel));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // The model sees what the system sees: the text up to its first NUL.
    const std::string text(input.substr(0, input.find('\0')));
    const CParseSIP parser;

    // The parser gets the whole input, NULs included, and the model only the text before the first
    // NUL, so text after a NUL must change nothing.
    Check(parser.IsRequest(input) == (text.compare(0, 4, "SIP/") == 0 ? 0 : 1));
    Check(parser.HasContent(input) == ModelHasContent(text));

    std::string value;
    int expected = ModelHeader(text, "Call-ID:", value);
    Compare(parser, &CParseSIP::GetCallID, input, expected, value);

    std::string from;
    const int hasFrom = ModelHeader(text, "From:", from);
    Compare(parser, &CParseSIP::GetFrom, input, hasFrom, from);
    // The user comes from the From value only; when that fails, the stale value is never compared,
    // because Compare looks at it only when expected is nonzero.
    expected = hasFrom ? ModelSipUser(from, value) : 0;
    Compare(parser, &CParseSIP::GetFromUserName, input, expected, value);

    std::string to;
    const int hasTo = ModelHeader(text, "To:", to);
    Compare(parser, &CParseSIP::GetTo, input, hasTo, to);
    expected = hasTo ? ModelSipUser(to, value) : 0;
    Compare(parser, &CParseSIP::GetToUserName, input, expected, value);

    // Unlike the From and To forms, this searches the whole text, so a "sip:" in the request line
    // wins.
    expected = ModelSipUser(text, value);
    Compare(parser, &CParseSIP::GetSipUser, input, expected, value);

    expected = ModelCSeqMethod(text, value);
    Compare(parser, &CParseSIP::GetCSeqMethod, input, expected, value);

    // Both start at -1, so a parse that fails must leave the code unwritten.
    int code = -1;
    int modelCode = -1;
    Check(parser.GetStatusCode(input, code) == ModelStatusCode(text, modelCode));
    Check(code == modelCode);
    return 0;
}
