// ascii_span.cpp - how much of a text is plain ASCII without a zero byte:
// the one vector scan that checks received text and the text the module
// converts.
#include <orvstd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

extern "C" size_t orv_ascii_span(const char *p, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    // 64 bytes a step; the step that holds a stop is looked at byte by byte
    const __m128i zero = _mm_setzero_si128();
    for (; i + 64 <= n; i += 64)
    {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 48));
        __m128i high = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
        __m128i low = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
        if (_mm_movemask_epi8(high) | _mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)))
            break;
    }
#endif
    for (; i < n; i++)
        if (p[i] == 0 || static_cast<unsigned char>(p[i]) >= 0x80)
            break;
    return i;
}
