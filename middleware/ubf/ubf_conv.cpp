// ubf_conv.cpp - conversions between user types and field types: numbers to
// text with %ld/%lf formatting, text to numbers by parsing (the whole text
// must be a number), char as one byte, carray as raw bytes. Numbers that do
// not fit the target type are refused rather than wrapped.
#include "ubf_priv.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orv::ubf {
namespace {

// A numeric source value, kept as integer when it is one.
struct Num
{
    // Selects the valid member: i counts only when this is true, while d is filled in both cases.
    // Integers stay in i because a double cannot hold every long; 9007199254740993, for one, would
    // come back as 9007199254740992.
    bool is_int;
    long i;
    double d;
};

bool is_text(int t) { return t == BFLD_STRING || t == BFLD_CARRAY; }

// text (not terminated, n bytes) to a number; surrounding blanks allowed
int parse_num(const char *s, size_t n, Num &v)
{
    // Holds a terminated copy for strtol and strtod, since the source may be a carray without a
    // zero. At most 127 bytes are left for the number after the blanks are cut.
    char tmp[128];
    while (n && isspace((unsigned char)*s))
        s++, n--;
    while (n && isspace((unsigned char)s[n - 1]))
        n--;
    // A zero byte inside the text must be refused here: the parsers below would stop at it and
    // take "12\0x" for a complete 12.
    if (n == 0 || n >= sizeof(tmp) || memchr(s, 0, n))
    {
        UBF_ERR(BTYPERR, LEV_BAD, "text [%.*s] is not a number", (int)(n < 64 ? n : 64), s);
        return -1;
    }
    memcpy(tmp, s, n);
    tmp[n] = '\0';
    char *end;
    errno = 0;
    long i = strtol(tmp, &end, 10);
    // An integer counts only when the whole text was used and fits a long. "1.5" stops at the
    // point and 9223372036854775808 sets ERANGE, so both go on to strtod.
    if (*end == '\0' && errno == 0)
    {
        v = Num{true, i, (double)i};
        return 0;
    }
    errno = 0;
    double d = strtod(tmp, &end);
    // ERANGE alone is no refusal, because strtod may also set it for results too small to
    // represent. 1e999 overflows to infinity and is refused, while 1e-400 is accepted.
    if (*end != '\0' || (errno == ERANGE && std::isinf(d)))
    {
        UBF_ERR(BTYPERR, LEV_BAD, "text [%s] is not a number", tmp);
        return -1;
    }
    v = Num{false, 0, d};
    return 0;
}

// The fixed types are copied out with memcpy, so src needs no alignment. srclen matters for carray
// only; a string is measured up to its zero.
int source_num(int from, const char *src, size_t srclen, Num &v)
{
    switch (from)
    {
    case BFLD_SHORT: {
        short x;
        memcpy(&x, src, sizeof x);
        v = Num{true, x, (double)x};
        return 0;
    }
    case BFLD_LONG: {
        long x;
        memcpy(&x, src, sizeof x);
        v = Num{true, x, (double)x};
        return 0;
    }
    case BFLD_CHAR: {
        // Read as unsigned, so byte 0xff becomes 255 and never -1. The number is the byte's code:
        // the char '5' gives 53, whereas the string "5" gives 5.
        unsigned char x = (unsigned char)*src;
        v = Num{true, x, (double)x};
        return 0;
    }
    case BFLD_FLOAT: {
        float x;
        memcpy(&x, src, sizeof x);
        v = Num{false, 0, x};
        return 0;
    }
    case BFLD_DOUBLE: {
        double x;
        memcpy(&x, src, sizeof x);
        v = Num{false, 0, x};
        return 0;
    }
    case BFLD_STRING: return parse_num(src, strlen(src), v);
    case BFLD_CARRAY: return parse_num(src, srclen, v);
    }
    UBF_ERR(BTYPERR, LEV_BAD, "type %d does not convert to a number", from);
    return -1;
}

// an integer in [lo, hi], from an integer or a finite double (truncated)
int to_int(const Num &v, long lo, long hi, int to, long &out)
{
    // (double)LONG_MAX rounds up to 2^63, which no long can hold, hence the strict < at the top;
    // LONG_MIN is exact. The test has to precede the cast, which is undefined for NaN, infinities
    // and values out of range.
    if (v.is_int)
        out = v.i;
    else if (std::isfinite(v.d) && v.d >= (double)LONG_MIN && v.d < (double)LONG_MAX)
        out = (long)v.d;
    else
        goto range;
    // Checked after truncation toward zero, so 32767.9 fits a short as 32767, but 32768.0 is
    // refused.
    if (out >= lo && out <= hi)
        return 0;
range:
    if (v.is_int)
        UBF_ERR(BEINVAL, LEV_BAD, "value %ld does not fit a %s", v.i, type_name(to));
    else
        UBF_ERR(BEINVAL, LEV_BAD, "value %g does not fit a %s", v.d, type_name(to));
    return -1;
}

// the text of a stored number of type T, printed as P with `fmt`
template <class T, class P>
void print_stored(Conv &out, const char *src, const char *fmt)
{
    T x;
    memcpy(&x, src, sizeof x);
    // The longest result, the most negative double under %f, takes 317 characters and a zero,
    // which the 352 bytes of text hold. snprintf's result therefore is the true length, without
    // the zero.
    out.len = snprintf(out.text, sizeof out.text, fmt, static_cast<P>(x));
    out.ptr = out.text;
}

}  // namespace

