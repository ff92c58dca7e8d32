// buffer_registry.cpp - the set of live typed buffers of this process. Every
// call that takes a buffer pointer from outside asks here first, so that a
// stray or freed pointer is refused instead of being read. The set is split
// into shards by address, each with its own lock, so that threads calling
// with their own buffers do not queue behind one lock.

#include "buffers/buffer_int.hpp"
#include "buffers/buffer_registry.hpp"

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
};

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
}

bool registry_take(const char *p)
{
    Shard &r = shard_of(p);
    std::lock_guard<std::mutex> g(r.mtx);
    return r.live.erase(p) == 1;
}

BufHdr *find_buffer(const char *p)
{
    if (p == nullptr)
        return nullptr;
    Shard &r = shard_of(p);
    {
        std::lock_guard<std::mutex> g(r.mtx);
        if (r.live.find(p) == r.live.end())
            return nullptr;
    }
    return reinterpret_cast<BufHdr *>(const_cast<char *>(p)) - 1;
}

BufHdr *live_buffer(const char *p, const char *what)
{
    BufHdr *h = find_buffer(p);
    if (h == nullptr)
        orv_tpset_error(TPEINVAL, "%s: %p is not a live typed buffer", what, static_cast<const void *>(p));
    return h;
}

}  // namespace orv::atmi
