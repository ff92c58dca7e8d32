// buffer_registry.cpp - the set of live typed buffers of this process. Every
// call that takes a buffer pointer from outside asks here first, so that a
// stray or freed pointer is refused instead of being read. The set is split
// into shards by address, each with its own lock, so that threads calling
// with their own buffers do not queue behind one lock; what a thread found
// last, or made last, it finds again without a lock. Each shard is an open
// hash table of addresses, so that adding and taking a buffer allocates
// nothing.

#include "buffers/buffer_int.hpp"
#include "buffers/buffer_registry.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

namespace orv::atmi {

namespace {

constexpr size_t SHARDS = 64;

// Addresses by linear probing, at most half full; a removal shifts the
// entries behind it back instead of leaving a tombstone, so lookups of a
// long-running process do not slow down with the buffers it has freed.
class AddrSet
{
public:
    void reserve(size_t n)
    {
        size_t cap = 16;
        while (cap < 2 * n)
            cap *= 2;
        if (cap > cap_)
            rehash(cap);
    }

    void insert(const char *p)
    {
        if (2 * (count_ + 1) > cap_)
            rehash(cap_ ? 2 * cap_ : 16);
        size_t i = home(p);
        while (slots_[i] != nullptr)
        {
            if (slots_[i] == p)
                return;
            i = (i + 1) & (cap_ - 1);
        }
        slots_[i] = p;
        count_++;
    }

    bool contains(const char *p) const { return cap_ && slots_[find(p)] == p; }

    bool erase(const char *p)
    {
        if (!cap_)
            return false;
        size_t i = find(p);
        if (slots_[i] != p)
            return false;
        const size_t mask = cap_ - 1;
        for (size_t j = i;;)
        {
            slots_[i] = nullptr;
            for (;;)
            {
                j = (j + 1) & mask;
                if (slots_[j] == nullptr)
                {
                    count_--;
                    return true;
                }
                // an entry stays where it is while its home lies in (i, j]
                size_t k = home(slots_[j]);
                if (i <= j ? (i < k && k <= j) : (i < k || k <= j))
                    continue;
                break;
            }
            slots_[i] = slots_[j];
            i = j;
        }
    }

private:
    size_t home(const char *p) const
    {
        // the multiply spreads the bits the shard choice did not use
        auto a = reinterpret_cast<uintptr_t>(p) >> 4;
        return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 32) & (cap_ - 1);
    }

    // the slot holding p, or the empty slot where its probe ends
    size_t find(const char *p) const
    {
        size_t i = home(p);
        while (slots_[i] != nullptr && slots_[i] != p)
            i = (i + 1) & (cap_ - 1);
        return i;
    }

    void rehash(size_t cap)
    {
        const char **old = slots_;
        size_t old_cap = cap_;
        slots_ = new const char *[cap]();
        cap_ = cap;
        count_ = 0;
        for (size_t i = 0; i < old_cap; i++)
            if (old[i] != nullptr)
                insert(old[i]);
        delete[] old;
    }

    const char **slots_ = nullptr;
    size_t cap_ = 0;  // a power of two, or 0 before the first insert
    size_t count_ = 0;
};

struct alignas(64) Shard
{
    std::mutex mtx;
    AddrSet live;
    std::atomic<uint64_t> taken{0};  // moves (under mtx) whenever a buffer leaves `live`
};

// The buffers this thread found last. A call asks about the same buffer
// several times on its way (argument checks, encoder, decoder, free), and
// a hit costs no lock: it holds while no buffer of its shard has left the
// set since. Trivially destructible, as buffers are freed from thread-exit
// destructors too.
struct Seen
{
    const char *p;
    uint64_t taken;
};
constexpr unsigned SEEN = 4;
thread_local Seen t_seen[SEEN];
thread_local unsigned t_seen_next;

Shard *shards()
{
    // never destroyed: buffers may be freed from atexit handlers of other code
    static Shard *r = new Shard[SHARDS];
    return r;
}

Shard &shard_of(const char *p)
{
    // buffers are at least 16-byte aligned: the low bits tell nothing
    auto a = reinterpret_cast<uintptr_t>(p) >> 4;
    return shards()[(a ^ (a >> 6) ^ (a >> 12)) % SHARDS];
}

void lock_for_fork()
{
    for (size_t i = 0; i < SHARDS; i++)
        shards()[i].mtx.lock();
}

void unlock_after_fork()
{
    for (size_t i = SHARDS; i-- > 0;)
        shards()[i].mtx.unlock();
}

}  // namespace

void registry_setup_fork()
{
    // a thread holding the lock while another forks would leave the child
    // with a lock that nobody unlocks
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    for (size_t i = 0; i < SHARDS; i++)
        shards()[i].live.reserve(16);
}

void registry_add(BufHdr *h)
{
    const char *p = hdr_data(h);
    Shard &r = shard_of(p);
    std::lock_guard<std::mutex> g(r.mtx);
    r.live.insert(p);
    // a buffer just made is looked up next (the call that made it checks it)
    t_seen[t_seen_next++ % SEEN] = Seen{p, r.taken.load(std::memory_order_relaxed)};
}

bool registry_take(const char *p)
{
    Shard &r = shard_of(p);
    std::lock_guard<std::mutex> g(r.mtx);
    if (!r.live.erase(p))
        return false;
    r.taken.store(r.taken.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
}

BufHdr *find_buffer(const char *p)
{
    if (p == nullptr)
        return nullptr;
    Shard &r = shard_of(p);
    const uint64_t taken = r.taken.load(std::memory_order_acquire);
    for (const Seen &s : t_seen)
        if (s.p == p && s.taken == taken)
            return hdr_of(const_cast<char *>(p));
    {
        std::lock_guard<std::mutex> g(r.mtx);
        if (!r.live.contains(p))
            return nullptr;
        t_seen[t_seen_next++ % SEEN] = Seen{p, r.taken.load(std::memory_order_relaxed)};
    }
    return hdr_of(const_cast<char *>(p));
}

BufHdr *live_buffer(const char *p, const char *what)
{
    BufHdr *h = find_buffer(p);
    if (h == nullptr)
        orv_tpset_error(TPEINVAL, "%s: %p is not a live typed buffer", what, static_cast<const void *>(p));
    return h;
}

}  // namespace orv::atmi
