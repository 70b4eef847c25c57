// Literal searches over raw SIP text: the facts routing needs, and the SDP rewrite.
#include "sip/ParseSIP.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstddef>

namespace {

constexpr size_t kNpos = std::string_view::npos;
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr char kBlank = ' ';

// Header and URI literals, matched byte for byte, case-sensitively.
constexpr std::string_view kStatusPrefix = "SIP/";
constexpr std::string_view kCallID = "Call-ID:";
constexpr std::string_view kCSeq = "CSeq:";
constexpr std::string_view kFrom = "From:";
constexpr std::string_view kTo = "To:";
constexpr size_t kStatusDigits = 3;
constexpr std::string_view kSipScheme = "sip:";
constexpr char kUserEnd = '@';

// Matched against upper-cased text from which every 0x20 byte is removed.
constexpr std::string_view kEmptyBody = "CONTENT-LENGTH:0";
constexpr size_t kEmptyBodyAnchor = 7; // the '-', rarer in SIP text than any letter
static_assert(kEmptyBody[kEmptyBodyAnchor] == '-');
constexpr std::string_view kReadConnection = "C=INIP4";
constexpr std::string_view kReadAudio = "M=AUDIO";
// Matched against upper-cased text with its blanks kept.
constexpr std::string_view kRtp = "RTP";
constexpr std::string_view kWriteConnection = "C=IN IP4 ";
constexpr std::string_view kWriteAudio = "M=AUDIO ";
constexpr std::string_view kBodyStart = "V=0";
constexpr std::string_view kContentLength = "CONTENT-LENGTH:";
constexpr std::string_view kContentLengthOut = "Content-Length: ";

// Enough for any int in decimal with its sign.
constexpr size_t kIntDigits = 12;

// Only ASCII letters change case; every other byte stays as it is.
constexpr char Upper(char b)
{
    return (b >= 'a' && b <= 'z') ? static_cast<char>(b - ('a' - 'A')) : b;
}

constexpr bool IsWhiteSpace(char b)
{
    return kWhiteSpace.find(b) != kNpos;
}

// The message ends at its first NUL byte, as the datagram buffer it came from.
std::string_view UpToNul(std::string_view text)
{
    const size_t nul = text.find('\0');
    return nul == kNpos ? text : text.substr(0, nul);
}

std::string_view Trim(std::string_view value)
{
    const size_t first = value.find_first_not_of(kWhiteSpace);
    if (first == kNpos)
        return {};
    return value.substr(first, value.find_last_not_of(kWhiteSpace) - first + 1);
}

// First position at or after `from` where text, upper-cased, reads pattern
// (an upper-case literal), or npos. The pattern is at most 15 bytes, so the
// scan is linear in the text.
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from)
{
    if (pattern.size() > text.size())
        return kNpos;
    const size_t last = text.size() - pattern.size();
    for (size_t i = from; i <= last; ++i) {
        if (Upper(text[i]) != pattern[0])
            continue;
        size_t k = 1;
        while (k < pattern.size() && Upper(text[i + k]) == pattern[k])
            ++k;
        if (k == pattern.size())
            return i;
    }
    return kNpos;
}

// A match in the upper-cased, space-free view of a text, given as positions
// in the text itself: [begin, end) spans the matched bytes and the spaces
// between them.
struct Span {
    size_t begin = kNpos;
    size_t end = kNpos;
    bool Found() const { return begin != kNpos; }
};

// Searches the text as if every 0x20 byte had been removed and the rest
// upper-cased, without making that copy. Positions map one-to-one onto the
// copy's, so "at or after" in the copy is "at or after" here. Each space run
// is walked by at most pattern.size() candidate starts: linear in the text.
Span FindSpaceless(std::string_view text, std::string_view pattern, size_t from)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (Upper(text[i]) != pattern[0])
            continue;
        size_t j = i + 1;
        size_t k = 1;
        while (k < pattern.size() && j < text.size()) {
            if (text[j] == kBlank)
                ++j;
            else if (Upper(text[j]) == pattern[k])
                ++j, ++k;
            else
                break;
        }
        if (k == pattern.size())
            return {i, j};
        if (j == text.size())
            break; // no later start has enough bytes left
    }
    return {};
}

