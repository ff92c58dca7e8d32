// qbranch.cpp - a queue space as a resource manager: the branch of a global
// transaction (rows tagged with its XID and a state) prepared, committed or
// rolled back, each step one short SQLite transaction; and the recovery of
// branches whose coordinator is gone.
#include "queue/qbranch.hpp"
#include "tx/tx.hpp"

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi::queue {

namespace {

const char SQL_STATE[] = "SELECT value FROM meta WHERE key = 'xa:' || ?1";
const char SQL_MARK[] = "INSERT OR IGNORE INTO meta(key, value) VALUES ('xa:' || ?1, 'A')";
const char SQL_PREPARED[] = "UPDATE meta SET value = 'P' WHERE key = 'xa:' || ?1";
const char SQL_FORGET[] = "DELETE FROM meta WHERE key = 'xa:' || ?1";
const char SQL_ENQ_COMMIT[] = "UPDATE msg SET state = 0, tranid = '' WHERE tranid = ?1 AND state = 1";
const char SQL_DEQ_COMMIT[] = "DELETE FROM msg WHERE tranid = ?1 AND state = 2";
const char SQL_ENQ_UNDO[] = "DELETE FROM msg WHERE tranid = ?1 AND state = 1";
const char SQL_DEQ_UNDO[] = "UPDATE msg SET state = 0, tranid = '' WHERE tranid = ?1 AND state = 2";
const char SQL_BRANCHES[] = "SELECT substr(key, 4), value, (SELECT count(*) FROM msg WHERE tranid = substr(key, 4))"
                            " FROM meta WHERE key LIKE 'xa:%'";

bool run(Space &sp, TPQCTL *ctl, const char *sql, const std::string &xid, const char *what)
{
    sqlite3_stmt *s = sp.stmt(sql);
    if (!s)
        return sql_fail(sp, ctl, sqlite3_errcode(sp.db), what);
    StmtReset r{s};
    bind_text(s, 1, xid);
    int rc = sqlite3_step(s);
    return rc == SQLITE_DONE || sql_fail(sp, ctl, rc, what);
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

bool branch_mark(Space &sp, const std::string &xid, TPQCTL *ctl, const char *what)
{
    return run(sp, ctl, SQL_MARK, xid, what);
}

bool branch_end_in(Space &sp, const std::string &xid, BranchOp op, TPQCTL *ctl)
{
    const char *what = op == BranchOp::prepare    ? "preparing a transaction branch"
                       : op == BranchOp::rollback ? "rolling back a transaction branch"
                                                  : "committing a transaction branch";
    if (!tx_begin(sp, ctl, what))
        return false;
    int st = state_of(sp, ctl, xid, what);
    if (st < 0)
        return tx_rollback(sp), false;
    if (st == 0)
    {
        tx_rollback(sp);
        if (op == BranchOp::commit || op == BranchOp::rollback)
            return true;  // finished before (by recovery, or an earlier attempt)
        set_diag(ctl, QMENOMSG, "queue space [%s]: transaction %s has no branch here any more (rolled back)",
                 sp.name.c_str(), xid.c_str());
        return false;
    }
    bool ok;
    bool woke = false;
    switch (op)
    {
    case BranchOp::prepare: ok = run(sp, ctl, SQL_PREPARED, xid, what); break;
    case BranchOp::commit:
    case BranchOp::commit_one:
        ok = run(sp, ctl, SQL_ENQ_COMMIT, xid, what) && run(sp, ctl, SQL_DEQ_COMMIT, xid, what) &&
             run(sp, ctl, SQL_FORGET, xid, what);
        woke = true;
        break;
    default:
        ok = run(sp, ctl, SQL_ENQ_UNDO, xid, what) && run(sp, ctl, SQL_DEQ_UNDO, xid, what) &&
             run(sp, ctl, SQL_FORGET, xid, what);
        woke = true;
        break;
    }
    if (!ok)
        return tx_rollback(sp), false;
    if (!tx_commit(sp, ctl, what))
        return false;
    if (woke)
        wake_waiters(sp);
    ORV_LOG(G_orv_debug, log_debug, "queue space [%s]: %s %s done", sp.name.c_str(), what, xid.c_str());
    return true;
}

bool branch_end(const char *space, const std::string &xid, BranchOp op, TPQCTL *ctl)
{
    Space *sp = space_open(space, ctl, 0, false);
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
        b.prepared = col_blob(s, 1) == "P";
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

long recover_branches(Space &sp, TPQCTL *ctl)
{
    std::vector<BranchInfo> all;
    if (!branches_in(sp, all, ctl))
        return -1;
    long n = 0;
    for (auto &b : all)
    {
        if (tx::coordinator_alive(b.xid))
            continue;
        bool commit = b.prepared && tx::tlog_has_commit(b.xid);
        if (!branch_end_in(sp, b.xid, commit ? BranchOp::commit : BranchOp::rollback, ctl))
            return -1;
        ORV_LOG(G_orv_debug, log_warn, "queue space [%s]: transaction %s of a coordinator that is gone %s",
                sp.name.c_str(), b.xid.c_str(), commit ? "committed (its decision was logged)" : "rolled back");
        n++;
    }
    return n;
}

}  // namespace orv::atmi::queue
