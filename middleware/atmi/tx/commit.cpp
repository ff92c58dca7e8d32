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

// Roll back every branch; false when one of them could not be reached (its
// work is then undone by recovery, since nothing was logged).
bool rollback_all(Txn &t)
{
    std::string why;
    join_read(t.xid, t.branches, why);
    bool all = true;
    for (auto &b : t.branches)
    {
        TPQCTL ctl{};
        if (!q::branch_end(b.c_str(), t.xid, q::BranchOp::rollback, &ctl))
            all = false;
    }
    return all;
}

// Phase 2. false when a branch could not be told (recovery will finish it
// from the log, so the log record stays).
bool commit_all(const std::string &xid, const std::vector<std::string> &branches)
{
    bool all = true;
    for (auto &b : branches)
    {
        TPQCTL ctl{};
        if (!q::branch_end(b.c_str(), xid, q::BranchOp::commit, &ctl))
            all = false;
    }
    if (all)
        tlog_forget(xid);
    return all;
}

int aborted(Txn &t, const char *why)
{
    bool undone = rollback_all(t);
    if (undone)
        tlog_forget(t.xid);
    orv_tpset_error(TPEABORT, "tpcommit: transaction %s rolled back: %s%s", t.xid.c_str(), why,
                    undone ? "" : " (a branch is left to recovery)");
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
        bool ok = q::branch_end(t.branches[0].c_str(), t.xid, q::BranchOp::commit_one, &ctl);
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
        if (!q::branch_end(b.c_str(), t.xid, q::BranchOp::prepare, &ctl))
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
        std::thread(commit_all, t.xid, t.branches).detach();
        return 0;
    }
    if (!commit_all(t.xid, t.branches))
    {
        orv_tpset_error(TPEHAZARD,
                        "tpcommit: transaction %s committed, but a branch could not be told yet; "
                        "recovery finishes it from the decision log",
                        t.xid.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int tpcommit(long flags)
{
    if (flags & ~TPTXCOMMITDLOG)
    {
        orv_tpset_error(TPEINVAL, "tpcommit: flags 0x%lx are not valid here", flags & ~TPTXCOMMITDLOG);
        return -1;
    }
    Context *c = ctx_current_if_any();
    std::shared_ptr<Txn> t = c ? current(*c) : nullptr;
    if (!t)
    {
        orv_tpset_error(TPEPROTO, "tpcommit: this thread is not in a global transaction");
        return -1;
    }
    if (t->participant)
    {
        orv_tpset_error(TPEPROTO, "tpcommit: transaction %s was begun by the caller of this service, which ends it",
                        t->xid.c_str());
        return -1;
    }
    crash_point("commit");
    // a conversation still open could go on working in it after the commit
    if (int open = conv_end_for_transaction(*c, t->xid))
        mark_rollback_only(*t, std::to_string(open) + " conversation(s) of it were still open at tpcommit");
    // whatever the outcome, the thread is no longer in the transaction
    set_current(*c, nullptr);
    long mode = (flags & TPTXCOMMITDLOG) ? TP_CMT_LOGGED : commit_mode(*c);
    std::lock_guard<std::mutex> lk(t->m);
    int rc = commit(*t, mode);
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
    Context *c = ctx_current_if_any();
    std::shared_ptr<Txn> t = c ? current(*c) : nullptr;
    if (!t)
    {
        orv_tpset_error(TPEPROTO, "tpabort: this thread is not in a global transaction");
        return -1;
    }
    if (t->participant)
    {
        orv_tpset_error(TPEPROTO, "tpabort: transaction %s was begun by the caller of this service, which ends it",
                        t->xid.c_str());
        return -1;
    }
    conv_end_for_transaction(*c, t->xid);
    set_current(*c, nullptr);
    std::lock_guard<std::mutex> lk(t->m);
    if (!rollback_all(*t))
    {
        orv_tpset_error(TPEHAZARD,
                        "tpabort: transaction %s: a branch could not be rolled back now; recovery "
                        "rolls it back",
                        t->xid.c_str());
        return -1;
    }
    ORV_LOG(G_orv_debug, log_debug, "tpabort: transaction %s rolled back", t->xid.c_str());
    tperrno = 0;
    return 0;
}