// Whether the text, upper-cased with every 0x20 byte removed, contains
// pattern (an upper-case literal whose byte at anchor is no letter): the
// answer of FindSpaceless(text, pattern, 0).Found() for questions that want
// no position. The anchor byte is found with memchr and the pattern read
// outwards from it, spaces skipped; each space is read by at most the anchors
// on either side of it, so the search is linear and, where the anchor is
// rare, far quicker than trying every start.
bool ContainsSpaceless(std::string_view text, std::string_view pattern, size_t anchor)
{
    const char key = pattern[anchor];
    for (size_t at = text.find(key); at != kNpos; at = text.find(key, at + 1)) {
        size_t i = at;
        size_t k = anchor;
        while (k > 0) {
            if (i == 0)
                break;
            --i;
            if (text[i] == kBlank)
                continue;
            if (Upper(text[i]) != pattern[k - 1])
                break;
            --k;
        }
        if (k > 0)
            continue;
        size_t j = at + 1;
        k = anchor + 1;
        while (k < pattern.size() && j < text.size()) {
            if (text[j] == kBlank)
                ++j;
            else if (Upper(text[j]) == pattern[k])
                ++j, ++k;
            else
                break;
        }
        if (k == pattern.size())
            return true;
    }
    return false;
}

// Position of the first CR that is followed by LF once spaces are removed
// (a CR, spaces, LF is a line end in the space-free copy), or npos.
size_t FindSpacelessLineEnd(std::string_view text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] != '\r')
            continue;
        size_t j = i + 1;
        while (j < text.size() && text[j] == kBlank)
            ++j;
        if (j < text.size() && text[j] == '\n')
            return i;
        i = j - 1; // the spaces just walked hold no CR
    }
    return kNpos;
}

// The integer a C-library decimal conversion reads from the space-free view
// starting at `from`: leading white space, an optional sign, digits up to the
// first other byte; 0 without digits. Saturates at the int range instead of
// overflowing on a hostile port.
int ReadSpacelessInt(std::string_view text, size_t from)
{
    size_t i = from;
    while (i < text.size() && IsWhiteSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number: its range holds INT_MIN.
    long long value = 0;
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    for (; i < text.size(); ++i) {
        if (text[i] == kBlank)
            continue;
        if (text[i] < '0' || text[i] > '9')
            break;
        if (value > -kLimit)
            value = value * 10 - (text[i] - '0');
    }
    if (value < -kLimit)
        value = -kLimit;
    if (negative)
        return static_cast<int>(value);
    return value == -kLimit ? INT_MAX : static_cast<int>(-value);
}

// Value of the header whose name ends in `literal`: the bytes after the
// first occurrence up to the next CR LF, trimmed.
//   <anything>literal<value>CR LF
// false when the literal or the CR LF after it is missing.
bool HeaderValue(std::string_view text, std::string_view literal, std::string_view &value)
{
    const size_t at = text.find(literal);
    if (at == kNpos)
        return false;
    const size_t begin = at + literal.size();
    const size_t end = text.find(kCRLF, begin);
    if (end == kNpos)
        return false;
    value = Trim(text.substr(begin, end - begin));
    return true;
}

//   <anything>sip:<user>@<anything>
// The user is everything between the first "sip:" and the next "@", trimmed.
bool SipUser(std::string_view text, std::string_view &user)
{
    const size_t at = text.find(kSipScheme);
    if (at == kNpos)
        return false;
    const size_t begin = at + kSipScheme.size();
    const size_t end = text.find(kUserEnd, begin);
    if (end == kNpos)
        return false;
    user = Trim(text.substr(begin, end - begin));
    return true;
}

// value is taken by reference: it is read only after `ok` has been computed.
int Found(bool ok, const std::string_view &value, std::string &out)
{
    if (!ok)
        return 0;
    out.assign(value);
    return 1;
}

int Found(bool ok, const std::string_view &value, std::string_view &out)
{
    if (!ok)
        return 0;
    out = value;
    return 1;
}

void AppendInt(std::string &to, long long value)
{
    std::array<char, kIntDigits + 8> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    to.append(digits.data(), result.ptr);
}

} // namespace

