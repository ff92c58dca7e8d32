// tplog_fplock.cpp - locked access to the user topic's log: while a thread
// holds the lock, no other thread writes to that log, and the holder may
// write to its stream or descriptor directly. The lock is kept on the sink
// that was in use when it was taken, even if the logger is switched to
// another file meanwhile.
#include "logger.hpp"

#include <map>
#include <mutex>

using namespace orv;

namespace {

struct Held
{
    pid_t tid;
    LogSink *sink;
};

std::mutex g_held_mu;
std::multimap<orv_debug_t *, Held> g_held;

// the lock of dbg held by the calling thread, else any lock of dbg
std::multimap<orv_debug_t *, Held>::iterator find_held(orv_debug_t *dbg)
{
    auto range = g_held.equal_range(dbg);
    auto any = g_held.end();
    for (auto it = range.first; it != range.second; ++it)
    {
        if (it->second.tid == cur_tid())
            return it;
        any = it;
    }
    return any;
}

extern "C" orv_debug_t *tplogfplock(int lev, long flags)
{
    orv_debug_t *d = orv_dbg_effective(&G_tp_debug);
    if (lev != -1 && lev > d->level)
        return nullptr;
    LogSink *s = sink_share(desc_sink(d));  // kept open while locked
    sink_lock(s);
    std::lock_guard lk(g_held_mu);
    g_held.emplace(d, Held{cur_tid(), s});
    return d;
}

// a descriptor that is certainly alive: a process one or one of the caller's own
bool is_known_descriptor(orv_debug_t *dbg)
{
    if (topic_of(dbg) >= 0)
        return true;
    ThreadLogs *tl = tl_logs;
    for (int t = 0; tl && t < TOPIC_COUNT; t++)
        if (dbg == &tl->thr[t] || dbg == &tl->req[t])
            return true;
    return false;
}

}  // namespace

extern "C" FILE *tplogfpget(orv_debug_t *dbg, long flags)
{
    LogSink *s = nullptr;
    {
        std::lock_guard lk(g_held_mu);
        auto it = find_held(dbg);
        if (it != g_held.end())
            s = it->second.sink;
    }
    // an unlocked handle of another thread may be gone already: only ours are looked into
    if (!s && dbg && is_known_descriptor(dbg))
        s = desc_sink(dbg);
    FILE *fp = s ? sink_stream(s) : nullptr;
    if (!fp)
        orv_Nset_error_fmt(NEINVAL, "tplogfpget: logger %p is neither locked nor one of this thread's",
                           static_cast<void *>(dbg));
    return fp;
}

extern "C" void tplogfpunlock(orv_debug_t *dbg)
{
    if (!dbg)
        return;
    LogSink *s = nullptr;
    {
        std::lock_guard lk(g_held_mu);
        auto it = find_held(dbg);
        if (it != g_held.end())
        {
            s = it->second.sink;
            g_held.erase(it);
        }
    }
    if (!s)
    {
        ORV_LOG(G_orv_debug, log_warn, "tplogfpunlock: logger %p is not locked", static_cast<void *>(dbg));
        return;
    }
    sink_unlock(s);
    sink_release(s);
}
