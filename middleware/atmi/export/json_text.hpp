// json_text.hpp - the JSON text of the export form, written and read
// straight from and into buffers, with no tree in between.
//
// JsonOut writes compact JSON: no blanks, keys in the order written,
// strings escaped as JSON requires (UTF-8 kept as it is, other control
// characters as \u00xx), floating-point numbers in their shortest form that
// reads back to the same value ("1.5", "1e+20", "100.0").
//
// JsonIn reads RFC 8259 JSON strictly, one value at a time, as the importer
// asks for it: a leading UTF-8 byte order mark and blanks are skipped;
// strings must be valid UTF-8 without raw control characters, escapes and
// surrogate pairs are checked; numbers follow the JSON grammar. Every
// refusal sets TPEINVAL with what was wrong and where (import_refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace orv::atmi {

bool valid_utf8(const unsigned char *s, size_t n);

class JsonOut
{
public:
    JsonOut() = default;
    JsonOut(const JsonOut &) = delete;
    JsonOut &operator=(const JsonOut &) = delete;
    ~JsonOut() { free(buf_); }

    // The text so far (NUL-terminated).
    const char *c_str()
    {
        *room(1) = '\0';
        len_--;
        return buf_;
    }
    size_t size() const { return len_; }
    // Empty again; the memory stays unless it grew past `keep` bytes.
    void reset(size_t keep = SIZE_MAX);

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // "k": (a comma first when a value precedes it)
    void key(std::string_view k);
    // A string known to be valid UTF-8.
    void string(std::string_view s);
    // A string that may not be UTF-8: false (nothing written) when it is not.
    bool checked_string(std::string_view s);
    // A string with nothing to escape (Base64 text), copied as it is.
    void plain_string(std::string_view s)
    {
        comma();
        char *at = room(s.size() + 2);
        at[0] = '"';
        memcpy(at + 1, s.data(), s.size());
        at[s.size() + 1] = '"';
        need_comma_ = true;
    }
    void integer(long long v);
    void unsigned_integer(unsigned long long v);
    // A finite double.
    void number(double d);
    void null();

private:
    // n more bytes at the end, to be written
    char *room(size_t n)
    {
        if (cap_ - len_ < n)
            grow(n);
        char *at = buf_ + len_;
        len_ += n;
        return at;
    }
    void grow(size_t n);
    void put(char c) { *room(1) = c; }
    void put(const char *s, size_t n)
    {
        if (n)
            memcpy(room(n), s, n);
    }
    void comma()
    {
        if (need_comma_)
            put(',');
    }
    void open(char c)
    {
        comma();
        put(c);
        need_comma_ = false;
    }
    void close(char c)
    {
        put(c);
        need_comma_ = true;
    }
    void escaped(std::string_view s);

    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool need_comma_ = false;
};

// A number as read: integer tokens as a value when they fit 64 bits (signed,
// or unsigned for big positive ones), everything as a double.
struct JsonNumber
{
    enum Kind
    {
        signed_int,
        unsigned_int,  // a positive integer above the signed range
        floating,      // a fraction, an exponent, or an integer beyond 64 bits
    } kind = signed_int;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
};

class JsonIn
{
public:
    JsonIn(const char *text, size_t n, int depth = 0) : p_(text), begin_(text), end_(text + n), depth_(depth) {}

    // The next significant character, 0 at the end of the text.
    char peek()
    {
        skip_blanks();
        return p_ < end_ ? *p_ : '\0';
    }
    // Takes `c` when it comes next.
    bool eat(char c)
    {
        if (peek() != c)
            return false;
        p_++;
        return true;
    }
    // Takes `c`, or refuses the text.
    bool expect(char c);
    // `{` or `[`, counting the nesting (refused past the limit); leave()
    // when its end was taken.
    bool enter(char c);
    void leave() { depth_--; }

    bool string(std::string &out);
    bool number(JsonNumber &out);
    bool is_number_start()
    {
        char c = peek();
        return c == '-' || (c >= '0' && c <= '9');
    }
    // Takes the literal `null` when it comes next.
    bool null();
    // Reads over one value of any kind (checked all the same), giving where
    // it starts and ends; read it later with sub().
    bool skip(size_t &from, size_t &to);
    JsonIn sub(size_t from, size_t to) const { return JsonIn(begin_ + from, to - from, depth_); }
    // Only blanks are left.
    bool at_end();
    // Refuses the text: "the text is not JSON: <what> at byte N"; false.
    bool fail(const char *what);

    // The first bytes of a UTF-8 byte order mark are not text.
    void skip_bom();

private:
    void skip_blanks()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            p_++;
    }
    bool literal(const char *word, size_t n);
    bool hex4(unsigned &out);

    const char *p_;
    const char *begin_;
    const char *end_;
    int depth_;
};

}  // namespace orv::atmi