int CParseSIP::IsRequest(std::string_view text) const
{
    return UpToNul(text).substr(0, kStatusPrefix.size()) == kStatusPrefix ? 0 : 1;
}

// Only the literal counts: a tab after the colon, the compact form or a
// missing header all mean "has content"; a leading zero ("00") and the
// literal anywhere in the message mean "empty".
int CParseSIP::HasContent(std::string_view text) const
{
    return ContainsSpaceless(UpToNul(text), kEmptyBody, kEmptyBodyAnchor) ? 0 : 1;
}

int CParseSIP::GetCallID(std::string_view text, std::string &out) const
{
    std::string_view value;
    return Found(GetCallID(text, value) != 0, value, out);
}

int CParseSIP::GetCSeq(std::string_view text, std::string &out) const
{
    std::string_view value;
    return Found(GetCSeq(text, value) != 0, value, out);
}

int CParseSIP::GetFrom(std::string_view text, std::string &out) const
{
    std::string_view value;
    return Found(HeaderValue(UpToNul(text), kFrom, value), value, out);
}

// "To:" also matches the tail of "Refer-To:" or any other name ending so;
// the first occurrence wins, as the clients expect.
int CParseSIP::GetTo(std::string_view text, std::string &out) const
{
    std::string_view value;
    return Found(HeaderValue(UpToNul(text), kTo, value), value, out);
}

int CParseSIP::GetSipUser(std::string_view text, std::string &out) const
{
    std::string_view user;
    return Found(SipUser(UpToNul(text), user), user, out);
}

int CParseSIP::GetFromUserName(std::string_view text, std::string &out) const
{
    std::string_view value;
    return Found(GetFromUserName(text, value) != 0, value, out);
}

int CParseSIP::GetToUserName(std::string_view text, std::string &out) const
{
    std::string_view value;
    return Found(GetToUserName(text, value) != 0, value, out);
}

int CParseSIP::GetCallID(std::string_view text, std::string_view &out) const
{
    std::string_view value;
    return Found(HeaderValue(UpToNul(text), kCallID, value), value, out);
}

int CParseSIP::GetCSeq(std::string_view text, std::string_view &out) const
{
    std::string_view value;
    return Found(HeaderValue(UpToNul(text), kCSeq, value), value, out);
}

int CParseSIP::GetFromUserName(std::string_view text, std::string_view &out) const
{
    std::string_view value;
    std::string_view user;
    return Found(HeaderValue(UpToNul(text), kFrom, value) && SipUser(value, user), user, out);
}

int CParseSIP::GetToUserName(std::string_view text, std::string_view &out) const
{
    std::string_view value;
    std::string_view user;
    return Found(HeaderValue(UpToNul(text), kTo, value) && SipUser(value, user), user, out);
}

int CParseSIP::GetStatusCode(std::string_view text, int &code) const
{
    text = UpToNul(text);
    if (text.substr(0, kStatusPrefix.size()) != kStatusPrefix)
        return 0;
    const size_t blank = text.find(kBlank);
    if (blank == kNpos || text.size() < blank + 1 + kStatusDigits + 1)
        return 0;
    const std::string_view digits = text.substr(blank + 1, kStatusDigits);
    const char after = text[blank + 1 + kStatusDigits];
    if (digits.find_first_not_of("0123456789") != kNpos || (after != kBlank && after != '\r'))
        return 0;
    code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    return 1;
}

int CParseSIP::GetCSeqMethod(std::string_view text, std::string &out) const
{
    std::string_view value;
    if (!HeaderValue(UpToNul(text), kCSeq, value))
        return 0;
    const size_t digitsEnd = value.find_first_not_of("0123456789");
    if (digitsEnd == 0 || digitsEnd == kNpos)
        return 0;
    const size_t method = value.find_first_not_of(" \t", digitsEnd);
    if (method == digitsEnd || method == kNpos)
        return 0;
    const std::string_view word = value.substr(method);
    if (word.find_first_of(kWhiteSpace) != kNpos)
        return 0;
    out.assign(word);
    return 1;
}

