// buffer_registry.cpp - the set of live typed buffers of this process. Every
// call that takes a buffer pointer from outside asks here first, so that a
// stray or freed pointer is refused instead of being read.

#include "buffers/buffer_int.hpp"
#include "buffers/buffer_registry.hpp"

#include <mutex>
#include <pthread.h>
#include <unordered_set>

namespace orv::atmi {

namespace {

struct Registry
{
    std::mutex mtx;
    std::unordered_set<const char *> live;
};

Registry &registry()
{
    // never destroyed: buffers may be freed from atexit handlers of other code
    static Registry *r = new Registry;
    return *r;
}

void lock_for_fork() { registry().mtx.lock(); }

void unlock_after_fork() { registry().mtx.unlock(); }

}  // namespace

void registry_setup_fork()
{
    // a thread holding the lock while another forks would leave the child
    // with a lock that nobody unlocks
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    registry().live.reserve(256);
}

void registry_add(BufHdr *h)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mtx);
    r.live.insert(hdr_data(h));
}

bool registry_take(const char *p)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mtx);
    return r.live.erase(p) == 1;
}

BufHdr *find_buffer(const char *p)
{
    if (p == nullptr)
        return nullptr;
    Registry &r = registry();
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
