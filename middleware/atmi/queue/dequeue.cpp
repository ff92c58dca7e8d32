// dequeue.cpp - tpdequeue: takes (or, with TPQPEEK, reads) the next message
// of a queue in its order, or the one with a given msgid or corrid, waiting
// for one with TPQWAIT.
#include "client/context.hpp"
#include "queue/qbranch.hpp"
#include "tx/tx.hpp"
#include <orv/atmi/interrupt.hpp>

#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cstring>

using namespace orv::atmi;
using namespace orv::atmi::queue;

namespace {

constexpr long DEQ_FLAGS = TPNOTRAN | TPSIGRSTRT | TPNOCHANGE | TPNOTIME | TPNOBLOCK | TPTRANSUSPEND | TPNOABORT;
// TPQCORRID, TPQREPLYQ, TPQFAILUREQ and TPQMSGID are accepted although they select nothing here:
// take() sets them in the record on return, so a record from one call can be passed to the next.
constexpr long DEQ_QFLAGS =
    TPQGETBYMSGID | TPQGETBYCORRID | TPQPEEK | TPQWAIT | TPQCORRID | TPQREPLYQ | TPQFAILUREQ | TPQMSGID;

#define COLS  "SELECT seq, corrid, replyqueue, failurequeue, cltid, urcode, body FROM msg "
// A dequeue sees only state 0. A message enqueued in a transaction that has not committed, or
// already taken by one, has another state, so even the transaction that enqueued a message cannot
// take it before the commit.
#define READY "queue = ?1 AND state = 0 AND avail_ms <= ?2 "
// Indexed by Request::lifo: 0 takes the lowest seq, 1 the highest. With messages 5, 6 and 7 ready,
// the first gives 5 and the second 7. take() reads the columns by their position in COLS, so both
// must change together.
const char *const SQL_FIRST[2] = {COLS "WHERE " READY "ORDER BY seq LIMIT 1",
                                  COLS "WHERE " READY "ORDER BY seq DESC LIMIT 1"};
const char *const SQL_CORRID[2] = {COLS "WHERE " READY "AND corrid = ?3 ORDER BY seq LIMIT 1",
                                   COLS "WHERE " READY "AND corrid = ?3 ORDER BY seq DESC LIMIT 1"};
// The queue and state conditions hold for a msgid too: the id of a message in another queue of the
// space finds nothing.
const char SQL_MSGID[] = COLS "WHERE " READY "AND seq = ?3";
const char SQL_DELETE[] = "DELETE FROM msg WHERE seq = ?1";
// in a transaction the message is only hidden until its commit
const char SQL_TX_TAKE[] = "UPDATE msg SET state = 2, tranid = ?2 WHERE seq = ?1";
#undef COLS
#undef READY

// A "no" lets tpdequeue wait and look again, while "failed" ends the call.
enum class Found
{
    yes,
    no,
    failed
};

struct Request
{
    const char *space;
    const char *queue;
    TPQCTL *ctl;
    char **data;
    long *len;
    long flags;
    bool lifo;
    bool peek;
    int64_t seq = 0;  // TPQGETBYMSGID
    std::string xid;  // global transaction, "" when none
};

std::string type_of(char *buf)
{
    const char *t = buffer_type_name(buf);
    return t ? t : "?";
}

// Fill the record from the selected row and hand out the buffer; for a
// dequeue the row is deleted in the same transaction, so that a message is
// either still there or handed out.
Found take(Space &sp, Request &r)
{
    const char *what = r.peek ? "tpdequeue (peek)" : "tpdequeue";
    const char *sql = (r.ctl->flags & TPQGETBYMSGIDOLD)    ? SQL_MSGID
                      : (r.ctl->flags & TPQGETBYCORRIDOLD) ? SQL_CORRID[r.lifo]
                                                           : SQL_FIRST[r.lifo];
    sqlite3_stmt *s = sp.stmt(sql);
    // Both statements are prepared before the transaction opens. Inside a global transaction the
    // row is not deleted but set to state 2 with the XID; do_commit() deletes it later, or
    // do_undo() makes it ready again.
    sqlite3_stmt *del = r.peek ? nullptr : sp.stmt(r.xid.empty() ? SQL_DELETE : SQL_TX_TAKE);
    if (!s || (!r.peek && !del))
        return sql_fail(sp, r.ctl, sqlite3_errcode(sp.db), what), Found::failed;
    // The SELECT and the DELETE or UPDATE share one SQLite transaction, so the row removed is the
    // row read. A peek changes nothing and opens none.
    if (!r.peek && !tx_begin(sp, r.ctl, what))
        return Found::failed;
    StmtReset reset{s};
    std::string q = r.queue;
    bind_text(s, 1, q);
    sqlite3_bind_int64(s, 2, wall_ms());
    if (sql == SQL_MSGID)
        sqlite3_bind_int64(s, 3, r.seq);
    else if (r.ctl->flags & TPQGETBYCORRIDOLD)
        bind_blob(s, 3, r.ctl->corrid, ID_LEN);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW)
    {
        if (rc == SQLITE_DONE)
        {
            tx_rollback(sp);
            return Found::no;
        }
        return sql_fail(sp, r.ctl, rc, what), Found::failed;
    }
    int64_t seq = sqlite3_column_int64(s, 0);
    const void *body = sqlite3_column_blob(s, 6);
    size_t blen = (size_t)sqlite3_column_bytes(s, 6);
    char *nb = nullptr;
    long nl = 0;
    // A message that cannot be decoded is not discarded: it stays in the queue, where
    // peek_messages() shows its type as "?" and delete_message() can remove it.
    if (!buffer_from_wire(static_cast<const char *>(body), blen, &nb, &nl))
    {
        tx_rollback(sp);
        set_diag(r.ctl, QMESYSTEM, "%s [%s/%s]: message %lld is damaged: its buffer cannot be read", what, r.space,
                 r.queue, (long long)seq);
        return Found::failed;
    }
    // The type is compared before the row is touched, so a mismatch leaves the message in the
    // queue.
    if ((r.flags & TPNOCHANGE) && type_of(nb) != type_of(*r.data))
    {
        std::string got = type_of(nb);
        if (nb)
            tpfree(nb);
        tx_rollback(sp);
        orv_tpset_error(TPEOTYPE, "%s [%s/%s]: the message is of type %s, but TPNOCHANGE asks for %s", what, r.space,
                        r.queue, got.c_str(), type_of(*r.data).c_str());
        return Found::failed;
    }
    TPQCTL &c = *r.ctl;
    // Copied out while the row is current. The control record gets these values only after the
    // commit, so a failed commit leaves its msgid, corrid and queue names as the caller had them.
    std::string corrid = col_blob(s, 1), replyq = col_text(s, 2), failq = col_text(s, 3), cltid = col_blob(s, 4);
    long urcode = (long)sqlite3_column_int64(s, 5);
    if (!r.peek)
    {
        StmtReset rd{del};
        sqlite3_bind_int64(del, 1, seq);
        if (!r.xid.empty())
            bind_text(del, 2, r.xid);
        rc = sqlite3_step(del);
        // The mark goes into the same SQLite transaction as the UPDATE, so a row tagged with an
        // XID has the branch entry through which it is later committed or undone. If the branch is
        // no longer active, the message stays ready.
        if (rc == SQLITE_DONE && !r.xid.empty() && !branch_mark(sp, r.xid, r.ctl, what))
        {
            tx_rollback(sp);
            if (nb)
                tpfree(nb);
            return Found::failed;
        }
        if (rc != SQLITE_DONE || !tx_commit(sp, r.ctl, what))
        {
            if (rc != SQLITE_DONE)
                sql_fail(sp, r.ctl, rc, what);
            if (nb)
                tpfree(nb);
            return Found::failed;
        }
    }
    std::string id = make_msgid(sp.nonce, seq);
    memcpy(c.msgid, id.data(), ID_LEN);
    // Zeroed first, so a stored corrid shorter than the field is followed by zeros and not by
    // bytes of an earlier one.
    memset(c.corrid, 0, sizeof c.corrid);
    memcpy(c.corrid, corrid.data(), std::min(corrid.size(), sizeof c.corrid));
    snprintf(c.replyqueue, sizeof c.replyqueue, "%s", replyq.c_str());
    snprintf(c.failurequeue, sizeof c.failurequeue, "%s", failq.c_str());
    memset(&c.cltid, 0, sizeof c.cltid);
    memcpy(c.cltid.clientdata, cltid.data(), std::min(cltid.size(), sizeof c.cltid.clientdata));
    c.urcode = urcode;
    // on return the flags say which of the message's fields are set
    c.flags &= ~(TPQCORRID | TPQREPLYQ | TPQFAILUREQ);
    c.flags |= TPQMSGID | (corrid.empty() ? 0 : TPQCORRID) | (replyq.empty() ? 0 : TPQREPLYQ) |
               (failq.empty() ? 0 : TPQFAILUREQ);
    // The caller's old buffer is freed only now, when nothing can fail any more; after the
    // failures above it is still the caller's.
    if (*r.data && *r.data != nb)
        tpfree(*r.data);
    *r.data = nb;
    *r.len = nl;
    ORV_LOG(G_orv_debug, log_debug, "%s [%s/%s]: message %lld (%zu bytes)", what, r.space, r.queue, (long long)seq,
            blen);
    return Found::yes;
}

