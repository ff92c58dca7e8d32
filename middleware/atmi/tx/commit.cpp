// commit.cpp - ending a global transaction: tpcommit (one phase for a single
// branch, else two-phase commit with presumed abort) and tpabort.
#include "tx/tx.hpp"

#include <orv/atmi/conv.hpp>
#include <orv/atmi/queue.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <thread>

using namespace orv::atmi;
using namespace orv::atmi::tx;
namespace q = orv::atmi::queue;

namespace {

// What a round of phase 2 or of rollback learnt from the branches.
struct Ends
{
    std::string unknown;    // spaces that could not be told: recovery finishes them
    std::string heuristic;  // spaces that had been decided the other way by hand
};

Ends end_all(const std::string &xid, const std::vector<std::string> &branches, q::BranchOp op)
{
    Ends e;
    for (auto &b : branches)
    {
        TPQCTL ctl{};
        if (q::branch_end(b.c_str(), xid, op, &ctl, branch_deadline()))
            continue;
        std::string &list = tperrno == TPEHEURISTIC ? e.heuristic : e.unknown;
        list += (list.empty() ? "[" : ", [") + b + "]";
    }
    return e;
}

// Roll back every branch. What could not be reached is undone by recovery,
// since nothing was logged.
Ends rollback_all(Txn &t)
{
    std::string why;
    join_read(t.xid, t.branches, why);
    Ends e = end_all(t.xid, t.branches, q::BranchOp::rollback);
    if (e.unknown.empty())
        tlog_forget(t.xid);
    return e;
}

// Phase 2. The log record stays while a branch could not be told.
Ends commit_all(const std::string &xid, const std::vector<std::string> &branches)
{
    Ends e = end_all(xid, branches, q::BranchOp::commit);
    if (e.unknown.empty())
        tlog_forget(xid);
    return e;
}

void commit_in_background(std::string xid, std::vector<std::string> branches)
{
    Ends e = commit_all(xid, branches);
    if (!e.heuristic.empty() || !e.unknown.empty())
        ORV_LOG(G_orv_debug, log_error, "transaction %s (committed, TP_CMT_LOGGED): %s%s%s%s", xid.c_str(),
                e.heuristic.empty() ? "" : "rolled back by hand in queue space ", e.heuristic.c_str(),
                e.unknown.empty() ? "" : "; left to recovery in queue space ", e.unknown.c_str());
}

int aborted(Txn &t, const char *why)
{
    Ends e = rollback_all(t);
    if (!e.heuristic.empty())
    {
        orv_tpset_error(TPEHEURISTIC,
                        "tpcommit: transaction %s rolled back (%s), but queue space %s had committed it by hand",
                        t.xid.c_str(), why, e.heuristic.c_str());
        return -1;
    }
    orv_tpset_error(TPEABORT, "tpcommit: transaction %s rolled back: %s%s", t.xid.c_str(), why,
                    e.unknown.empty() ? "" : " (a branch is left to recovery)");
    return -1;
}

// The branches and rollback-only marks that participants reported.
void gather(Txn &t)
{
    std::string why;
    join_read(t.xid, t.branches, why);
    if (!why.empty())
        mark_rollback_only(t, why);
}

int commit(Txn &t, long mode)
{
    gather(t);
    if (t.deadline_ms && now_ms() >= t.deadline_ms)
        return aborted(t, "it timed out");
    if (t.rollback_only)
        return aborted(t, t.why.c_str());
    if (t.branches.empty())
        return tlog_forget(t.xid), 0;
    if (t.branches.size() == 1)
    {
        TPQCTL ctl{};
        bool ok = q::branch_end(t.branches[0].c_str(), t.xid, q::BranchOp::commit_one, &ctl, branch_deadline());
        if (ok)
            tlog_forget(t.xid);
        else
        {
            if (tperrno == TPEDIAGNOSTIC && ctl.diagnostic == QMENOMSG)
                return aborted(t, ctl.diagmsg);
            // not known whether the single branch committed
            orv_tpset_error(TPEHAZARD, "tpcommit: transaction %s: the outcome in queue space [%s] is not known: %s",
                            t.xid.c_str(), t.branches[0].c_str(), ctl.diagmsg);
            return -1;
        }
        return 0;
    }
    crash_point("prepare");
    for (auto &b : t.branches)
    {
        TPQCTL ctl{};
        if (!q::branch_end(b.c_str(), t.xid, q::BranchOp::prepare, &ctl, branch_deadline()))
        {
            std::string why = "queue space [" + b + "] could not prepare: " + ctl.diagmsg;
            return aborted(t, why.c_str());
        }
    }
    crash_point("decision");
    if (!tlog_commit(t.xid, t.branches))
        return aborted(t, "the decision could not be logged");
    crash_point("phase2");
    if (mode == TP_CMT_LOGGED)
    {
        // decided and durable: the rest needs no caller
        std::thread(commit_in_background, t.xid, t.branches).detach();
        return 0;
    }
    Ends e = commit_all(t.xid, t.branches);
    if (!e.heuristic.empty())
    {
        orv_tpset_error(TPEHEURISTIC,
                        "tpcommit: transaction %s committed, but queue space %s had rolled it back by hand%s",
                        t.xid.c_str(), e.heuristic.c_str(), e.unknown.empty() ? "" : "; others are left to recovery");
        return -1;
    }
    if (!e.unknown.empty())
    {
        orv_tpset_error(TPEHAZARD,
                        "tpcommit: transaction %s committed, but queue space %s could not be told yet; "
                        "recovery finishes it from the decision log",
                        t.xid.c_str(), e.unknown.c_str());
        return -1;
    }
    return 0;
}

// The transaction the calling thread began, for the call (`what`) that ends
// it; null with TPEPROTO set when the thread is in none, or in one that its
// service's caller began (and so ends).
std::shared_ptr<Txn> own_transaction(const char *what, Context *&c)
{
    c = ctx_current_if_any();
    std::shared_ptr<Txn> t = c ? current(*c) : nullptr;
    if (!t)
        orv_tpset_error(TPEPROTO, "%s: this thread is not in a global transaction", what);
    else if (t->participant)
    {
        orv_tpset_error(TPEPROTO, "%s: transaction %s was begun by the caller of this service, which ends it", what,
                        t->xid.c_str());
        return nullptr;
    }
    return t;
}

}  // namespace

