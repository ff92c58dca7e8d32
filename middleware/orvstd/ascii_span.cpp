// ascii_span.cpp - how much of a text is plain ASCII without a zero byte:
// the one vector scan that checks received text and the text the module
// converts.
#include <orvstd.h>

#include "cpu_features.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace {

#ifdef __x86_64__
// 128 bytes a step where the processor has the wider vectors: a large
// message is looked through as it arrives, on the way of its receive.
__attribute__((target("avx2"))) size_t wide_span(const char *p, size_t n)
{
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 128 <= n; i += 128)
    {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 64));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 96));
        __m256i high = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        __m256i low = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
        if (_mm256_movemask_epi8(high) | _mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)))
            break;
    }
    return i;
}
#endif

}  // namespace

extern "C" size_t orv_ascii_span(const char *p, size_t n)
{
    size_t i = 0;
#ifdef __x86_64__
    if (orv::cpu_has_avx2() && n >= 128)
        i = wide_span(p, n);
#endif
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
