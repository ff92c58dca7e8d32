// json_text.cpp - the export form's JSON writer and reader (json_text.hpp).
#include "export/json_text.hpp"

#include "buffers/buffer_int.hpp"
#include "export/export_form.hpp"

#include <nlohmann/json.hpp>  // its shortest round-trip float printing

#include <algorithm>
#include <charconv>
#include <new>
#include <climits>
#include <cstdio>
#include <cstring>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace orv::atmi {

namespace {

// JSON levels one buffer level may take (object, data, occurrence list)
constexpr int k_max_json_depth = 3 * (k_max_nesting + 1) + 4;

// strtod in the "C" locale: the text's decimal point is '.', whatever the
// process's locale says
double c_strtod(const char *s, char **end)
{
    // Made on the first call and kept for the life of the process, so later calls pay nothing.
    // Initialisation of a function-local static is thread-safe.
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(s, end, c);
}

// Word-at-a-time tests of eight bytes: text is mostly plain ASCII, and a
// word that holds nothing to look at is taken whole. The tests set bit 7 of
// the bytes they flag; a borrow may flag a byte above a flagged one too, so
// only the lowest flag is sure: first_flagged() is where to look.
constexpr uint64_t k_ones = 0x0101010101010101ull, k_highs = 0x8080808080808080ull;

inline uint64_t word_at(const void *p)
{
    // The text has no alignment guarantee, so the eight bytes are copied out instead of being read
    // through a uint64_t pointer.
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}
// a byte below c (c <= 128)
inline uint64_t has_below(uint64_t w, unsigned char c) { return (w - k_ones * c) & ~w & k_highs; }
// The xor turns a byte equal to c into 0, and 0 is the only value below 1, so has_below(..., 1)
// flags exactly the wanted byte, apart from the borrow described above.
inline uint64_t has_byte(uint64_t w, unsigned char c) { return has_below(w ^ (k_ones * c), 1); }
// a byte that a JSON string cannot carry as it is: a control character, '"' or '\\'
inline uint64_t has_special(uint64_t w) { return has_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\'); }
// the index of the first flagged byte of a non-zero mask (bytes in memory order)
inline size_t first_flagged(uint64_t mask)
{
    // The flag of byte k is bit 8k+7, so the count of trailing zeros divided by 8 gives k: a
    // lowest flag at bit 23 means byte 2. A zero mask must not come here, as __builtin_ctzll(0) is
    // undefined.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes in memory order are the low ones first");
    return size_t(__builtin_ctzll(mask)) >> 3;
}

}  // namespace

// Decodes each sequence to its code point and checks the value as well as the bit patterns. Empty
// text is valid.
bool valid_utf8(const unsigned char *s, size_t n)
{
    size_t i = 0;
    while (i < n)
    {
        // When the word holds a non-ASCII byte, the ASCII bytes before it are stepped over singly
        // below, until i stands on the lead byte.
        if (i + 8 <= n && (word_at(s + i) & k_highs) == 0)
        {
            i += 8;
            continue;
        }
        unsigned c = s[i];
        if (c < 0x80)
        {
            i++;
            continue;
        }
        // The lead byte gives the length of the sequence and the top bits of the code point. A
        // continuation byte in lead position (0x80 to 0xbf) or a byte from 0xf8 up matches none of
        // the patterns and is refused.
        size_t len;
        unsigned cp;
        if ((c & 0xe0) == 0xc0)
        {
            len = 2;
            cp = c & 0x1f;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            len = 3;
            cp = c & 0x0f;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            len = 4;
            cp = c & 0x07;
        }
        else
        {
            return false;
        }
        // Must come before the loop below, which reads s[i + 1] to s[i + len - 1].
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; k++)
        {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // The smallest code point that needs each length, indexed by len, so that overlong forms
        // are refused: C0 80 decodes to 0, which is below 0x80. Surrogates and values above
        // 0x10ffff are no characters either.
        static const unsigned k_min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < k_min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// ---- writing ------------------------------------------------------------------

void JsonOut::grow(size_t n)
{
    // Doubling keeps the number of reallocations low over many small writes, while len_ + n covers
    // one write larger than that. The block may move, so a pointer into the buffer does not
    // survive a call that may grow it.
    size_t cap = std::max(cap_ * 2, std::max(len_ + n, size_t(4096)));
    char *b = static_cast<char *>(realloc(buf_, cap));
    // realloc leaves the old block intact when it fails, so buf_ and cap_ are changed only after
    // this test.
    if (!b)
        throw std::bad_alloc();
    buf_ = b;
    cap_ = cap;
}

// Starts a new text. A buffer of up to keep bytes stays allocated for reuse; a larger one is freed
// so that one big export does not hold its memory.
void JsonOut::reset(size_t keep)
{
    len_ = 0;
    need_comma_ = false;
    if (cap_ > keep)
    {
        free(buf_);
        buf_ = nullptr;
        cap_ = 0;
    }
}

void JsonOut::key(std::string_view k)
{
    comma();
    put('"');
    escaped(k);
    put("\":", 2);
    // The value follows the colon directly, so no comma is due before it; writing the value sets
    // the flag again for the next key.
    need_comma_ = false;
}

void JsonOut::string(std::string_view s)
{
    comma();
    put('"');
    escaped(s);
    put('"');
    need_comma_ = true;
}

bool JsonOut::checked_string(std::string_view s)
{
    // Checked before anything is written: on false the output is untouched, not even a comma, and
    // the caller can write another form of the value.
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(s.data()), s.size()))
        return false;
    string(s);
    return true;
}

// Copies the text in runs and breaks a run only at a byte that needs an escape. Bytes from 0x80 up
// pass unchanged, so the caller must know that the text is UTF-8, as checked_string() does.
void JsonOut::escaped(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    const char *p = s.data();
    size_t n = s.size();
    size_t run = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < n)
    {
        if (i + 8 <= n)
        {
            uint64_t m = has_special(word_at(p + i));
            if (m == 0)
            {
                i += 8;
                continue;
            }
            // The lowest flag is sure, so i now stands on a byte that needs an escape. The test
            // below is still needed for the last bytes, fewer than eight, which arrive there
            // without a mask.
            i += first_flagged(m);
        }
        unsigned char c = static_cast<unsigned char>(p[i++]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // i is already past the special byte, hence the - 1. For ab"c the quote is read with i
        // becoming 3: two bytes are copied, and the next run starts at 3.
        put(p + run, i - 1 - run);
        run = i;
        switch (c)
        {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default: {
            char *e = room(6);
            memcpy(e, "\\u00", 4);
            e[4] = hex[c >> 4];
            e[5] = hex[c & 15];
        }
        }
    }
    put(p + run, n - run);
}

void JsonOut::integer(long long v)
{
    comma();
    // 20 characters hold the longest value, -9223372036854775808. The digits are written in place
    // and the unused room is given back: 42 uses 2 and returns 18.
    char *at = room(20);
    auto r = std::to_chars(at, at + 20, v);
    len_ -= size_t(at + 20 - r.ptr);
    need_comma_ = true;
}

void JsonOut::unsigned_integer(unsigned long long v)
{
    comma();
    // The largest value, 18446744073709551615, has exactly 20 digits.
    char *at = room(20);
    auto r = std::to_chars(at, at + 20, v);
    len_ -= size_t(at + 20 - r.ptr);
    need_comma_ = true;
}

void JsonOut::number(double d)
{
    comma();
    // d must be finite, as JSON has no form for infinity or NaN. A whole value keeps its ".0", so
    // 3.0 is read back by JsonIn::number() as floating and not as an integer.
    char *at = room(64);
    char *e = nlohmann::detail::to_chars(at, at + 64, d);
    len_ -= size_t(at + 64 - e);
    need_comma_ = true;
}

void JsonOut::null()
{
    comma();
    put("null", 4);
    need_comma_ = true;
}

// ---- reading --------------------------------------------------------------------

bool JsonIn::fail(const char *what)
{
    // The offset is where reading stopped, which can be just past the offending byte. The result
    // is handed on so that callers can return it directly.
    return import_refused("the text is not JSON: %s at byte %zu", what, size_t(p_ - begin_));
}

void JsonIn::skip_bom()
{
    // begin_ stays where it is, so reported offsets still count these three bytes.
    if (end_ - p_ >= 3 && memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
        p_ += 3;
}

bool JsonIn::expect(char c)
{
    if (eat(c))
        return true;
    char what[32];
    snprintf(what, sizeof what, "'%c' expected", c);
    return fail(what);
}

bool JsonIn::enter(char c)
{
    if (!expect(c))
        return false;
    // depth_ counts the containers open now, not those seen, so each one entered needs its leave()
    // at the closing bracket; otherwise siblings in a long list would add up to the limit.
    if (++depth_ > k_max_json_depth)
        return import_refused("the text is nested deeper than %d levels", k_max_json_depth);
    return true;
}

bool JsonIn::at_end()
{
    skip_blanks();
    return p_ == end_;
}

bool JsonIn::literal(const char *word, size_t n)
{
    // The length is compared first so that memcmp stays inside the text. What follows the word is
    // not looked at: in nullx the x is left for the next read to refuse.
    if (size_t(end_ - p_) < n || memcmp(p_, word, n) != 0)
        return fail("invalid literal");
    p_ += n;
    return true;
}

bool JsonIn::null()
{
    // Another kind of value is left unread with no error set, so the caller can go on to try it.
    if (peek() != 'n')
        return false;
    return literal("null", 4);
}

bool JsonIn::hex4(unsigned &out)
{
    if (end_ - p_ < 4)
        return fail("incomplete \\u escape");
    out = 0;
    for (int i = 0; i < 4; i++)
    {
        char c = *p_++;
        out <<= 4;
        if (c >= '0' && c <= '9')
            out |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            out |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            out |= unsigned(c - 'A' + 10);
        else
            return fail("bad \\u escape");
    }
    return true;
}

bool JsonIn::string(std::string &out)
{
    out.clear();
    if (!expect('"'))
        return false;
    uint64_t high = 0;  // the bytes of the string or'ed: bit 7 tells a non-ASCII one
    for (;;)
    {
        const char *run = p_;
        while (p_ < end_)
        {
            if (end_ - p_ >= 8)
            {
                uint64_t w = word_at(p_);
                uint64_t m = has_special(w);
                if (m == 0)
                {
                    high |= w;
                    p_ += 8;
                    continue;
                }
                size_t k = first_flagged(m);
                // Only the k bytes before the flagged one are consumed, so only they are or'ed in:
                // k = 2 gives the mask 0xffff, k = 0 an empty one.
                high |= w & ((uint64_t(1) << (8 * k)) - 1);  // k <= 7: the shift is defined
                p_ += k;
                break;
            }
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            high |= c;
            p_++;
        }
        out.append(run, size_t(p_ - run));
        if (p_ == end_)
            return fail("unterminated string");
        char c = *p_;
        if (c == '"')
        {
            p_++;
            break;
        }
        if (c != '\\')
            return fail("control character in a string");
        // A backslash may be the last byte of the text, so the end is tested before the escape
        // letter is read.
        if (++p_ == end_)
            return fail("unterminated string");
        char e = *p_++;
        switch (e)
        {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            unsigned cp;
            if (!hex4(cp))
                return false;
            if (cp >= 0xdc00 && cp <= 0xdfff)
                return fail("lone low surrogate in a \\u escape");
            if (cp >= 0xd800 && cp <= 0xdbff)
            {
                unsigned lo;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                    return fail("high surrogate not followed by a low one");
                p_ += 2;
                if (!hex4(lo))
                    return false;
                if (lo < 0xdc00 || lo > 0xdfff)
                    return fail("high surrogate not followed by a low one");
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            }
            // UTF-8 of the code point
            if (cp < 0x80)
                out.push_back(char(cp));
            else if (cp < 0x800)
            {
                // The top bits go with the length mark, the rest in groups of six: 0xe9 becomes C3
                // A9.
                out.push_back(char(0xc0 | (cp >> 6)));
                out.push_back(char(0x80 | (cp & 0x3f)));
            }
            else if (cp < 0x10000)
            {
                out.push_back(char(0xe0 | (cp >> 12)));
                out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
                out.push_back(char(0x80 | (cp & 0x3f)));
            }
            else
            {
                out.push_back(char(0xf0 | (cp >> 18)));
                out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
                out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
                out.push_back(char(0x80 | (cp & 0x3f)));
            }
            break;
        }
        default: return fail("bad escape in a string");
        }
    }
    // escapes produce valid UTF-8; the raw bytes are checked here
    if ((high & k_highs) != 0 && !valid_utf8(reinterpret_cast<const unsigned char *>(out.data()), out.size()))
        return fail("a string is not UTF-8");
    return true;
}

// Checks the JSON grammar by hand, then picks the narrowest kind that holds the value: signed,
// then unsigned, then double.
bool JsonIn::number(JsonNumber &out)
{
    skip_blanks();
    const char *start = p_;
    bool neg = p_ < end_ && *p_ == '-';
    if (neg)
        p_++;
    if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9'))
        return fail("bad number");
    // the integer part, its value on the way while it surely fits
    const char *int_start = p_;
    unsigned long long v = 0;
    // A leading zero stands alone as the integer part. In 012 the number read is 0, and the 12 is
    // left for the caller's next read to refuse.
    if (*p_ == '0')
        p_++;
    else
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            v = v * 10 + unsigned(*p_++ - '0');
    // With many digits v has wrapped around by now, which is harmless: it is used only when there
    // are at most 18.
    size_t int_digits = size_t(p_ - int_start);
    auto digits = [&] {
        const char *d = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            p_++;
        return p_ - d;
    };
    bool integral = true;
    if (p_ < end_ && *p_ == '.')
    {
        // JSON wants at least one digit after the point, and also after an exponent mark, so "1."
        // and "1e" are refused.
        p_++;
        integral = false;
        if (digits() == 0)
            return fail("bad number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E'))
    {
        p_++;
        integral = false;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
            p_++;
        if (digits() == 0)
            return fail("bad number");
    }
    if (integral && int_digits <= 18)  // below 10^18: fits whichever way
    {
        out.kind = JsonNumber::signed_int;
        out.i = neg ? -(long long)v : (long long)v;
        out.u = v;
        out.d = double(out.i);
        return true;
    }
    if (integral)
    {
        if (neg)
        {
            // Reached with 19 digits or more. from_chars reports what does not fit:
            // -9223372036854775808 is still taken here, one less falls through to the double
            // below.
            auto r = std::from_chars(start, p_, out.i);
            if (r.ec == std::errc())
            {
                out.kind = JsonNumber::signed_int;
                out.u = (unsigned long long)out.i;
                out.d = double(out.i);
                return true;
            }
        }
        else
        {
            auto r = std::from_chars(start, p_, out.u);
            if (r.ec == std::errc())
            {
                // unsigned_int is kept for values that i cannot hold: 9223372036854775807 is
                // signed_int, 9223372036854775808 is unsigned_int.
                out.kind = out.u > (unsigned long long)LLONG_MAX ? JsonNumber::unsigned_int : JsonNumber::signed_int;
                out.i = (long long)out.u;
                out.d = double(out.u);
                return true;
            }
        }
    }
    // a fraction, an exponent or an integer beyond 64 bits
    char small[64];
    // strtod needs a terminating NUL, which the token inside the text does not have, so it is
    // copied: up to 63 characters on the stack, longer ones into a string.
    size_t n = size_t(p_ - start);
    std::string big;
    const char *tok = small;
    if (n < sizeof small)
    {
        memcpy(small, start, n);
        small[n] = '\0';
    }
    else
    {
        big.assign(start, n);
        tok = big.c_str();
    }
    out.kind = JsonNumber::floating;
    out.d = c_strtod(tok, nullptr);
    return true;
}

// Steps over one complete value, checking its syntax on the way, and gives its byte range from
// begin_, with to just past its last byte. The open containers are kept in a string instead of by
// recursion: for [1,{"a":2}] it goes "[", "[{", "[", empty, and the range is 0 to 11.
bool JsonIn::skip(size_t &from, size_t &to)
{
    skip_blanks();
    from = size_t(p_ - begin_);
    std::string open;  // '{' or '[' of each container not closed yet
    std::string scratch;
    JsonNumber num;
    for (;;)
    {
        // a value
        char c = peek();
        if (c == '{' || c == '[')
        {
            if (!enter(c))
                return false;
            // An empty container closes at once and is never pushed; it then counts as a finished
            // value.
            if (!eat(c == '{' ? '}' : ']'))
            {
                // Pushed before its first value is read. An object's first key and colon are taken
                // here, later ones after their comma, so the top of the loop always stands before
                // a value.
                open.push_back(c);
                if (c == '{' && (!string(scratch) || !expect(':')))
                    return false;
                continue;
            }
            leave();
        }
        else if (c == '"')
        {
            if (!string(scratch))
                return false;
        }
        else if (c == 't' || c == 'f' || c == 'n')
        {
            if (!(c == 't' ? literal("true", 4) : c == 'f' ? literal("false", 5) : literal("null", 4)))
                return false;
        }
        else if (is_number_start())
        {
            if (!number(num))
                return false;
        }
        else
            return fail("a value expected");
        // after a value: a comma and the next one, or the ends of containers
        for (;;)
        {
            if (open.empty())
            {
                // Taken before any blanks that follow are skipped, so they are not part of the
                // range.
                to = size_t(p_ - begin_);
                return true;
            }
            if (eat(','))
            {
                // A comma promises another member: {"a":1,} fails here for want of a key, and [1,]
                // at the top of the loop for want of a value.
                if (open.back() == '{' && (!string(scratch) || !expect(':')))
                    return false;
                break;
            }
            // Only the bracket of the innermost container will do, so [1} is refused. The closed
            // container is itself a finished value, so this loop runs again for the one around it.
            if (!expect(open.back() == '{' ? '}' : ']'))
                return false;
            leave();
            open.pop_back();
        }
    }
}

}  // namespace orv::atmi
