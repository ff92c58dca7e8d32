// base64.cpp - Base64 encoder and strict decoder.
#include <orv/std/base64.hpp>

#include <cstdint>

namespace orv {
namespace {

const char k_alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3)
    {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += k_alpha[(v >> 18) & 63];
        out += k_alpha[(v >> 12) & 63];
        out += k_alpha[(v >> 6) & 63];
        out += k_alpha[v & 63];
    }
    if (n - i == 1)
    {
        uint32_t v = uint32_t(p[i]) << 16;
        out += k_alpha[(v >> 18) & 63];
        out += k_alpha[(v >> 12) & 63];
        out += "==";
    }
    else if (n - i == 2)
    {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += k_alpha[(v >> 18) & 63];
        out += k_alpha[(v >> 12) & 63];
        out += k_alpha[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool base64_decode(std::string_view text, std::string &out)
{
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4)
    {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; k++)
        {
            int d;
            if (k >= 4 - pad)
            {
                d = 0;
            }
            else
            {
                d = value_of(static_cast<unsigned char>(text[i + k]));
                if (d < 0)
                    return false;
            }
            v = (v << 6) | uint32_t(d);
        }
        out += char((v >> 16) & 0xff);
        if (pad < 2)
            out += char((v >> 8) & 0xff);
        if (pad < 1)
            out += char(v & 0xff);
        // canonical form only: the bits below the last byte must be zero
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff)))
            return false;
    }
    return true;
}

}  // namespace orv
