// demarcation.cpp - a thread's global transaction: tpbegin, tpsuspend,
// tpresume, tpgetlev, tpscmt, and its joining of queue spaces.
#include "tx/tx.hpp"

#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace orv::atmi::tx {

namespace {

// Ties at most one global transaction to a context and lets it move between threads. The
// transaction sits in an extension slot of the Context: tpbegin fills it, tpsuspend moves it to a
// process-wide map, tpresume takes it from there, and tpgetlev reads the slot. Before queue work,
// join_queue checks that the transaction still accepts work and records the space as a branch. Two
// locks are in play: M_susp_mutex for the map, and the transaction's fields_m for its mark and
// branch list.
constexpr long SUSPEND_FLAGS = TPTXNOOPTIM | TPTXTMSUSPEND;

struct TranState
{
    std::shared_ptr<Txn> cur;
    long cmt_mode = TP_CMT_COMPLETE;
};

// The slot is filled on first use. The reference stays good after the temporary shared_ptr is
// gone, because the slot itself keeps the object alive.
TranState &state(Context &c)
{
    if (!c.ext[CTX_EXT_TRAN])
        c.ext[CTX_EXT_TRAN] = std::make_shared<TranState>();
    return *std::static_pointer_cast<TranState>(c.ext[CTX_EXT_TRAN]);
}

// Suspended transactions of this process, for tpresume in any thread.
std::mutex M_susp_mutex;
std::map<std::string, std::shared_ptr<Txn>> M_suspended;

}  // namespace

// Tests the slot first, so merely asking does not create the state.
std::shared_ptr<Txn> current(Context &c) { return c.ext[CTX_EXT_TRAN] ? state(c).cur : nullptr; }

void set_current(Context &c, std::shared_ptr<Txn> t)
{
    // The text is copied before the next line moves t away and leaves it null; tranid and cur must
    // change together.
    c.tranid = t ? t->xid : std::string();
    state(c).cur = std::move(t);
}

long commit_mode(Context &c) { return state(c).cmt_mode; }
void set_commit_mode(Context &c, long mode) { state(c).cmt_mode = mode; }

bool join_queue(Context &c, const char *space, long flags, std::string &xid)
{
    xid.clear();
    std::shared_ptr<Txn> t = current(c);
    if (!t || (flags & TPNOTRAN))
        return true;
    // Catches a passed deadline even if the time-out's thread has not acted yet. It must run
    // before fields_m is taken, since mark_rollback_only locks that same non-recursive mutex.
    if (t->deadline_ms && now_ms() >= t->deadline_ms)
        mark_rollback_only(*t, "it timed out");
    bool first;
    {
        std::lock_guard<std::mutex> lk(t->fields_m);
        if (t->rollback_only)
        {
            orv_tpset_error(TPETRAN, "queue space [%s]: transaction %s takes no more work: %s", space, t->xid.c_str(),
                            t->why.c_str());
            return false;
        }
        // A space already in the list skips the note and its file access. A transaction begun here
        // lists the branch at once; a participant waits until the note is written, so a failed
        // note leaves the space unlisted and the next operation tries again.
        first = std::find(t->branches.begin(), t->branches.end(), space) == t->branches.end();
        if (first && !t->participant)
            t->branches.push_back(space);
    }
    if (first && t->participant)
    {
        // the coordinator learns of a participant's branch even if it dies;
        // noted before the mark is looked for, so a time-out that rolled the
        // transaction back before this note was read is seen here
        if (!join_note(t->xid, space))
            return false;
        std::vector<std::string> seen;
        std::string why;
        join_read(t->xid, seen, why);
        if (!why.empty())
        {
            mark_rollback_only(*t, why);
            orv_tpset_error(TPETRAN, "queue space [%s]: transaction %s takes no more work: %s", space, t->xid.c_str(),
                            why.c_str());
            return false;
        }
        std::lock_guard<std::mutex> lk(t->fields_m);
        t->branches.push_back(space);
    }
    xid = t->xid;
    return true;
}

}  // namespace orv::atmi::tx

using namespace orv::atmi;
using namespace orv::atmi::tx;

