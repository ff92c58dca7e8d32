// call_id.cpp - identifiers of calls: random, so that a process that was
// never called cannot guess one and pass a frame of its own off as a reply.
#include <orv/atmi/transport.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>

namespace orv::atmi {

namespace {

constexpr unsigned POOL_IDS = 32;  // one getrandom per this many calls

// A forked child must not hand out the ids its parent has still to use.
std::atomic<unsigned> M_fork_gen{0};
pthread_once_t M_atfork_once = PTHREAD_ONCE_INIT;

struct IdPool
{
    uint64_t ids[POOL_IDS];
    unsigned left = 0;
    unsigned gen = 0;
};
thread_local IdPool t_pool;

void fill(IdPool &p)
{
    // From the kernel's CSPRNG; up to 256 bytes come whole once it is seeded.
    char *at = reinterpret_cast<char *>(p.ids);
    size_t want = sizeof p.ids;
    while (want)
    {
        ssize_t n = getrandom(at, want, 0);
        if (n > 0)
        {
            at += n;
            want -= (size_t)n;
        }
        else if (errno != EINTR)
            break;  // cannot happen on a kernel that has getrandom
    }
    p.left = POOL_IDS;
}

}  // namespace

uint64_t new_call_id()
{
    pthread_once(&M_atfork_once, [] { pthread_atfork(nullptr, nullptr, [] { M_fork_gen++; }); });
    IdPool &p = t_pool;
    unsigned gen = M_fork_gen.load(std::memory_order_relaxed);
    if (p.left == 0 || p.gen != gen)
    {
        fill(p);
        p.gen = gen;
    }
    uint64_t id = p.ids[--p.left];
    p.ids[p.left] = 0;  // a used id does not stay in memory
    return id ? id : 1;
}

}  // namespace orv::atmi
