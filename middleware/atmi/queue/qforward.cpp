// qforward.cpp - the store operations of the forwarder of automatic queues:
// take a message (attempt counted), finish it with its reply, put it back
// for a retry, move it to its failure queue, and take back what a forwarder
// that died was working on. In a global transaction the take and the reply
// are part of it (MS_TX_DEQ / MS_TX_ENQ rows), outside one MS_TAKEN marks
// the message.
#include "client/context.hpp"
#include "queue/qbranch.hpp"
#include "tx/tx.hpp"

#include <atmi.h>
#include <orvstd.h>

#include <unistd.h>

namespace orv::atmi::queue {

namespace {

Space *open_fwd(const char *space, TPQCTL *ctl)
{
    // the forwarder waits for a busy space without limit: it has no caller
    return space_open(space, ctl, 0, false);
}

// Stored times are wall-clock ms (they outlive a reboot); the forwarder waits
// for them with now_ms() deadlines.
int64_t stored_time(int64_t local_ms) { return wall_ms() + (local_ms - now_ms()); }
int64_t local_time(int64_t stored_ms) { return now_ms() + (stored_ms - wall_ms()); }

bool step_done(Space &sp, TPQCTL *ctl, sqlite3_stmt *s, const char *what)
{
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return true;
    return sql_fail(sp, ctl, rc, what);
}

// In one transaction: run `ins` (bound already; null for none), delete
// message `seq`; wake waiters when something was stored.
bool replace_message(Space &sp, TPQCTL *ctl, const char *what, sqlite3_stmt *ins, int64_t seq)
{
    // a row that a transaction holds is that transaction's to remove
    sqlite3_stmt *del = sp.stmt("DELETE FROM msg WHERE seq = ?1 AND state IN (0, 3)");
    if (!del)
        return sql_fail(sp, ctl, sqlite3_errcode(sp.db), what);
    StmtReset r{del};
    sqlite3_bind_int64(del, 1, seq);
    if (!tx_begin(sp, ctl, what) || (ins && !step_done(sp, ctl, ins, what)) || !step_done(sp, ctl, del, what) ||
        !tx_commit(sp, ctl, what))
        return false;
    if (ins)
        wake_waiters(sp);
    return true;
}

// The calling thread's transaction for work in `space`: its XID, "" when
// there is none; false when it can take no more work.
bool tx_of(const char *space, std::string &xid)
{
    xid.clear();
    Context *c = ctx_current_if_any();
    return !c || tx::join_queue(*c, space, 0, xid);
}

}  // namespace

bool take_message(const char *space, const char *queue, MsgInfo &m, int64_t *next_ms, TPQCTL *ctl)
{
    const char *what = "taking a message";
    if (next_ms)
        *next_ms = 0;
    std::string xid;
    Space *sp = open_fwd(space, ctl);
    if (!sp || !tx_of(space, xid))
        return false;
    sqlite3_stmt *sel = sp->stmt("SELECT " QUEUE_MSG_COLS " FROM msg"
                                 " WHERE queue = ?1 AND state = 0 AND avail_ms <= ?2 ORDER BY seq LIMIT 1");
    // the attempt counts even when the transaction rolls back
    sqlite3_stmt *upd = xid.empty()
                            ? sp->stmt("UPDATE msg SET state = 3, owner = ?2, tries = tries + 1 WHERE seq = ?1")
                            : sp->stmt("UPDATE msg SET state = 2, tranid = ?3, tries = tries + 1 WHERE seq = ?1");
    sqlite3_stmt *nxt = sp->stmt("SELECT min(avail_ms) FROM msg WHERE queue = ?1 AND state = 0 AND avail_ms > ?2");
    if (!sel || !upd || !nxt)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), what);
    if (!tx_begin(*sp, ctl, what))
        return false;
    std::string q = queue;
    int64_t now = wall_ms();
    StmtReset r1{sel}, r2{upd}, r3{nxt};
    bind_text(sel, 1, q);
    sqlite3_bind_int64(sel, 2, now);
    int rc = sqlite3_step(sel);
    if (rc != SQLITE_ROW)
    {
        if (rc != SQLITE_DONE)
            return sql_fail(*sp, ctl, rc, what);
        tx_rollback(*sp);
        if (next_ms)
        {
            bind_text(nxt, 1, q);
            sqlite3_bind_int64(nxt, 2, now);
            if (sqlite3_step(nxt) == SQLITE_ROW)
                *next_ms = local_time(sqlite3_column_int64(nxt, 0));
        }
        set_diag(ctl, QMENOMSG, "no message in queue [%s] of queue space [%s]", queue, space);
        return false;
    }
    m = read_msg(*sp, sel, true);
    m.tries++;
    m.state = xid.empty() ? MS_TAKEN : MS_TX_DEQ;
    m.owner = xid.empty() ? (long)getpid() : 0;
    sqlite3_bind_int64(upd, 1, m.seq);
    if (xid.empty())
        sqlite3_bind_int64(upd, 2, m.owner);
    else
        bind_text(upd, 3, xid);
    if (!step_done(*sp, ctl, upd, what) || (!xid.empty() && !branch_mark(*sp, xid, ctl, what)))
        return tx_rollback(*sp), false;
    return tx_commit(*sp, ctl, what);
}