// The result may point into src or into out.text, so both must outlive its use, and a plain copy
// of a Conv would still point into the first one.
int convert(int from, const char *src, size_t srclen, int to, Conv &out)
{
    if (!storable_type(from) || !storable_type(to))
    {
        UBF_ERR(BTYPERR, LEV_BAD, "bad type %d for a conversion to %d", from, to);
        return -1;
    }
    // These types pass only to themselves, by reference and without a look at the bytes. Handling
    // them first leaves only numbers, char and text for the code below.
    if (from == BFLD_PTR || from == BFLD_UBF || from == BFLD_VIEW || to == BFLD_PTR || to == BFLD_UBF ||
        to == BFLD_VIEW)
    {
        if (from != to)
        {
            UBF_ERR(BTYPERR, LEV_BAD, "%s does not convert to %s", type_name(from), type_name(to));
            return -1;
        }
        out.ptr = src;
        out.len = srclen;
        return 0;
    }
    // text and char targets
    if (is_text(to))
    {
        switch (from)
        {
        case BFLD_STRING:
            out.ptr = src;
            out.len = strlen(src);
            break;
        case BFLD_CARRAY:
            out.ptr = src;
            // a string value ends at its first zero byte
            out.len = to == BFLD_STRING ? strnlen(src, srclen) : srclen;
            break;
        case BFLD_CHAR:
            out.text[0] = *src;
            out.ptr = out.text;
            // A zero char becomes an empty string, since a string ends at its first zero, but
            // stays a one-byte carray.
            out.len = (to == BFLD_STRING && *src == '\0') ? 0 : 1;
            break;
        case BFLD_SHORT: print_stored<short, int>(out, src, "%d"); break;
        case BFLD_LONG: print_stored<long, long>(out, src, "%ld"); break;
        case BFLD_FLOAT: print_stored<float, double>(out, src, "%f"); break;
        case BFLD_DOUBLE: print_stored<double, double>(out, src, "%lf"); break;
        }
        return 0;
    }
    // Text gives its first byte and is not parsed: "65" becomes '6', not 'A'. This must come
    // before source_num, which would refuse text such as "abc".
    if (to == BFLD_CHAR && is_text(from))
    {
        // An empty string still has its zero to read; an empty carray may have no byte at all, so
        // srclen is tested first.
        out.num.c = (from == BFLD_STRING || srclen) ? *src : '\0';
        return 0;
    }
    Num v;
    if (source_num(from, src, srclen, v) != 0)
        return -1;
    long i;
    switch (to)
    {
    case BFLD_SHORT:
        if (to_int(v, SHRT_MIN, SHRT_MAX, to, i) != 0)
            return -1;
        out.num.s = (short)i;
        return 0;
    case BFLD_LONG:
        if (to_int(v, LONG_MIN, LONG_MAX, to, i) != 0)
            return -1;
        out.num.l = i;
        return 0;
    case BFLD_CHAR:
        // The range spans signed and unsigned char, so both -1 and 255 are accepted and store the
        // same byte.
        if (to_int(v, SCHAR_MIN, UCHAR_MAX, to, i) != 0)
            return -1;
        out.num.c = (char)i;
        return 0;
    case BFLD_FLOAT: {
        double d = v.is_int ? (double)v.i : v.d;
        // Only finite values are held to the float limit; infinities and NaN pass through to the
        // cast.
        if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38)
        {
            UBF_ERR(BEINVAL, LEV_BAD, "value %g does not fit a float", d);
            return -1;
        }
        out.num.f = (float)d;
        return 0;
    }
    case BFLD_DOUBLE: out.num.d = v.is_int ? (double)v.i : v.d; return 0;
    }
    UBF_ERR(BTYPERR, LEV_BAD, "no conversion from %s to %s", type_name(from), type_name(to));
    return -1;
}

int deliver(int from, const char *data, size_t dlen, int to, char *buf, BFLDLEN *len)
{
    Conv c;
    const char *src;
    size_t n;
    bool add_nul = false;
    // Equal types are copied as stored, with no conversion. Strings take the long way so that they
    // are cut at their first zero and terminated anew.
    if (from == to && from != BFLD_STRING)
    {
        src = data;
        n = dlen;
    }
    else
    {
        if (convert(from, data, dlen, to, c) != 0)
            return -1;
        if (is_text(to) || to == BFLD_PTR || to == BFLD_UBF || to == BFLD_VIEW)
        {
            src = c.ptr;
            n = c.len;
            add_nul = to == BFLD_STRING;
        }
        else
        {
            // All members of the union start at its first byte, so raw with the size of the target
            // type covers whichever one convert set.
            src = c.num.raw;
            n = fixed_size(to);
        }
    }
    size_t need = n + (add_nul ? 1 : 0);
    // The sign is tested before the cast, which would turn a negative capacity into a huge one. On
    // refusal *len and buf keep their contents.
    if (len && (*len < 0 || (size_t)*len < need))
    {
        UBF_ERR(BNOSPACE, LEV_NORMAL, "value of %zu bytes does not fit the %d bytes given", need, *len);
        return -1;
    }
    if (!buf)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "output buffer is null");
        return -1;
    }
    // memmove allows buf to overlap the stored value.
    memmove(buf, src, n);
    if (add_nul)
        buf[n] = '\0';
    // The length reported includes the terminator: "abc" gives 4.
    if (len)
        *len = (BFLDLEN)need;
    return 0;
}

}  // namespace orv::ubf
