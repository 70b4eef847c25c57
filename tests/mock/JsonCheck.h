// A small strict JSON checker for tests and fuzz targets: is the text
// exactly one JSON value (RFC 8259), in valid UTF-8, with nothing around it?
#pragma once

#include <cstddef>
#include <string_view>

// Checks by recursive descent over a single cursor, pos_, that text is exactly one JSON value.
// IsOneValue runs Value from depth 0 and then requires pos_ to sit at the end of the text. Value
// skips blanks and dispatches on the first byte to an object, an array, String, one of the three
// words, or Number. Each of these advances pos_ only over what it accepts and returns false at the
// first byte it cannot take. Nesting deeper than kMaxDepth fails instead of recursing further.
class CJsonCheck {
public:
    static bool IsOneValue(std::string_view text)
    {
        CJsonCheck check(text);
        if (!check.Value(0))
            return false;
        // Value has already skipped trailing blanks, so "1 " passes, but "1 2" stops at the 2 and
        // fails here.
        return check.pos_ == text.size();
    }

private:
    explicit CJsonCheck(std::string_view text) : text_(text) {}

    // Each object member or array element adds one to the depth, and anything deeper than this
    // fails: 65 nested empty arrays pass, 66 fail.
    static constexpr int kMaxDepth = 64;

    bool More() const { return pos_ < text_.size(); }
    unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }
    bool Take(char c)
    {
        if (!More() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }
    bool Word(std::string_view word)
    {
        // substr clamps at the end of the text, so a cut-off "tru" compares unequal without
        // reading past the end.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }
    void Blanks()
    {
        while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
            ++pos_;
    }
    bool Digits()
    {
        const std::size_t start = pos_;
        while (More() && Peek() >= '0' && Peek() <= '9')
            ++pos_;
        return pos_ > start;
    }
    bool Number()
    {
        Take('-');
        // A leading zero takes no further digits, so in "01" the 1 is left over and the enclosing
        // value or IsOneValue fails.
        if (Take('0')) {
        } else if (!Digits()) {
            return false;
        }
        // Without a dot this skips; with one, at least one digit must follow, so "1." fails.
        if (Take('.') && !Digits())
            return false;
        if (More() && (Peek() == 'e' || Peek() == 'E')) {
            ++pos_;
            // At most one sign may follow the exponent marker, and digits are required, so "1e"
            // and "1e+" fail.
            if (!Take('+'))
                Take('-');
            return Digits();
        }
        return true;
    }
    static bool IsHex(unsigned char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // One UTF-8 sequence of a scalar value at pos_ (RFC 3629 table).
    bool Utf8()
    {
        const unsigned char lead = Peek();
        std::size_t length = 0;
        // low and high bound the second byte: E0 needs A0 or more and F0 needs 90 or more to
        // refuse overlong forms, ED stops at 9F to exclude surrogates, and F4 stops at 8F to stay
        // within U+10FFFF; leads C0, C1, F5 to FF and stray continuation bytes fail.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        else
            return false;
        // A sequence cut off by the end of the text fails before any byte past the end is read.
        if (text_.size() - pos_ < length)
            return false;
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        if (at(1) < low || at(1) > high)
            return false;
        for (std::size_t i = 2; i < length; ++i)
            if (at(i) < 0x80 || at(i) > 0xBF)
                return false;
        pos_ += length;
        return true;
    }
    bool String()
    {
        if (!Take('"'))
            return false;
        while (More()) {
            const unsigned char c = Peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control bytes must appear escaped inside a string.
            if (c < 0x20)
                return false;
            // A non-ASCII byte is consumed as a whole UTF-8 sequence, and the loop resumes at the
            // next character.
            if (c >= 0x80) {
                if (!Utf8())
                    return false;
                continue;
            }
            ++pos_;
            // After a backslash, the next byte must be one of the listed escapes, or u followed by
            // four hex digits.
            if (c != '\\')
                continue;
            if (!More())
                return false;
            const unsigned char e = Peek();
            ++pos_;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++pos_)
                    if (!More() || !IsHex(Peek()))
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                return false;
            }
        }
        // Text that ends before the closing quote fails.
        return false;
    }
    bool Value(int depth)
    {
        if (depth > kMaxDepth)
            return false;
        Blanks();
        if (!More())
            return false;
        bool ok = false;
        const unsigned char c = Peek();
        if (c == '{') {
            ++pos_;
            Blanks();
            // An empty object closes at once; otherwise each pass needs a string key, a colon and
            // a value, then '}' or ','. Because a key is then required, a trailing comma as in
            // {"a":1,} fails.
            ok = Take('}');
            while (!ok) {
                Blanks();
                if (!String())
                    return false;
                Blanks();
                if (!Take(':') || !Value(depth + 1))
                    return false;
                Blanks();
                if (Take('}'))
                    ok = true;
                else if (!Take(','))
                    return false;
            }
        } else if (c == '[') {
            ++pos_;
            Blanks();
            // A trailing comma as in [1,] fails, because Value then meets ']' and Number rejects
            // it.
            ok = Take(']');
            while (!ok) {
                if (!Value(depth + 1))
                    return false;
                Blanks();
                if (Take(']'))
                    ok = true;
                else if (!Take(','))
                    return false;
            }
        } else if (c == '"') {
            ok = String();
        } else if (c == 't') {
            ok = Word("true");
        } else if (c == 'f') {
            ok = Word("false");
        } else if (c == 'n') {
            ok = Word("null");
        } else {
            // Any other first byte goes to Number, which fails unless it starts with '-' or a
            // digit.
            ok = Number();
        }
        // Trailing blanks are consumed so the caller sees the next token directly.
        Blanks();
        return ok;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};