std::string selector_text(const Request &r)
{
    if (r.ctl->flags & TPQGETBYMSGIDOLD)
        return " with the given msgid";
    if (r.ctl->flags & TPQGETBYCORRIDOLD)
        return " with the given corrid";
    return "";
}

}  // namespace

// Checks the arguments, finds the queue, opens the space, joins the transaction, then calls take()
// until it finds a message, fails, or the wait ends. Returns 0 with *data and *len replaced, or
// -1.
extern "C" int tpdequeue(char *qspace, char *qname, TPQCTL *ctl, char **data, long *len, long flags)
{
    if (!qspace || !qname || !ctl || !data || !len)
    {
        orv_tpset_error(TPEINVAL, "tpdequeue: queue space, queue name, control record or buffer pointer is null");
        return -1;
    }
    ctl->diagnostic = 0;
    ctl->diagmsg[0] = '\0';
    if (flags & ~DEQ_FLAGS)
    {
        orv_tpset_error(TPEINVAL, "tpdequeue: flags 0x%lx are not valid here", flags & ~DEQ_FLAGS);
        return -1;
    }
    if (*data && !orv_is_typed_buffer(*data))
    {
        orv_tpset_error(TPEINVAL, "tpdequeue: *data is not a typed buffer");
        return -1;
    }
    if (ctl->flags & ~DEQ_QFLAGS)
    {
        set_diag(ctl, QMEINVAL, "tpdequeue: control record flags 0x%lx are not supported", ctl->flags & ~DEQ_QFLAGS);
        return -1;
    }
    if ((ctl->flags & TPQGETBYMSGIDOLD) && (ctl->flags & TPQGETBYCORRIDOLD))
    {
        set_diag(ctl, QMEINVAL, "tpdequeue: choose one of TPQGETBYMSGID and TPQGETBYCORRID");
        return -1;
    }
    std::shared_ptr<const config::DomainConfig> cfg;
    const config::QueueDef *def = queue_def(qspace, qname, ctl, cfg);
    if (!def)
        return -1;
    Context *c = ctx_current();
    if (!c)
        return -1;
    int64_t deadline = ctx_call_deadline(*c, flags);
    bool noblock = flags & TPNOBLOCK;
    Space *sp = space_open(qspace, ctl, deadline, noblock);
    if (!sp)
        return -1;
    Request r{qspace, qname, ctl, data, len, flags, def->lifo, (ctl->flags & TPQPEEK) != 0, 0, {}};
    // A peek removes nothing, so it does not join the global transaction and r.xid stays empty.
    if (!r.peek && !tx::join_queue(*c, qspace, flags, r.xid))
        return -1;
    if ((ctl->flags & TPQGETBYMSGIDOLD) && !parse_msgid(sp->nonce, ctl->msgid, r.seq))
    {
        set_diag(ctl, QMEBADMSGID, "tpdequeue [%s/%s]: the msgid is not one of queue space [%s]", qspace, qname,
                 qspace);
        return -1;
    }
    // TPNOBLOCK wins over TPQWAIT: with both set, an empty queue gives QMENOMSG at once.
    bool wait = (ctl->flags & TPQWAIT) && !noblock;
    Waiter waiter;
    std::string dir;
    // The waiter is armed before the first look at the queue. Armed after it, a message stored
    // between the look and the wait could go unnoticed.
    if (wait)
    {
        dir = qdir(ctl);
        if (dir.empty() || !waiter.arm(dir, qspace, ctl))
            return -1;
    }
    for (;;)
    {
        Found f = take(*sp, r);
        if (f == Found::yes)
        {
            tperrno = 0;
            return 0;
        }
        if (f == Found::failed)
            return -1;
        if (!wait)
        {
            set_diag(ctl, QMENOMSG, "no message in queue [%s] of queue space [%s]%s", qname, qspace,
                     selector_text(r).c_str());
            return -1;
        }
        // A wake-up is only a hint, as another dequeuer may have taken the message, so the loop
        // looks again. The deadline is tested only when nothing woke the wait, so a message that
        // came at the last moment is still tried for; a deadline of 0 is never reached.
        bool woken = waiter.wait(deadline);
        if (!woken && interrupt_requested("tpdequeue"))
            return -1;
        if (!woken && deadline && now_ms() >= deadline)
        {
            orv_tpset_error(TPETIME, "tpdequeue [%s/%s]: no message%s arrived within the time-out (TPQWAIT)", qspace,
                            qname, selector_text(r).c_str());
            return -1;
        }
    }
}
