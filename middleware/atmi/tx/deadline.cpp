// deadline.cpp - the time-out of tpbegin: one watcher thread per process
// rolls back each of its transactions at the deadline, so that their
// dequeued messages come back and their enqueued ones go without the client
// doing anything; tpcommit then gives TPEABORT.
#include "tx/tx.hpp"

#include <orv/atmi/queue.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <pthread.h>
#include <thread>

namespace orv::atmi::tx {

namespace {

namespace q = orv::atmi::queue;

struct Watch
{
    std::mutex m;
    std::condition_variable cv;
    std::multimap<int64_t, std::weak_ptr<Txn>> due;  // by deadline (now_ms())
    bool running = false;
};

// Never destroyed: the watcher may still run while the process exits. A
// forked child starts with a fresh one (the parent's thread is not there).
Watch *M_watch = new Watch;

void expire(Txn &t)
{
    std::unique_lock<std::mutex> busy(t.m, std::try_to_lock);
    if (!busy.owns_lock())
        return;  // being committed or rolled back: that decides
    std::vector<std::string> spaces;
    {
        std::lock_guard<std::mutex> lk(t.fields_m);
        if (t.ended)
            return;
        t.rollback_only = true;
        t.why = "it timed out";
        spaces = t.branches;
    }
    // participants that join from now on see the mark; those that joined
    // before are in the notes read next
    join_note(t.xid, "!it timed out");
    std::string why;
    join_read(t.xid, spaces, why);
    size_t undone = 0;
    for (auto &s : spaces)
    {
        TPQCTL ctl{};
        if (q::branch_end(s.c_str(), t.xid, q::BranchOp::expire, &ctl, branch_deadline()))
            undone++;
        else
            ORV_LOG(G_orv_debug, log_error, "transaction %s timed out; queue space [%s] is left to its end: %s",
                    t.xid.c_str(), s.c_str(), ctl.diagmsg[0] ? ctl.diagmsg : tpstrerror(tperrno));
    }
    ORV_LOG(G_orv_debug, log_warn, "transaction %s timed out: rolled back in %zu of %zu queue space(s)", t.xid.c_str(),
            undone, spaces.size());
}

void run(Watch *w)
{
    std::unique_lock<std::mutex> lk(w->m);
    for (;;)
    {
        if (w->due.empty())
        {
            w->cv.wait(lk);
            continue;
        }
        auto it = w->due.begin();
        if (it->first > now_ms())
        {
            // deadlines are CLOCK_MONOTONIC, which steady_clock is
            w->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::milliseconds(it->first)));
            continue;
        }
        std::shared_ptr<Txn> t = it->second.lock();
        w->due.erase(it);
        if (!t)
            continue;
        lk.unlock();
        expire(*t);
        lk.lock();
    }
}

void forked_child() { M_watch = new Watch; }

}  // namespace

void watch_deadline(const std::shared_ptr<Txn> &t)
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forked_child); });
    Watch *w = M_watch;
    std::lock_guard<std::mutex> lk(w->m);
    if (!w->running)
    {
        std::thread(run, w).detach();
        w->running = true;
    }
    w->due.emplace(t->deadline_ms, t);
    w->cv.notify_one();
}

void unwatch_deadline(const Txn &t)
{
    if (!t.deadline_ms)
        return;
    Watch *w = M_watch;
    std::lock_guard<std::mutex> lk(w->m);
    auto [it, end] = w->due.equal_range(t.deadline_ms);
    while (it != end)
    {
        auto p = it->second.lock();
        bool ours = p.get() == &t;
        it = (!p || ours) ? w->due.erase(it) : std::next(it);
        if (ours)
            return;
    }
}

int64_t branch_deadline()
{
    int tout = tptoutget();
    return now_ms() + (int64_t)(tout > 0 ? tout : 30) * 1000;
}

}  // namespace orv::atmi::tx
