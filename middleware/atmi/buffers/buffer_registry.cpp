// buffer_registry.cpp - the set of live typed buffers of this process. Every
// call that takes a buffer pointer from outside asks here first, so that a
// stray or freed pointer is refused instead of being read. The set is split
// into shards by address, each with its own lock, so that threads calling
// with their own buffers do not queue behind one lock; what a thread found
// last, or made last, it finds again without a lock.

#include "buffers/buffer_int.hpp"
#include "buffers/buffer_registry.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <unordered_set>

namespace orv::atmi {

namespace {

constexpr size_t SHARDS = 64;

struct alignas(64) Shard
{
    std::mutex mtx;
    std::unordered_set<const char *> live;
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
    if (r.live.erase(p) != 1)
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
        if (r.live.find(p) == r.live.end())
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