extern "C" int tpbegin(unsigned long timeout, long flags)
{
    if (flags != 0)
    {
        orv_tpset_error(TPEINVAL, "tpbegin: flags must be 0 (got 0x%lx)", flags);
        return -1;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    if (current(*c))
    {
        orv_tpset_error(TPEPROTO, "tpbegin: this thread is already in transaction %s", current(*c)->xid.c_str());
        return -1;
    }
    auto t = std::make_shared<Txn>();
    t->xid = new_xid();
    // 0 means no time-out; the limit keeps the deadline within range
    t->deadline_ms = timeout ? now_ms() + (int64_t)std::min(timeout, 1UL << 40) * 1000 : 0;
    set_current(*c, t);
    // For tpbegin(30) the deadline is 30000 ms after now. The limit of 2^40 seconds gives about
    // 1.1e15 ms, well inside int64_t.
    if (t->deadline_ms)
        watch_deadline(t);
    ORV_LOG(G_orv_debug, log_debug, "tpbegin: transaction %s (time-out %lu s)", t->xid.c_str(), timeout);
    tperrno = 0;
    return 0;
}

extern "C" int tpsuspend(TPTRANID *tranid, long flags)
{
    if (!tranid || (flags & ~SUSPEND_FLAGS))
    {
        orv_tpset_error(TPEINVAL, "tpsuspend: %s", tranid ? "flags not valid here" : "tranid is null");
        return -1;
    }
    Context *c = ctx_current_if_any();
    std::shared_ptr<Txn> t = c ? current(*c) : nullptr;
    if (!t)
    {
        orv_tpset_error(TPEPROTO, "tpsuspend: this thread is not in a global transaction");
        return -1;
    }
    memset(tranid, 0, sizeof *tranid);
    snprintf(tranid->tranid, sizeof tranid->tranid, "%s", t->xid.c_str());
    {
        std::lock_guard<std::mutex> lk(M_susp_mutex);
        // The map's reference keeps the transaction alive without a thread. Its absolute deadline
        // is unchanged, so time spent suspended counts.
        M_suspended[t->xid] = t;
    }
    set_current(*c, nullptr);
    tperrno = 0;
    return 0;
}

extern "C" int tpresume(TPTRANID *tranid, long flags)
{
    if (!tranid || (flags & ~SUSPEND_FLAGS))
    {
        orv_tpset_error(TPEINVAL, "tpresume: %s", tranid ? "flags not valid here" : "tranid is null");
        return -1;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    // Tested before the map is touched, so a refused resume leaves the transaction suspended.
    if (current(*c))
    {
        orv_tpset_error(TPEPROTO, "tpresume: this thread is already in transaction %s", current(*c)->xid.c_str());
        return -1;
    }
    // strnlen bounds the read to the array, as a caller's TPTRANID may lack the terminating NUL.
    std::string xid(tranid->tranid, strnlen(tranid->tranid, sizeof tranid->tranid));
    if (!valid_xid(xid))
    {
        orv_tpset_error(TPEINVAL, "tpresume: the TPTRANID does not hold a transaction identifier");
        return -1;
    }
    std::shared_ptr<Txn> t;
    {
        // Lookup and removal share one lock, so of two threads resuming the same identifier just
        // one gets the transaction.
        std::lock_guard<std::mutex> lk(M_susp_mutex);
        auto it = M_suspended.find(xid);
        if (it != M_suspended.end())
        {
            t = it->second;
            M_suspended.erase(it);
        }
    }
    if (!t)
    {
        orv_tpset_error(TPEINVAL,
                        "tpresume: [%.*s] is not a transaction suspended in this process (or it was "
                        "resumed already)",
                        (int)std::min<size_t>(xid.size(), 64), xid.c_str());
        return -1;
    }
    set_current(*c, t);
    tperrno = 0;
    return 0;
}

extern "C" int tpgetlev(void)
{
    Context *c = ctx_current_if_any();
    tperrno = 0;
    return c && current(*c) ? 1 : 0;
}

extern "C" int tpscmt(long flags)
{
    if (flags != TP_CMT_LOGGED && flags != TP_CMT_COMPLETE)
    {
        orv_tpset_error(TPEINVAL, "tpscmt: flags must be TP_CMT_LOGGED or TP_CMT_COMPLETE (got 0x%lx)", flags);
        return -1;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    // the mode is the context's, kept across its transactions
    long prev = commit_mode(*c);
    // prev was read first because the call returns the mode it replaces.
    set_commit_mode(*c, flags);
    tperrno = 0;
    return (int)prev;
}
