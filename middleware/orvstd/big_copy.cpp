// big_copy.cpp - the copies of a message's bytes between its typed buffer
// and the objects a caller hands over or gets (a Python str or bytes):
// back to front a piece at a time, with the vector loop of our own, and a
// large copy shared among a few short-lived threads.
#include <orvstd.h>

#include "cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <system_error>
#include <thread>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace {

// What one copy pass moves at a time: small enough to stay in the cache
// between the look for a zero and the stores.
constexpr size_t PIECE = 16u << 10;
// A copy this large goes to memory, not the cache, on both sides; one core
// cannot keep up with the memory there, a few can, and it streams (see
// copy_piece_avx2).
constexpr size_t SHARED_MIN = 8u << 20;
constexpr size_t PART_MIN = 4u << 20;
constexpr unsigned PARTS_MAX = 4;

// The library's memcpy moves a piece of this size with a string instruction
// that some processors run many times slower when the target sits a few
// bytes after the source in its page; vector loads and stores do not care.
// With `stream` the stores bypass the cache: the target of a copy of many
// MiB would not stay there anyway, such stores need not read it first, and
// the source (which a send reads next) stays.
#ifdef __x86_64__
template <bool stream>
__attribute__((target("avx2"))) bool copy_piece_avx2(char *d, const char *s, size_t n, bool zeros)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i low = _mm256_set1_epi8(-1);
    size_t i = 0;
    if (stream)
    {
        // streaming stores want an aligned target
        i = std::min(n, size_t(-uintptr_t(d) & 31));
        memcpy(d, s, i);
        if (zeros && memchr(s, 0, i))
            low = zero;
    }
    for (; i + 128 <= n; i += 128)
    {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 64));
        __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 96));
        __m256i *t = reinterpret_cast<__m256i *>(d + i);
        if (stream)
        {
            _mm256_stream_si256(t, a);
            _mm256_stream_si256(t + 1, b);
            _mm256_stream_si256(t + 2, c);
            _mm256_stream_si256(t + 3, e);
        }
        else
        {
            _mm256_storeu_si256(t, a);
            _mm256_storeu_si256(t + 1, b);
            _mm256_storeu_si256(t + 2, c);
            _mm256_storeu_si256(t + 3, e);
        }
        if (zeros)
            low = _mm256_min_epu8(low, _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, e)));
    }
    if (stream)
        _mm_sfence();  // before anyone else (a helper's caller) reads the target
    memcpy(d + i, s + i, n - i);
    if (!zeros)
        return false;
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)) != 0 || memchr(s + i, 0, n - i) != nullptr;
}
#endif

// Copy d[0..n) from s; with `zeros`, whether s[0..n) may hold a zero byte
// (true means look closer).
bool copy_piece(char *d, const char *s, size_t n, bool zeros, bool stream)
{
#ifdef __x86_64__
    if (orv::cpu_has_avx2())
        return stream ? copy_piece_avx2<true>(d, s, n, zeros) : copy_piece_avx2<false>(d, s, n, zeros);
#endif
    memcpy(d, s, n);
    return zeros && memchr(s, 0, n) != nullptr;
}

// Copy [0..n) from the end backwards: what the copy reads last, the start,
// is what the next pass over either side (a send from it, the reader of the
// text) reads first, while it is still in the cache. Returns the offset of
// the first zero byte of s when `zeros`, else n.
size_t copy_back(char *d, const char *s, size_t n, bool zeros, bool stream = false)
{
    size_t first = n;
    for (size_t at = n; at > 0;)
    {
        size_t m = std::min(PIECE, at);
        at -= m;
        if (copy_piece(d + at, s + at, m, zeros, stream))
            first = at + size_t(static_cast<const char *>(memchr(s + at, 0, m)) - (s + at));
    }
    return first;
}

// One copy shared out: each part goes to whoever asks first, the caller
// too, so that a helper the scheduler starts late (a busy machine) costs the
// caller nothing; such a helper finds no part left and ends.
struct Shared
{
    char *d;
    const char *s;
    size_t n, per;
    unsigned parts;
    bool zeros;
    std::atomic<unsigned> next{0}, done{0};
    size_t firsts[PARTS_MAX];  // of each part, from its own start

    size_t from(unsigned i) const { return i * per; }
    size_t len(unsigned i) const { return i + 1 == parts ? n - i * per : per; }

    // Copy parts while there are any: the last first, so that the start,
    // taken last and most often by the caller, ends in its cache (see
    // copy_back).
    void work()
    {
        for (unsigned k; (k = next.fetch_add(1)) < parts;)
        {
            unsigned i = parts - 1 - k;
            firsts[i] = copy_back(d + from(i), s + from(i), len(i), zeros, true);
            if (done.fetch_add(1) + 1 == parts)
                done.notify_all();
        }
    }
};

// A helper thread that takes no signal: they stay with the threads that
// wait for them (a Ctrl-C must interrupt the caller's wait, not a copy).
void start_quiet(const std::shared_ptr<Shared> &job)
{
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    try
    {
        std::thread([job] { job->work(); }).detach();
    }
    catch (const std::system_error &)
    {
        // no thread to be had: its part falls to the others
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

size_t copy(char *d, const char *s, size_t n, bool zeros)
{
    unsigned parts = n < SHARED_MIN ? 1 : unsigned(std::min<size_t>(PARTS_MAX, n / PART_MIN));
    if (parts <= 1)
        return copy_back(d, s, n, zeros);
    auto job = std::make_shared<Shared>();
    job->d = d;
    job->s = s;
    job->n = n;
    job->per = (n / parts) & ~size_t(63);
    job->parts = parts;
    job->zeros = zeros;
    for (unsigned i = 1; i < parts; i++)
        start_quiet(job);
    job->work();
    // only parts a helper has begun remain: wait for them
    for (unsigned v; (v = job->done.load()) != parts;)
        job->done.wait(v);
    size_t first = n;
    for (unsigned i = parts; i-- > 0;)
        if (job->firsts[i] < job->len(i))
            first = job->from(i) + job->firsts[i];
    return first;
}

}  // namespace

extern "C" void orv_big_copy(void *dst, const void *src, size_t n)
{
    copy(static_cast<char *>(dst), static_cast<const char *>(src), n, false);
}

extern "C" size_t orv_big_copy_text(char *dst, const char *src, size_t n) { return copy(dst, src, n, true); }
