// settings.cpp - call settings of the process and of contexts: time-outs
// (tptoutset/tptoutget, tpsblktime/tpgblktime), call priority
// (tpsprio/tpgprio), the node id and direct environment look-ups.
#include "client/context.hpp"

#include <atmi.h>
#include <orvstd.h>

#include <orv/std/env_int.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orv::atmi {

namespace {

constexpr int DEFAULT_TOUT = 30;
std::atomic<int> M_tout{0};  // tptoutset; 0 = not set
thread_local bool t_server_main = false;

constexpr long MAX_TOUT = 1000000000L;

// ORV_TOUT as read from the environment: once, at the first call that needs
// it, and again after tpinit or tpterm, so that a call costs no environment
// scan. A value that is not valid is remembered with its reason, which every
// call that would use it reports.
std::atomic<int> M_env_tout{0};  // seconds; 0: not read yet; -1: not valid
std::mutex M_env_mutex;          // M_env_why
std::string M_env_why;

int env_timeout()
{
    int t = M_env_tout.load(std::memory_order_acquire);
    if (t > 0)
        return t;
    std::lock_guard<std::mutex> lk(M_env_mutex);
    t = M_env_tout.load(std::memory_order_relaxed);
    if (t == 0)
    {
        long n = 0;
        M_env_why.clear();
        t = orv::env_long("ORV_TOUT", 1, MAX_TOUT, DEFAULT_TOUT, n, M_env_why) ? (int)n : -1;
        M_env_tout.store(t, std::memory_order_release);
    }
    if (t < 0)
        orv_tpset_error(TPEINVAL, "%s (the call time-out in seconds)", M_env_why.c_str());
    return t;
}

}  // namespace

void reread_settings() { M_env_tout.store(0, std::memory_order_release); }

int process_timeout()
{
    int t = M_tout.load(std::memory_order_relaxed);
    return t > 0 ? t : env_timeout();
}

int ctx_take_timeout(Context &c)
{
    if (c.blk_next > 0)
    {
        int t = c.blk_next;
        c.blk_next = 0;
        return t;
    }
    return c.blk_all > 0 ? c.blk_all : process_timeout();
}

int64_t ctx_call_deadline(Context &c, long flags)
{
    if (flags & TPNOTIME)
    {
        c.blk_next = 0;  // TPBLK_NEXT is used up by this call either way
        return 0;
    }
    int t = ctx_take_timeout(c);
    if (t < 0)
        return -1;
    return now_ms() + (int64_t)t * 1000;
}

void set_server_main_thread(bool on) { t_server_main = on; }
bool is_server_main_thread() { return t_server_main; }

void set_last_prio(int prio)
{
    if (Context *c = ctx_current())
        c->last_prio = prio;
}

}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" {

int tptoutset(int tout)
{
    if (tout <= 0)
    {
        orv_tpset_error(TPEINVAL, "tptoutset: time-out must be > 0 seconds, got %d", tout);
        return -1;
    }
    M_tout.store(tout);
    return 0;
}

int tptoutget(void) { return process_timeout(); }

int tpsblktime(int blktime, long flags)
{
    long which = flags & ~TPBLK_SECOND;
    if (which != TPBLK_NEXT && which != TPBLK_ALL)
    {
        orv_tpset_error(TPEINVAL, "tpsblktime: flags must be TPBLK_NEXT or TPBLK_ALL, got 0x%lx", flags);
        return -1;
    }
    if (blktime < 0)
    {
        orv_tpset_error(TPEINVAL, "tpsblktime: block time must be >= 0 seconds, got %d", blktime);
        return -1;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    (which == TPBLK_NEXT ? c->blk_next : c->blk_all) = blktime;
    return 0;
}

int tpgblktime(long flags)
{
    long which = flags & ~TPBLK_SECOND;
    if (which != 0 && which != TPBLK_NEXT && which != TPBLK_ALL)
    {
        orv_tpset_error(TPEINVAL, "tpgblktime: flags must be TPBLK_NEXT or TPBLK_ALL, got 0x%lx", flags);
        return -1;
    }
    Context *c = ctx_current_if_any();
    if (!c)
        return 0;
    if (which == TPBLK_NEXT)
        return c->blk_next;
    if (which == TPBLK_ALL)
        return c->blk_all;
    return c->blk_next ? c->blk_next : c->blk_all;  // what the next call would use
}

int tpsprio(int prio, long flags)
{
    if (flags & ~TPABSOLUTE)
    {
        orv_tpset_error(TPEINVAL, "tpsprio: flags 0x%lx are not valid (only TPABSOLUTE)", flags);
        return -1;
    }
    int eff;
    if (flags & TPABSOLUTE)
    {
        if (prio < 1 || prio > 100)
        {
            orv_tpset_error(TPEINVAL, "tpsprio: absolute priority must be 1..100, got %d", prio);
            return -1;
        }
        eff = prio;
    }
    else
    {
        if (prio < -100 || prio > 100)
        {
            orv_tpset_error(TPEINVAL, "tpsprio: relative priority must be -100..100, got %d", prio);
            return -1;
        }
        eff = DEFAULT_PRIO + prio;
        eff = eff < 1 ? 1 : eff > 100 ? 100 : eff;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    c->prio_set = true;
    c->prio_next = eff;
    return 0;
}

int tpgprio(void)
{
    Context *c = ctx_current_if_any();
    return c ? c->last_prio : DEFAULT_PRIO;
}

long tpgetnodeid(void) { return node_id(); }

char *tuxgetenv(char *envname) { return envname ? getenv(envname) : nullptr; }

}  // extern "C"
