// base64.cpp - Base64 encoder and strict decoder.
#include <orv/std/base64.hpp>

#include <cstdint>

namespace orv {
namespace {

// Converts bytes to padded Base64 text and back. Both directions pack three bytes, or four 6-bit
// characters, into one 24-bit value; the encoder indexes this alphabet, the decoder a reverse
// table built from it at compile time. The decoder accepts only what the encoder can produce, so
// each byte string has exactly one accepted text.
const char k_alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// the value of each character of the alphabet, 64 for every other byte
struct DecodeTable
{
    unsigned char v[256];
    constexpr DecodeTable() : v()
    {
        // 64 can mark a bad byte because real values stop at 63 and never have that bit set; '='
        // is marked too.
        for (int c = 0; c < 256; c++)
            v[c] = 64;
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(k_alpha[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable k_decode;

}  // namespace

std::string base64_encode(const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    std::string out((n + 2) / 3 * 4, '\0');
    char *o = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4)
    {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        o[0] = k_alpha[(v >> 18) & 63];
        o[1] = k_alpha[(v >> 12) & 63];
        o[2] = k_alpha[(v >> 6) & 63];
        o[3] = k_alpha[v & 63];
    }
    if (n - i == 1)
    {
        uint32_t v = uint32_t(p[i]) << 16;
        o[0] = k_alpha[(v >> 18) & 63];
        o[1] = k_alpha[(v >> 12) & 63];
        o[2] = o[3] = '=';
    }
    else if (n - i == 2)
    {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        o[0] = k_alpha[(v >> 18) & 63];
        o[1] = k_alpha[(v >> 12) & 63];
        o[2] = k_alpha[(v >> 6) & 63];
        o[3] = '=';
    }
    return out;
}

bool base64_decode(std::string_view text, std::string &out)
{
    out.clear();
    size_t n = text.size();
    if (n % 4 != 0)
        return false;
    const auto *t = reinterpret_cast<const unsigned char *>(text.data());
    // the last group may end in padding
    int pad = 0;
    // n is a multiple of 4 here, so n > 0 means at least 4 and t[n - 2] exists.
    if (n > 0 && t[n - 1] == '=')
        pad = t[n - 2] == '=' ? 2 : 1;
    out.resize(n / 4 * 3);
    char *o = out.data();
    for (size_t i = 0; i < n; i += 4, o += 3)
    {
        unsigned d0 = k_decode.v[t[i]], d1 = k_decode.v[t[i + 1]];
        unsigned d2 = k_decode.v[t[i + 2]], d3 = k_decode.v[t[i + 3]];
        if (i + 4 == n && pad > 0)
        {
            // Only padding counted at the very end becomes zero; an '=' anywhere else keeps its 64
            // and fails the test below.
            d3 = 0;  // '='
            if (pad == 2)
                d2 = 0;
        }
        if ((d0 | d1 | d2 | d3) & 64)
        {
            out.clear();
            return false;
        }
        // "QQ==" gives 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose leftover bits are
        // refused below.
        uint32_t v = (d0 << 18) | (d1 << 12) | (d2 << 6) | d3;
        o[0] = char((v >> 16) & 0xff);
        o[1] = char((v >> 8) & 0xff);
        o[2] = char(v & 0xff);
        // canonical form only: the bits below the last byte must be zero
        if ((pad == 1 && i + 4 == n && (v & 0xff)) || (pad == 2 && i + 4 == n && (v & 0xffff)))
        {
            out.clear();
            return false;
        }
    }
    out.resize(out.size() - size_t(pad));
    return true;
}

}  // namespace orv
