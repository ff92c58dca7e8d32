// hex.hpp - hexadecimal digits, both ways: lowercase when written, either
// case when read.
#pragma once

#include <cstddef>

namespace orv {

inline constexpr char k_hex_digits[] = "0123456789abcdef";

// the value of one hex digit, -1 for any other character
inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// two digits for byte b at out[0..1]
inline void hex_byte(unsigned char b, char *out)
{
    out[0] = k_hex_digits[b >> 4];
    out[1] = k_hex_digits[b & 15];
}

// bytes[0..n) from the 2n digits at text; false on a character that is not a
// hex digit (bytes then partly written: the caller wipes what is secret)
inline bool hex_decode(const char *text, size_t n, unsigned char *bytes)
{
    for (size_t i = 0; i < n; i++)
    {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace orv