extern "C" int tpcommit(long flags)
{
    if (flags & ~TPTXCOMMITDLOG)
    {
        orv_tpset_error(TPEINVAL, "tpcommit: flags 0x%lx are not valid here", flags & ~TPTXCOMMITDLOG);
        return -1;
    }
    Context *c = nullptr;
    std::shared_ptr<Txn> t = own_transaction("tpcommit", c);
    if (!t)
        return -1;
    crash_point("commit");
    // a conversation still open could go on working in it after the commit
    if (int open = conv_end_for_transaction(*c, t->xid))
        mark_rollback_only(*t, std::to_string(open) + " conversation(s) of it were still open at tpcommit");
    // whatever the outcome, the thread is no longer in the transaction
    set_current(*c, nullptr);
    long mode = (flags & TPTXCOMMITDLOG) ? TP_CMT_LOGGED : commit_mode(*c);
    std::lock_guard<std::mutex> lk(t->m);
    int rc = commit(*t, mode);
    set_ended(*t);
    if (rc == 0)
    {
        ORV_LOG(G_orv_debug, log_debug, "tpcommit: transaction %s committed (%zu branches)", t->xid.c_str(),
                t->branches.size());
        tperrno = 0;
    }
    return rc;
}

extern "C" int tpabort(long flags)
{
    if (flags != 0)
    {
        orv_tpset_error(TPEINVAL, "tpabort: flags must be 0 (got 0x%lx)", flags);
        return -1;
    }
    Context *c = nullptr;
    std::shared_ptr<Txn> t = own_transaction("tpabort", c);
    if (!t)
        return -1;
    conv_end_for_transaction(*c, t->xid);
    set_current(*c, nullptr);
    std::lock_guard<std::mutex> lk(t->m);
    Ends e = rollback_all(*t);
    set_ended(*t);
    if (!e.heuristic.empty())
    {
        orv_tpset_error(TPEHEURISTIC,
                        "tpabort: transaction %s rolled back, but queue space %s had committed it by hand",
                        t->xid.c_str(), e.heuristic.c_str());
        return -1;
    }
    if (!e.unknown.empty())
    {
        orv_tpset_error(TPEHAZARD,
                        "tpabort: transaction %s: queue space %s could not be rolled back now; recovery "
                        "rolls it back",
                        t->xid.c_str(), e.unknown.c_str());
        return -1;
    }
    ORV_LOG(G_orv_debug, log_debug, "tpabort: transaction %s rolled back", t->xid.c_str());
    tperrno = 0;
    return 0;
}
