// big_blocks.cpp - the cache of freed message-sized blocks (see
// big_blocks.hpp): a handful of slots, best fit on take, the idlest or
// largest evicted on give, and anything idle for IDLE_MS freed on the way;
// the largest blocks are mappings of its own, backed by huge pages.
#include <orv/std/big_blocks.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unordered_map>

namespace orv {

namespace {

constexpr int SLOTS = 6;
constexpr size_t TOTAL_MAX = 160u << 20;  // what the cache may hold at once
constexpr int64_t IDLE_MS = 2000;         // a block not taken again by then goes
// A cached block serves a request of at least this share of its size, so a
// small message does not pin a huge block.
constexpr size_t FIT_DIVISOR = 2;

struct Slot
{
    void *p = nullptr;
    size_t cap = 0;
    int64_t since = 0;
    uint64_t order = 0;  // when it was given back, unlike `since` never tied
};

std::mutex M_mu;
Slot M_slots[SLOTS];
size_t M_total = 0;
uint64_t M_given = 0;  // blocks given back so far

int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// glibc maps each allocation above its mmap threshold afresh and unmaps it
// when freed, and by its own rule raises that threshold to no more than 32
// MiB: above that, every message-sized object (a Python str of the payload
// too, which we do not allocate) costs a page fault per page, per message.
// The first such message extends glibc's rule to the largest message: the
// heap serves blocks up to HEAP_BLOCK_MAX, and its top is given back above
// twice that (glibc pairs the two the same way). Not when the user tuned
// malloc.
constexpr size_t GLIBC_DYNAMIC_MAX = 32u << 20;
constexpr size_t HEAP_BLOCK_MAX = 80u << 20;  // above the largest message (64 MiB) and its headers

std::atomic<bool> M_in_heap{false};  // keep_large_in_heap changed malloc's rule

void keep_large_in_heap(size_t size)
{
    static std::once_flag once;
    if (size < GLIBC_DYNAMIC_MAX)
        return;
    std::call_once(once, [] {
        const char *tun = getenv("GLIBC_TUNABLES");
        if (getenv("MALLOC_MMAP_THRESHOLD_") || getenv("MALLOC_TRIM_THRESHOLD_") ||
            (tun && strstr(tun, "glibc.malloc.")))
            return;
        mallopt(M_MMAP_THRESHOLD, int(HEAP_BLOCK_MAX));
        mallopt(M_TRIM_THRESHOLD, int(2 * HEAP_BLOCK_MAX));
        M_in_heap = true;
    });
}

// Blocks of MAPPED_MIN and more are mappings of the cache's own, aligned to
// and backed by huge pages where the kernel has them: the copies into and
// out of a large message then miss the TLB once per 2 MiB, not per 4 KiB.
// Untouched pages of a mapping take no memory, so a block may be reserved
// whole and filled as a message arrives.
constexpr size_t HUGE_PAGE = 2u << 20;

std::mutex M_map_mu;  // guards mapped(); never taken with M_mu held, but at fork

// address -> length of each live mapping; made on first use (a block may be
// asked for while other files are still being set up) and never destroyed
// (blocks may be freed while the process exits)
std::unordered_map<uintptr_t, size_t> &mapped()
{
    static auto *m = new std::unordered_map<uintptr_t, size_t>;
    return *m;
}

void *map_block(size_t size, size_t *cap)
{
    const size_t len = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void *base = mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    const uintptr_t b = uintptr_t(base), a = (b + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    if (a > b)
        munmap(base, a - b);
    if (b + len + HUGE_PAGE > a + len)
        munmap(reinterpret_cast<void *>(a + len), b + len + HUGE_PAGE - (a + len));
    // refused (no transparent huge pages here): small pages, only speed is lost
    madvise(reinterpret_cast<void *>(a), len, MADV_HUGEPAGE);
    {
        std::lock_guard<std::mutex> lk(M_map_mu);
        mapped().emplace(a, len);
    }
    if (cap)
        *cap = len;
    return reinterpret_cast<void *>(a);
}

// Whether p may be one of our mappings: they start on a huge page, which
// almost no malloc'ed block does, so the frees of a call take no lock.
bool maybe_mapped(void *p) { return (uintptr_t(p) & (HUGE_PAGE - 1)) == 0; }

// The length of p when it is one of our mappings, else 0.
size_t mapped_len(void *p)
{
    if (!maybe_mapped(p))
        return 0;
    std::lock_guard<std::mutex> lk(M_map_mu);
    auto it = mapped().find(uintptr_t(p));
    return it == mapped().end() ? 0 : it->second;
}

// Give a block back to the system: unmapped when ours, else freed. Returns
// whether it was a malloc'ed block of at least `large` bytes.
bool release(void *p, size_t large)
{
    size_t len = 0;
    if (maybe_mapped(p))
    {
        std::lock_guard<std::mutex> lk(M_map_mu);
        auto it = mapped().find(uintptr_t(p));
        if (it != mapped().end())
        {
            len = it->second;
            mapped().erase(it);
        }
    }
    if (len)
    {
        munmap(p, len);
        return false;
    }
    bool big = malloc_usable_size(p) >= large;
    free(p);
    return big;
}

// Under M_mu: empty the slots idle too long; their blocks go to `out`.
int expire(int64_t now, void **out)
{
    int n = 0;
    for (Slot &s : M_slots)
        if (s.p && now - s.since > IDLE_MS)
        {
            out[n++] = s.p;
            M_total -= s.cap;
            s = Slot();
        }
    return n;
}

// Free v[0..n); the first `idle` of them were not used for IDLE_MS. Once
// large blocks live in the heap, an idle one gone gives the heap's free
// memory back too, as unmapping it did before: memory goes down after a peak.
void free_all(void **v, int n, int idle)
{
    bool large = false;
    for (int i = 0; i < n; i++)
        large = release(v[i], i < idle ? GLIBC_DYNAMIC_MAX : SIZE_MAX) || large;
    if (large && M_in_heap)
        malloc_trim(0);
}

void lock_cache()
{
    M_mu.lock();
    M_map_mu.lock();
}
void unlock_cache()
{
    M_map_mu.unlock();
    M_mu.unlock();
}
struct AtforkInstaller
{
    AtforkInstaller() { pthread_atfork(lock_cache, unlock_cache, unlock_cache); }
} M_atfork;

}  // namespace

void *big_take_cached(size_t size, size_t *cap)
{
    if (size < BIG_BLOCK_MIN)
        return nullptr;
    keep_large_in_heap(size);
    void *stale[SLOTS];
    int nstale;
    void *got = nullptr;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        nstale = expire(mono_ms(), stale);
        Slot *best = nullptr;
        for (Slot &s : M_slots)
            if (s.p && s.cap >= size && s.cap / FIT_DIVISOR <= size && (!best || s.cap < best->cap))
                best = &s;
        if (best)
        {
            got = best->p;
            if (cap)
                *cap = best->cap;
            M_total -= best->cap;
            *best = Slot();
        }
    }
    free_all(stale, nstale, nstale);
    return got;
}

void *big_alloc(size_t size, size_t *cap)
{
    if (void *p = big_take_cached(size, cap))
        return p;
    if (size >= MAPPED_MIN)
        if (void *p = map_block(size, cap))
            return p;
    void *p = malloc(size ? size : 1);
    if (p && cap)
        *cap = malloc_usable_size(p);
    return p;
}

void big_free(void *p)
{
    if (!p)
        return;
    size_t cap = big_capacity(p);
    if (cap < BIG_BLOCK_MIN || cap > TOTAL_MAX)
    {
        release(p, SIZE_MAX);
        return;
    }
    void *drop[SLOTS];
    int n, nidle;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        int64_t now = mono_ms();
        n = nidle = expire(now, drop);
        // Make room: the oldest first, until the new block fits the total.
        for (;;)
        {
            Slot *empty = nullptr, *oldest = nullptr;
            for (Slot &s : M_slots)
            {
                if (!s.p)
                    empty = empty ? empty : &s;
                else if (!oldest || s.order < oldest->order)
                    oldest = &s;
            }
            if (empty && M_total + cap <= TOTAL_MAX)
            {
                *empty = Slot{p, cap, now, ++M_given};
                M_total += cap;
                p = nullptr;
                break;
            }
            if (!oldest)
                break;
            drop[n++] = oldest->p;
            M_total -= oldest->cap;
            *oldest = Slot();
        }
    }
    free_all(drop, n, nidle);
    if (p)
        release(p, SIZE_MAX);
}

size_t big_capacity(void *p)
{
    if (!p)
        return 0;
    size_t len = mapped_len(p);
    return len ? len : malloc_usable_size(p);
}

void *big_realloc(void *p, size_t keep, size_t size)
{
    if (p && big_capacity(p) >= size)
        return p;
    void *n = big_alloc(size);
    if (!n)
        return nullptr;
    if (p)
    {
        memcpy(n, p, keep < size ? keep : size);
        big_free(p);
    }
    return n;
}

}  // namespace orv
