// buffer_blocks.cpp - the memory of typed buffers. A call allocates and frees
// buffers of the common small size (a UBF buffer's minimum) over and over;
// malloc serves that size from its shared bins, not its per-thread cache,
// so each thread keeps a few such blocks of its own. Every other size goes
// to the block cache.

#include "buffers/buffer_int.hpp"

#include <orv/std/big_blocks.hpp>

#include <cstdlib>
#include <cstring>

namespace orv::atmi {

namespace {

// Data sizes in (k_small_min, k_small_size] get a block of k_small_size: at
// most twice what they need.
constexpr size_t k_small_size = size_t(k_ubf_min_size);
constexpr size_t k_small_min = k_small_size / 2;
constexpr size_t k_small_bytes = sizeof(BufHdr) + k_small_size;
constexpr int k_kept = 4;

// Trivially destructible, so that buffers freed by other thread-exit
// destructors still find it; `closed` once the thread's flush ran.
struct Kept
{
    void *blocks[k_kept];
    int n;
    bool closed;
    bool flush_armed;  // t_flush was touched, so it runs at thread exit
};
thread_local Kept t_kept;

struct Flush
{
    bool armed = false;
    ~Flush()
    {
        t_kept.closed = true;
        while (t_kept.n > 0)
            free(t_kept.blocks[--t_kept.n]);
    }
};
thread_local Flush t_flush;

}  // namespace

BufHdr *block_alloc(long size, bool clear)
{
    const size_t want = size_t(size), n = sizeof(BufHdr) + want;
    const bool small = want > k_small_min && want <= k_small_size;
    void *p = !small ? big_alloc(n) : t_kept.n > 0 ? t_kept.blocks[--t_kept.n] : malloc(k_small_bytes);
    if (!p)
        return nullptr;
    memset(p, 0, clear ? n : sizeof(BufHdr));
    auto *h = static_cast<BufHdr *>(p);
    h->small_block = small;
    return h;
}

void block_free(BufHdr *h)
{
    if (!h->small_block)
        return big_free(h);
    Kept &k = t_kept;
    if (k.n == k_kept || k.closed)
        return free(h);
    if (!k.flush_armed)
    {
        // registers the thread's flush; its blocks are freed when it ends
        k.flush_armed = true;
        t_flush.armed = true;
    }
    k.blocks[k.n++] = h;
}

}  // namespace orv::atmi
