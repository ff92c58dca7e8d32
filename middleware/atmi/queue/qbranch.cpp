// qbranch.cpp - a queue space as a resource manager: the branch of a global
// transaction (rows tagged with its XID and a state) prepared, committed or
// rolled back, each step one short SQLite transaction; outcomes reached
// ahead of the coordinator (its time-out, an operator's decision) kept until
// it learns them; and the recovery of branches whose coordinator is gone.
#include "queue/qbranch.hpp"
#include "tx/tx.hpp"

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi::queue {

namespace {

// One meta entry for each branch, keyed by 'xa:' and the XID, holds its state. The message rows of
// the branch carry the XID in tranid, with state 1 when enqueued and 2 when dequeued.
const char SQL_STATE[] = "SELECT value FROM meta WHERE key = 'xa:' || ?1";
// OR IGNORE keeps an existing entry as it is, so a prepared or decided branch does not become
// active again; branch_mark() reads the state afterwards to find out.
const char SQL_MARK[] = "INSERT OR IGNORE INTO meta(key, value) VALUES ('xa:' || ?1, 'A')";
const char SQL_SET_STATE[] = "INSERT OR REPLACE INTO meta(key, value) VALUES ('xa:' || ?1, ?2)";
const char SQL_FORGET[] = "DELETE FROM meta WHERE key = 'xa:' || ?1";
// Commit and undo mirror each other: commit makes the enqueued rows ready and deletes the taken
// ones, undo deletes the enqueued rows and makes the taken ones ready. A row made ready loses its
// tranid and so leaves the branch.
const char SQL_ENQ_COMMIT[] = "UPDATE msg SET state = 0, tranid = '' WHERE tranid = ?1 AND state = 1";
const char SQL_DEQ_COMMIT[] = "DELETE FROM msg WHERE tranid = ?1 AND state = 2";
const char SQL_ENQ_UNDO[] = "DELETE FROM msg WHERE tranid = ?1 AND state = 1";
const char SQL_DEQ_UNDO[] = "UPDATE msg SET state = 0, tranid = '' WHERE tranid = ?1 AND state = 2";
// The prefix has three characters and substr counts from 1, so the XID starts at position 4:
// 'xa:abc' gives 'abc'.
const char SQL_BRANCHES[] = "SELECT substr(key, 4), value, (SELECT count(*) FROM msg WHERE tranid = substr(key, 4))"
                            " FROM meta WHERE key LIKE 'xa:%'";

// Runs one statement with the XID as ?1; a state other than 0 is bound as ?2, which SQL_SET_STATE
// needs. A statement that matches no row succeeds too, so a branch may have only enqueues or only
// dequeues.
bool run(Space &sp, TPQCTL *ctl, const char *sql, const std::string &xid, const char *what, char state = 0)
{
    sqlite3_stmt *s = sp.stmt(sql);
    if (!s)
        return sql_fail(sp, ctl, sqlite3_errcode(sp.db), what);
    StmtReset r{s};
    bind_text(s, 1, xid);
    if (state)
        sqlite3_bind_blob(s, 2, &state, 1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    return rc == SQLITE_DONE || sql_fail(sp, ctl, rc, what);
}

// Must run inside the caller's SQLite transaction: if the second statement fails, the rollback
// there takes back the first.
bool do_commit(Space &sp, TPQCTL *ctl, const std::string &xid, const char *what)
{
    return run(sp, ctl, SQL_ENQ_COMMIT, xid, what) && run(sp, ctl, SQL_DEQ_COMMIT, xid, what);
}

bool do_undo(Space &sp, TPQCTL *ctl, const std::string &xid, const char *what)
{
    return run(sp, ctl, SQL_ENQ_UNDO, xid, what) && run(sp, ctl, SQL_DEQ_UNDO, xid, what);
}

const char *op_text(BranchOp op)
{
    switch (op)
    {
    case BranchOp::prepare: return "preparing a transaction branch";
    case BranchOp::rollback: return "rolling back a transaction branch";
    case BranchOp::expire: return "rolling back a transaction branch that timed out";
    case BranchOp::decide_rollback: return "rolling back a transaction branch by hand";
    case BranchOp::decide_commit: return "committing a transaction branch by hand";
    default: return "committing a transaction branch";
    }
}

// 'A', 'P', or 0 when the space holds no such branch; -1 on failure.
int state_of(Space &sp, TPQCTL *ctl, const std::string &xid, const char *what)
{
    sqlite3_stmt *s = sp.stmt(SQL_STATE);
    if (!s)
        return sql_fail(sp, ctl, sqlite3_errcode(sp.db), what), -1;
    StmtReset r{s};
    bind_text(s, 1, xid);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW)
        return sql_fail(sp, ctl, rc, what), -1;
    std::string v = col_blob(s, 0);
    return v.empty() ? -1 : v[0];
}

}  // namespace

const char *branch_state_text(int state)
{
    switch (state)
    {
    case BS_ACTIVE: return "active";
    case BS_PREPARED: return "prepared";
    case BS_ROLLED_BACK: return "rolled back";
    case BS_COMMITTED: return "committed";
    default: return "unknown";
    }
}

// Registers the branch at its first work here, or checks that it is still active. It must run in
// the SQLite transaction that changes the message, which the caller rolls back on false. An entry
// left by expire thus refuses an enqueue that comes late.
bool branch_mark(Space &sp, const std::string &xid, TPQCTL *ctl, const char *what)
{
    if (!run(sp, ctl, SQL_MARK, xid, what))
        return false;
    int st = state_of(sp, ctl, xid, what);
    if (st == BS_ACTIVE)
        return true;
    if (st > 0)
        orv_tpset_error(TPETRAN, "queue space [%s]: transaction %s takes no more work here: its branch is %s",
                        sp.name.c_str(), xid.c_str(), branch_state_text(st));
    return false;
}

// Reads the state, changes the rows and stores or removes the branch entry in one SQLite
// transaction, so a crash leaves the branch either before or after the step. woke is set where
// messages may have become ready; forget is cleared where the entry must outlive the step.
bool branch_end_in(Space &sp, const std::string &xid, BranchOp op, TPQCTL *ctl)
{
    const char *what = op_text(op);
    if (!tx_begin(sp, ctl, what))
        return false;
    int st = state_of(sp, ctl, xid, what);
    if (st < 0)
        return tx_rollback(sp), false;
    // what the coordinator's step finds: done before, or decided otherwise
    bool rolled = st == 0 || st == BS_ROLLED_BACK, committed = st == BS_COMMITTED;
    bool ok = true, woke = false, forget = true;
    const char *mismatch = nullptr;
    switch (op)
    {
    case BranchOp::prepare:
        if (rolled || committed)
        {
            tx_rollback(sp);
            set_diag(ctl, QMENOMSG, "queue space [%s]: transaction %s has no branch here any more (%s)",
                     sp.name.c_str(), xid.c_str(), committed ? "committed by hand" : "rolled back");
            return false;
        }
        // Preparing changes only the entry; the rows keep their states and stay hidden until the
        // branch is committed or rolled back.
        ok = run(sp, ctl, SQL_SET_STATE, xid, what, BS_PREPARED);
        forget = false;
        break;
    case BranchOp::commit_one:
        // With no entry, commit_one reports the branch as rolled back, while commit takes the same
        // case as done before and succeeds.
        if (rolled)
        {
            tx_rollback(sp);
            set_diag(ctl, QMENOMSG, "queue space [%s]: transaction %s has no branch here any more (rolled back)",
                     sp.name.c_str(), xid.c_str());
            return false;
        }
        [[fallthrough]];
    case BranchOp::commit:
        // The rows were already undone, so only the mismatch is noted and the entry removed. The
        // first commit then fails with TPEHEURISTIC; a repeated one finds no entry and returns
        // true.
        if (st == BS_ROLLED_BACK)
            mismatch = "rolled back";
        else if (!committed && st != 0)
            ok = do_commit(sp, ctl, xid, what), woke = true;
        break;
    case BranchOp::rollback:
        if (committed)
            mismatch = "committed";
        else if (!rolled)
            ok = do_undo(sp, ctl, xid, what), woke = true;
        break;
    case BranchOp::expire:
    case BranchOp::decide_rollback:
        // expire accepts a transaction that has no entry yet and writes one; decide_rollback needs
        // a branch that exists.
        if (committed || (op == BranchOp::decide_rollback && st == 0))
        {
            tx_rollback(sp);
            set_diag(ctl, QMENOMSG, "queue space [%s]: transaction %s has no branch here to roll back", sp.name.c_str(),
                     xid.c_str());
            return false;
        }
        // the mark stays: later work of the transaction here is refused
        ok = (st == 0 || do_undo(sp, ctl, xid, what)) && run(sp, ctl, SQL_SET_STATE, xid, what, BS_ROLLED_BACK);
        woke = st != 0;
        forget = false;
        break;
    case BranchOp::decide_commit:
        // An active branch may still take more work, so only a prepared one can be committed by
        // hand.
        if (st != BS_PREPARED)
        {
            tx_rollback(sp);
            set_diag(ctl, QMENOMSG, "queue space [%s]: transaction %s has no prepared branch here to commit",
                     sp.name.c_str(), xid.c_str());
            return false;
        }
        ok = do_commit(sp, ctl, xid, what) && run(sp, ctl, SQL_SET_STATE, xid, what, BS_COMMITTED);
        woke = true;
        forget = false;
        break;
    }
    if (ok && forget && st != 0)
        ok = run(sp, ctl, SQL_FORGET, xid, what);
    if (!ok)
        return tx_rollback(sp), false;
    if (!tx_commit(sp, ctl, what))
        return false;
    // Both outcomes can make messages ready: a commit shows the enqueued ones, a rollback puts
    // back the taken ones.
    if (woke)
        wake_waiters(sp);
    if (mismatch)
    {
        // the branch is forgotten now: the coordinator has learnt its outcome
        orv_tpset_error(TPEHEURISTIC, "queue space [%s]: the branch of transaction %s was %s by hand before its %s",
                        sp.name.c_str(), xid.c_str(), mismatch, op == BranchOp::rollback ? "rollback" : "commit");
        return false;
    }
    ORV_LOG(G_orv_debug, log_debug, "queue space [%s]: %s %s done", sp.name.c_str(), what, xid.c_str());
    return true;
}

bool branch_end(const char *space, const std::string &xid, BranchOp op, TPQCTL *ctl, int64_t deadline_ms)
{
    Space *sp = space_open(space, ctl, deadline_ms, false);
    return sp && branch_end_in(*sp, xid, op, ctl);
}

bool branches_in(Space &sp, std::vector<BranchInfo> &out, TPQCTL *ctl)
{
    sqlite3_stmt *s = sp.stmt(SQL_BRANCHES);
    if (!s)
        return sql_fail(sp, ctl, sqlite3_errcode(sp.db), "listing transaction branches");
    StmtReset r{s};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    {
        BranchInfo b;
        b.xid = col_text(s, 0);
        std::string st = col_blob(s, 1);
        b.state = st.empty() ? BS_ACTIVE : st[0];
        b.prepared = b.state == BS_PREPARED;
        b.rows = (long)sqlite3_column_int64(s, 2);
        out.push_back(std::move(b));
    }
    return rc == SQLITE_DONE || sql_fail(sp, ctl, rc, "listing transaction branches");
}

bool list_branches(const char *space, std::vector<BranchInfo> &out, TPQCTL *ctl)
{
    Space *sp = space_open(space, ctl, 0, false);
    return sp && branches_in(*sp, out, ctl);
}

// Settles the branches whose coordinator is gone and returns how many, or -1 at the first failure.
// Those settled before the failure stay settled, as each is ended on its own.
long recover_branches(Space &sp, TPQCTL *ctl)
{
    std::vector<BranchInfo> all;
    // The whole list is read before a branch is changed, so the SELECT over meta is not running
    // while its entries are deleted.
    if (!branches_in(sp, all, ctl))
        return -1;
    long n = 0;
    for (auto &b : all)
    {
        if (tx::coordinator_alive(b.xid))
            continue;
        bool logged = tx::tlog_has_commit(b.xid);
        // Committing needs both the prepared state and a logged decision. A prepared branch
        // without a logged commit is rolled back, and so is one still active.
        bool commit = b.prepared && logged;
        if (b.state == BS_COMMITTED || b.state == BS_ROLLED_BACK)
        {
            // decided ahead of a coordinator that will not ask any more
            if (!run(sp, ctl, SQL_FORGET, b.xid, "forgetting a decided transaction branch"))
                return -1;
            // Committed here with a logged commit, or rolled back here without one, agrees; the
            // other two pairs are logged as a warning.
            if ((b.state == BS_COMMITTED) != logged)
                ORV_LOG(G_orv_debug, log_warn,
                        "queue space [%s]: transaction %s was %s here by hand, against its coordinator's decision",
                        sp.name.c_str(), b.xid.c_str(), b.state == BS_COMMITTED ? "committed" : "rolled back");
        }
        else if (!branch_end_in(sp, b.xid, commit ? BranchOp::commit : BranchOp::rollback, ctl))
            return -1;
        else
            ORV_LOG(G_orv_debug, log_warn, "queue space [%s]: transaction %s of a coordinator that is gone %s",
                    sp.name.c_str(), b.xid.c_str(), commit ? "committed (its decision was logged)" : "rolled back");
        n++;
    }
    return n;
}

}  // namespace orv::atmi::queue
