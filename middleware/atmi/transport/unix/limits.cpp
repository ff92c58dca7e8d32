// limits.cpp - the Unix backend's per-process limits and counts (see
// limits.hpp).
#include "transport/unix/limits.hpp"

#include <orv/atmi/transport.hpp>
#include <orv/std/env_int.hpp>
#include <orvstd.h>

#include <string>

namespace orv::atmi::unixsock {

namespace {

// Reads the four limits from the environment on the first call of limits() and keeps two
// process-wide atomic counts against them, receive bytes and accepted connections. A successful
// take must be paired with a give of the same amount; a refused take leaves nothing to give back.
constexpr long MIB = 1L << 20;

// A bad value cannot fail a call that has nothing to do with it: it is
// logged (naming the variable and its range) and the default applies.
long setting(const char *name, long lo, long hi, long dflt)
{
    long n = dflt;
    std::string why;
    if (!orv::env_long(name, lo, hi, dflt, n, why))
    {
        ORV_LOG(G_orv_debug, log_error, "%s; using %ld", why.c_str(), dflt);
        return dflt;
    }
    return n;
}

std::atomic<size_t> M_recv_mem{0};
std::atomic<long> M_conns{0};

}  // namespace

const Limits &limits()
{
    static const Limits l{
        (size_t)setting("ORV_RECV_MEM_MAX", MIB, 1L << 40, 256 * MIB),
        setting("ORV_IDLE_TIMEOUT", 1, 86400, 60) * 1000,
        setting("ORV_MAX_CONNS", 1, 1 << 20, 4096),
        (size_t)setting("ORV_SENDQ_MAX", MIB, 1L << 40, 64 * MIB),
    };
    return l;
}

bool recv_mem_take(size_t n)
{
    size_t max = limits().recv_mem_max;
    size_t cur = M_recv_mem.load(std::memory_order_relaxed);
    do
    {
        // Written as max - n because cur + n could wrap: with max 100, cur 90 and n 20, 90 > 80
        // refuses. A failed exchange reloads cur, so the limit is tested again.
        if (n > max || cur > max - n)
            return false;
    } while (!M_recv_mem.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
}

void recv_mem_give(size_t n) { M_recv_mem.fetch_sub(n, std::memory_order_relaxed); }

size_t recv_mem_held() { return M_recv_mem.load(std::memory_order_relaxed); }

bool conn_slot_take()
{
    if (M_conns.fetch_add(1, std::memory_order_relaxed) < limits().max_conns)
        return true;
    M_conns.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void conn_slot_give() { M_conns.fetch_sub(1, std::memory_order_relaxed); }

bool LogOnce::due(uint64_t &skipped)
{
    int64_t now = now_ms();
    int64_t next = next_ms_.load(std::memory_order_relaxed);
    // Of several threads that find the interval over, one wins the exchange and logs; the losers
    // count themselves as skipped.
    if (now < next || !next_ms_.compare_exchange_strong(next, now + interval_ms_))
    {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    skipped = skipped_.exchange(0);
    return true;
}

}  // namespace orv::atmi::unixsock