// Reads, in the upper-cased message with every space removed:
//   ...C=INIP4<address>CR LF ... M=AUDIO<port>...RTP ... [C=INIP4<address>CR LF]
// The connection line after the audio line wins over the one before it.
// The address is everything after the keyword up to the line end, so it
// comes back upper-cased and blank-free, a TTL suffix included.
int CParseSIP::ParseSDP(std::string_view text, std::string &address, int &port) const
{
    text = UpToNul(text);
    const Span session = FindSpaceless(text, kReadConnection, 0);
    if (!session.Found())
        return 0;
    const Span audio = FindSpaceless(text, kReadAudio, 0);
    if (!audio.Found())
        return 0;
    const Span media = FindSpaceless(text, kReadConnection, audio.begin);
    const Span connection = media.Found() ? media : session;
    const size_t lineEnd = FindSpacelessLineEnd(text, connection.end);
    if (lineEnd == kNpos)
        return 0;
    if (!FindSpaceless(text, kRtp, audio.begin).Found())
        return 0;

    std::string read;
    read.reserve(lineEnd - connection.end);
    for (size_t i = connection.end; i < lineEnd; ++i)
        if (text[i] != kBlank)
            read.push_back(Upper(text[i]));
    // The port ends at "RTP", which can never be part of a number.
    port = ReadSpacelessInt(text, audio.end);
    address = std::move(read);
    return 1;
}

// Three stages, each cut from the text as the previous stage left it:
//   1. c=IN IP4 <old>CR LF        ->  c=IN IP4 <address>CR LF
//      (the line after "m=audio " if there is one, else the first)
//   2. m=audio <old port ...>RTP  ->  m=audio <port> RTP
//   3. Content-Length:<old>CR LF  ->  Content-Length: <bytes from "v=0" to the end>CR LF
// Keywords match in any case but with exactly these blanks. `output` is
// written once stage 1 is done and then holds the last completed stage.
int CParseSIP::ReplaceSDP(std::string_view text, std::string_view address, int port, std::string &output) const
{
    text = UpToNul(text);
    const size_t session = FindNoCase(text, kWriteConnection, 0);
    if (session == kNpos)
        return 0;
    const size_t audio = FindNoCase(text, kWriteAudio, 0);
    if (audio == kNpos)
        return 0;
    const size_t media = FindNoCase(text, kWriteConnection, audio);
    const size_t connection = media != kNpos ? media : session;
    const size_t lineEnd = text.find(kCRLF, connection);
    if (lineEnd == kNpos)
        return 0;

    // Each stage is built aside and swapped in, so text and address may
    // even view the caller's output string.
    std::string stage;
    const size_t keep = connection + kWriteConnection.size();
    stage.reserve(text.size() - (lineEnd - keep) + address.size());
    stage.append(text.substr(0, keep)).append(address).append(text.substr(lineEnd));
    output.swap(stage);

    const size_t audioLine = FindNoCase(output, kWriteAudio, 0);
    const size_t rtp = audioLine == kNpos ? kNpos : FindNoCase(output, kRtp, audioLine);
    if (rtp == kNpos)
        return 0;
    const std::string_view connected = output;
    const size_t portAt = audioLine + kWriteAudio.size();
    stage.clear();
    stage.reserve(connected.size() + kIntDigits);
    stage.append(connected.substr(0, portAt));
    AppendInt(stage, port);
    stage.push_back(kBlank);
    stage.append(connected.substr(rtp));
    output.swap(stage);

    const size_t body = FindNoCase(output, kBodyStart, 0);
    if (body == kNpos)
        return 0;
    const size_t bodyLength = output.size() - body;
    const size_t header = FindNoCase(output, kContentLength, 0);
    if (header == kNpos)
        return 0;
    // A Content-Length with no line end after it cannot be replaced in place;
    // leave the message as stage 2 left it rather than duplicate the text.
    const size_t headerEnd = output.find(kCRLF, header);
    if (headerEnd == kNpos)
        return 0;
    const std::string_view ported = output;
    stage.clear();
    stage.reserve(ported.size() + kContentLengthOut.size() + kIntDigits);
    stage.append(ported.substr(0, header)).append(kContentLengthOut);
    AppendInt(stage, static_cast<long long>(bodyLength));
    stage.append(ported.substr(headerEnd));
    output.swap(stage);
    return 1;
}
