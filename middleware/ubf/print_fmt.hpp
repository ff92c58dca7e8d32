// print_fmt.hpp - number and byte formatting shared by the text form of
// buffers and by expressions: numbers print in their shortest form that reads
// back to the same value, bytes outside printable ASCII print as \hh.
#pragma once

#include <orv/std/hex.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orv::ubf::fmt {

// Shortest text that reads back as the same value; "e" or "." is not forced.
inline size_t format_double(double d, char *buf, size_t size)
{
    auto r = std::to_chars(buf, buf + size, d);
    return static_cast<size_t>(r.ptr - buf);
}

inline size_t format_float(float f, char *buf, size_t size)
{
    auto r = std::to_chars(buf, buf + size, f);
    return static_cast<size_t>(r.ptr - buf);
}

inline bool is_plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// Append bytes with backslash and every byte outside 0x20..0x7e written as
// \hh (two lowercase hex digits), so that any byte value survives a text line.
inline void escape_bytes(std::string &out, const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (is_plain_byte(c))
        {
            out.push_back(static_cast<char>(c));
        }
        else if (c == '\\')
        {
            out += "\\\\";
        }
        else
        {
            char h[2];
            hex_byte(c, h);
            out.push_back('\\');
            out.append(h, 2);
        }
    }
}

// Reverse of escape_bytes. False (out unspecified, *bad = offset) on a
// backslash that is not followed by a backslash or two hex digits.
inline bool unescape_bytes(std::string_view in, std::string &out, size_t *bad)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++)
    {
        char c = in[i];
        if (c != '\\')
        {
            out.push_back(c);
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '\\')
        {
            out.push_back('\\');
            i++;
            continue;
        }
        int h = i + 2 < in.size() ? hex_value(in[i + 1]) : -1;
        int l = h >= 0 ? hex_value(in[i + 2]) : -1;
        if (l < 0)
        {
            *bad = i;
            return false;
        }
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
    }
    return true;
}

// Whole-text number parsing, independent of the locale: optional blanks
// around, optional sign. Integers that fit a long come back as such.
enum class NumKind
{
    None,
    Long,
    Double
};

inline NumKind parse_number(const char *p, size_t n, int64_t &l, double &d)
{
    while (n && (*p == ' ' || *p == '\t'))
        p++, n--;
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    if (n && *p == '+' && n > 1 && p[1] != '-')
        p++, n--;
    if (!n)
        return NumKind::None;
    auto r = std::from_chars(p, p + n, l);
    if (r.ec == std::errc() && r.ptr == p + n)
        return NumKind::Long;
    auto r2 = std::from_chars(p, p + n, d);
    if (r2.ec == std::errc() && r2.ptr == p + n)
        return NumKind::Double;
    return NumKind::None;
}

}  // namespace orv::ubf::fmt
