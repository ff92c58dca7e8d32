// enqueue.cpp - tpenqueue: stores a typed buffer (with its call info) as a
// message of a persistent queue, durably, and tells waiting dequeuers.
#include "client/context.hpp"
#include "queue/qbranch.hpp"
#include "tx/tx.hpp"

#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cstring>

using namespace orv::atmi;
using namespace orv::atmi::queue;

namespace {

constexpr long ENQ_FLAGS = TPNOTRAN | TPSIGRSTRT | TPNOCHANGE | TPTRANSUSPEND | TPNOBLOCK | TPNOABORT | TPNOTIME;
// Options of the control record that enqueue honours; the others (priority,
// placement, times, quality of service) are refused rather than ignored.
constexpr long ENQ_QFLAGS = TPQCORRID | TPQREPLYQ | TPQFAILUREQ | TPQMSGID;

const char INSERT_SQL[] = "INSERT INTO msg(queue, state, tranid, corrid, replyqueue, failurequeue, cltid, urcode,"
                          " priority, enq_ms, body) VALUES (?1, ?2, ?11, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// A reply or failure queue name from the record: NUL-terminated within its
// field and a valid queue name.
bool record_queue(TPQCTL *ctl, const char *field, const char *what, std::string &out)
{
    // Looking one byte past the longest name tells a full field from an unterminated one: a name
    // of exactly TMQNAMELEN characters passes, while one without its NUL gives TMQNAMELEN + 1 and
    // is refused before valid_queue_name() could read on past the field.
    size_t n = strnlen(field, TMQNAMELEN + 1);
    if (n > TMQNAMELEN || !valid_queue_name(field))
    {
        set_diag(ctl, QMEBADQUEUE, "tpenqueue: %s [%.*s] is not a queue name (1 to %d printable characters)", what,
                 (int)std::min<size_t>(n, TMQNAMELEN), field, TMQNAMELEN);
        return false;
    }
    out.assign(field, n);
    return true;
}

}  // namespace

// Goes through the checks, the conversion of the buffer and the joining of the transaction, then
// stores the row and the branch mark in one SQLite transaction. Returns 0 only after that has
// committed, with the new msgid in the record.
extern "C" int tpenqueue(char *qspace, char *qname, TPQCTL *ctl, char *data, long len, long flags)
{
    if (!qspace || !qname || !ctl)
    {
        orv_tpset_error(TPEINVAL, "tpenqueue: queue space, queue name or control record is null");
        return -1;
    }
    ctl->diagnostic = 0;
    ctl->diagmsg[0] = '\0';
    if (flags & ~ENQ_FLAGS)
    {
        orv_tpset_error(TPEINVAL, "tpenqueue: flags 0x%lx are not valid here", flags & ~ENQ_FLAGS);
        return -1;
    }
    // TPQMSGID passes the mask because a successful call sets it in the record, which can then be
    // used for the next message.
    if (ctl->flags & ~ENQ_QFLAGS)
    {
        set_diag(ctl, QMEINVAL,
                 "tpenqueue: control record flags 0x%lx are not supported (only TPQCORRID, TPQREPLYQ, "
                 "TPQFAILUREQ)",
                 ctl->flags & ~ENQ_QFLAGS);
        return -1;
    }
    std::string replyq, failq;
    if ((ctl->flags & TPQREPLYQ) && !record_queue(ctl, ctl->replyqueue, "replyqueue", replyq))
        return -1;
    if ((ctl->flags & TPQFAILUREQ) && !record_queue(ctl, ctl->failurequeue, "failurequeue", failq))
        return -1;
    std::shared_ptr<const config::DomainConfig> cfg;
    if (!queue_def(qspace, qname, ctl, cfg))
        return -1;
    // Converted before join_queue(), so a buffer that cannot be converted fails the call before
    // the queue space joins the caller's transaction.
    std::string body;
    if (!buffer_to_wire(data, len, body))
        return -1;
    Context *c = ctx_current();
    if (!c)
        return -1;
    std::string xid;
    if (!tx::join_queue(*c, qspace, flags, xid))
        return -1;
    int64_t deadline = ctx_call_deadline(*c, flags);
    Space *sp = space_open(qspace, ctl, deadline, flags & TPNOBLOCK);
    if (!sp)
        return -1;
    const char *what = "tpenqueue";
    sqlite3_stmt *s = sp->stmt(INSERT_SQL);
    if (!s)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), what), -1;
    if (!tx_begin(*sp, ctl, what))
        return -1;
    int rc;
    {
        StmtReset r{s};
        std::string q = qname;
        bind_text(s, 1, q);
        // State and tranid belong together: a row outside a transaction is ready at once, one
        // inside carries the XID by which SQL_ENQ_COMMIT and SQL_ENQ_UNDO find it.
        sqlite3_bind_int(s, 2, xid.empty() ? MS_READY : MS_TX_ENQ);
        bind_text(s, 11, xid);
        if (ctl->flags & TPQCORRID)
            bind_blob(s, 3, ctl->corrid, ID_LEN);
        else
            sqlite3_bind_null(s, 3);
        bind_text(s, 4, replyq);
        bind_text(s, 5, failq);
        // the enqueuer's client, when this context has joined the domain
        if (c->ep)
            bind_blob(s, 6, c->cltid.clientdata, sizeof c->cltid.clientdata);
        else
            sqlite3_bind_null(s, 6);
        sqlite3_bind_int64(s, 7, ctl->urcode);
        sqlite3_bind_int64(s, 8, ctl->priority);
        sqlite3_bind_int64(s, 9, wall_ms());
        bind_blob(s, 10, body.data(), body.size());
        rc = sqlite3_step(s);
        if (rc != SQLITE_DONE)
            return sql_fail(*sp, ctl, rc, what), -1;
    }
    // Read before branch_mark(), whose own INSERT on this connection could replace the last rowid.
    // This number is the seq that orders the queue and goes into the msgid.
    int64_t seq = sqlite3_last_insert_rowid(sp->db);
    if (!xid.empty() && !branch_mark(*sp, xid, ctl, what))
        return tx_rollback(*sp), -1;
    if (!tx_commit(*sp, ctl, what))
        return -1;
    // Waking comes after the commit: a dequeuer woken earlier would look, find nothing and go back
    // to waiting.
    if (xid.empty())
        wake_waiters(*sp);  // a transaction's message shows at its commit
    // The id is built from the nonce of the space and seq; tpdequeue with TPQGETBYMSGID turns it
    // back into seq with the same nonce.
    std::string id = make_msgid(sp->nonce, seq);
    memcpy(ctl->msgid, id.data(), ID_LEN);
    ctl->flags |= TPQMSGID;
    ORV_LOG(G_orv_debug, log_debug, "tpenqueue [%s/%s]: message %lld stored (%zu bytes)", qspace, qname, (long long)seq,
            body.size());
    tperrno = 0;
    return 0;
}