bool finish_message(const char *space, const MsgInfo &m, const char *replyq, const std::string &reply_wire, long urcode,
                    TPQCTL *ctl)
{
    std::string xid;
    Space *sp = open_fwd(space, ctl);
    if (!sp || !tx_of(space, xid))
        return false;
    // in a transaction the reply shows, and the message goes, at its commit
    sqlite3_stmt *ins = sp->stmt("INSERT INTO msg(queue, state, tranid, corrid, replyqueue, failurequeue, urcode,"
                                 " priority, enq_ms, body) VALUES (?1, ?6, ?7, ?2, '', '', ?5, 0, ?3, ?4)");
    if (!ins)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), "storing the reply");
    StmtReset r{ins};
    sqlite3_bind_int(ins, 6, xid.empty() ? MS_READY : MS_TX_ENQ);
    bind_text(ins, 7, xid);
    std::string q = replyq ? replyq : "";
    bind_text(ins, 1, q);
    if (m.corrid.empty())
        sqlite3_bind_null(ins, 2);
    else
        bind_blob(ins, 2, m.corrid.data(), m.corrid.size());
    sqlite3_bind_int64(ins, 3, wall_ms());
    bind_blob(ins, 4, reply_wire.data(), reply_wire.size());
    sqlite3_bind_int64(ins, 5, urcode);
    if (xid.empty())
        return replace_message(*sp, ctl, "storing the reply", q.empty() ? nullptr : ins, m.seq);
    const char *what = "storing the reply";
    // the message row is the transaction's already (taken by it)
    return q.empty() || (tx_begin(*sp, ctl, what) && step_done(*sp, ctl, ins, what) && tx_commit(*sp, ctl, what));
}

bool retry_message(const char *space, const MsgInfo &m, int64_t avail_ms, TPQCTL *ctl)
{
    const char *what = "putting a message back for its retry";
    Space *sp = open_fwd(space, ctl);
    if (!sp)
        return false;
    sqlite3_stmt *s = sp->stmt("UPDATE msg SET state = 0, owner = 0, avail_ms = ?2 WHERE seq = ?1 AND state IN (0, 3)");
    if (!s)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), what);
    StmtReset r{s};
    sqlite3_bind_int64(s, 1, m.seq);
    sqlite3_bind_int64(s, 2, stored_time(avail_ms));
    return tx_begin(*sp, ctl, what) && step_done(*sp, ctl, s, what) && tx_commit(*sp, ctl, what);
}

bool fail_message(const char *space, const MsgInfo &m, const char *failq, TPQCTL *ctl)
{
    Space *sp = open_fwd(space, ctl);
    if (!sp)
        return false;
    // moved as a new message (new seq, so it keeps the order of arrival there)
    sqlite3_stmt *ins = sp->stmt("INSERT INTO msg(queue, state, corrid, replyqueue, failurequeue, cltid, urcode,"
                                 " priority, enq_ms, tries, body) SELECT ?2, 0, corrid, replyqueue, '', cltid, urcode,"
                                 " priority, ?3, tries, body FROM msg WHERE seq = ?1 AND state IN (0, 3)");
    if (!ins)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), "moving a message to its failure queue");
    StmtReset r{ins};
    std::string q = failq ? failq : "";
    sqlite3_bind_int64(ins, 1, m.seq);
    bind_text(ins, 2, q);
    sqlite3_bind_int64(ins, 3, wall_ms());
    return replace_message(*sp, ctl, "moving a message to its failure queue", q.empty() ? nullptr : ins, m.seq);
}

long recover_taken(const char *space, TPQCTL *ctl)
{
    const char *what = "taking back messages of a forwarder that ended";
    Space *sp = open_fwd(space, ctl);
    if (!sp)
        return -1;
    sqlite3_stmt *s = sp->stmt("UPDATE msg SET state = 0, owner = 0 WHERE state = 3");
    if (!s)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), what), -1;
    StmtReset r{s};
    if (!tx_begin(*sp, ctl, what) || !step_done(*sp, ctl, s, what))
        return -1;
    long n = sqlite3_changes(sp->db);
    if (!tx_commit(*sp, ctl, what))
        return -1;
    return n;
}

}  // namespace orv::atmi::queue
