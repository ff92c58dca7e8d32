// qadmin.cpp - what orvadmin shows and does in a queue space: the queues with
// their depth and age, the messages of a queue, deleting one message.
#include "client/context.hpp"
#include "queue/qspace.hpp"

#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <map>

namespace orv::atmi::queue {

namespace {

// Admin calls wait for a busy space as long as a call would.
Space *open_for_admin(const char *space, TPQCTL *ctl)
{
    // The time-out is taken as seconds: a value of 30 gives a deadline 30000 ms from now.
    return space_open(space, ctl, now_ms() + process_timeout() * 1000L, false);
}

// Rebuilds the buffer to ask for its type, then frees it. A body that cannot be read gives "?", a
// null buffer "NULL", and a buffer with a subtype both names with a slash between them.
std::string wire_type(const std::string &body)
{
    char *b = nullptr;
    long l = 0;
    if (!buffer_from_wire(body.data(), body.size(), &b, &l))
        return "?";
    // One byte longer than the longest names and zeroed, so a name that fills its whole field
    // still ends in a NUL.
    char type[XATMI_TYPE_LEN + 1] = {0}, sub[XATMI_SUBTYPE_LEN + 1] = {0};
    std::string t = "NULL";
    if (b && tptypes(b, type, sub) >= 0)
        t = sub[0] ? std::string(type) + "/" + sub : std::string(type);
    if (b)
        tpfree(b);
    return t;
}

}  // namespace

// Merges the configured queues with those that have rows in the space, sorted by name; a queue
// found in both appears once. The list is appended to only after the whole result was read, so a
// failure adds nothing.
bool list_queues(const char *space, std::vector<QueueStat> &out, TPQCTL *ctl)
{
    Space *sp = open_for_admin(space, ctl);
    if (!sp)
        return false;
    std::map<std::string, QueueStat> by_name;
    std::string err;
    auto cfg = config::domain_config(err);
    if (cfg)
        if (const config::SpaceDef *sd = cfg->find_space(space))
            for (const auto &q : sd->queues)
                if (q.name != "*")
                    by_name[q.name].name = q.name;
    // A comparison is 0 or 1 in SQLite, so each sum counts rows. Four rows with states 0, 0, 1 and
    // 3 give depth 2 and taken 1, while the oldest time is the minimum over all four.
    sqlite3_stmt *s = sp->stmt("SELECT queue, sum(state = 0), sum(state = 3), min(enq_ms) FROM msg GROUP BY queue");
    if (!s)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), "listing queues");
    StmtReset r{s};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    {
        QueueStat &q = by_name[col_text(s, 0)];
        q.name = col_text(s, 0);
        q.depth = (long)sqlite3_column_int64(s, 1);
        q.taken = (long)sqlite3_column_int64(s, 2);
        q.oldest_ms = sqlite3_column_int64(s, 3);
    }
    if (rc != SQLITE_DONE)
        return sql_fail(*sp, ctl, rc, "listing queues");
    for (auto &e : by_name)
        out.push_back(e.second);
    return true;
}

// Lists the messages in the queue's own order, those held by transactions included, since the
// query does not ask for a state. If reading fails midway, out keeps the messages read so far.
bool peek_messages(const char *space, const char *queue, bool with_body, std::vector<MsgInfo> &out, TPQCTL *ctl)
{
    std::shared_ptr<const config::DomainConfig> cfg;
    const config::QueueDef *def = queue_def(space, queue, ctl, cfg);
    if (!def)
        return false;
    Space *sp = open_for_admin(space, ctl);
    if (!sp)
        return false;
    const char *sql = def->lifo ? "SELECT " QUEUE_MSG_COLS " FROM msg WHERE queue = ?1 ORDER BY seq DESC"
                                : "SELECT " QUEUE_MSG_COLS " FROM msg WHERE queue = ?1 ORDER BY seq";
    sqlite3_stmt *s = sp->stmt(sql);
    if (!s)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), "reading messages");
    StmtReset r{s};
    std::string q = queue;
    bind_text(s, 1, q);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    {
        // The body is read even when the caller does not want it, because the type is worked out
        // from it.
        MsgInfo m = read_msg(*sp, s, true);
        m.type = wire_type(m.body);
        if (!with_body)
            m.body.clear();
        out.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE)
        return sql_fail(*sp, ctl, rc, "reading messages");
    return true;
}

bool delete_message(const char *space, const char *queue, const std::string &msgid, TPQCTL *ctl)
{
    if (!valid_queue_name(queue))
    {
        set_diag(ctl, QMEBADQUEUE, "queue name [%.40s] is not valid", queue);
        return false;
    }
    Space *sp = open_for_admin(space, ctl);
    if (!sp)
        return false;
    int64_t seq = 0;
    // The length is checked first, since parse_msgid() gets only a pointer.
    if (msgid.size() != ID_LEN || !parse_msgid(sp->nonce, msgid.data(), seq))
    {
        set_diag(ctl, QMEBADMSGID, "the msgid is not one of queue space [%s]", space);
        return false;
    }
    // A message that an open transaction added or took (state 1 or 2) belongs to that branch and
    // is left alone. The queue condition keeps a msgid from deleting a message of another queue.
    sqlite3_stmt *s = sp->stmt("DELETE FROM msg WHERE seq = ?1 AND queue = ?2 AND state IN (0, 3)");
    if (!s)
        return sql_fail(*sp, ctl, sqlite3_errcode(sp->db), "deleting a message");
    StmtReset r{s};
    std::string q = queue;
    sqlite3_bind_int64(s, 1, seq);
    bind_text(s, 2, q);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        return sql_fail(*sp, ctl, rc, "deleting a message");
    // A DELETE that matches no row also ends in SQLITE_DONE, so the count of changed rows tells
    // the two cases apart.
    if (sqlite3_changes(sp->db) == 0)
    {
        set_diag(ctl, QMENOMSG, "no message with that msgid in queue [%s] of queue space [%s]", queue, space);
        return false;
    }
    ORV_LOG(G_orv_debug, log_info, "queue space [%s]: message %lld of queue [%s] deleted", space, (long long)seq,
            queue);
    return true;
}

}  // namespace orv::atmi::queue
