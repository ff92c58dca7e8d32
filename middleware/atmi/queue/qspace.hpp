// qspace.hpp - an open queue space inside libatmi: the SQLite connection of
// this thread, its prepared statements, and the helpers that every queue
// operation uses (write transactions, error mapping, queue definitions).
// The storage contract itself is in orv/atmi/queue.hpp.
#pragma once

#include <orv/atmi/config.hpp>
#include <orv/atmi/queue.hpp>
#include <orv/atmi/transport.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace orv::atmi::queue {

class Space
{
public:
    ~Space();
    sqlite3 *db = nullptr;
    std::string name;
    std::string path;       // the .qs file
    std::string wake_path;  // the wake-up file
    std::string nonce;      // 16 bytes, part of every msgid
    int wake_fd = -1;
    // the current operation's limits, read by the busy handler
    int64_t deadline_ms = 0;  // 0: no limit
    bool noblock = false;
    // A prepared statement of this connection, made on first use.
    sqlite3_stmt *stmt(const char *sql);

private:
    std::unordered_map<const char *, sqlite3_stmt *> stmts_;
};

// This thread's connection to `name` (opened and checked on first use), set
// up for an operation that may wait for the space until deadline_ms.
// Null with a diagnostic (or TPETIME/TPEBLOCK) set.
Space *space_open(const char *name, TPQCTL *ctl, int64_t deadline_ms, bool noblock);
// Forget this thread's connection to a space after a failure that may have
// left it unusable; the next use opens it again.
void space_drop(Space *sp);

// Report a failed SQLite call `rc` of operation `what`: TPETIME or TPEBLOCK
// for a busy space, QMEOS for the file system, QMESYSTEM for a damaged file.
// Always returns false.
bool sql_fail(Space &sp, TPQCTL *ctl, int rc, const char *what);

// Write transactions: BEGIN IMMEDIATE .. COMMIT, ROLLBACK on failure.
bool tx_begin(Space &sp, TPQCTL *ctl, const char *what);
bool tx_commit(Space &sp, TPQCTL *ctl, const char *what);
void tx_rollback(Space &sp);

// Tell waiters of the space that something was enqueued.
void wake_waiters(Space &sp);

// The definition of queue `qname` in space `space`; null with QMEBADQUEUE
// (unknown space or queue) or QMESYSTEM (unreadable configuration) set.
// The configuration is kept alive in `hold`.
const config::QueueDef *queue_def(const char *space, const char *qname, TPQCTL *ctl,
                                  std::shared_ptr<const config::DomainConfig> &hold);

// The columns that read_msg() expects, in this order, for a SELECT from msg.
#define QUEUE_MSG_COLS "seq, queue, corrid, replyqueue, failurequeue, state, tries, enq_ms, avail_ms, owner, body"
// One row selected with QUEUE_MSG_COLS (the body only when with_body).
MsgInfo read_msg(Space &sp, sqlite3_stmt *s, bool with_body);

// Resets a statement on every exit.
struct StmtReset
{
    sqlite3_stmt *s;
    ~StmtReset()
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// Bind text/blob helpers (SQLITE_STATIC: the caller keeps the data alive
// until the statement is reset).
inline int bind_text(sqlite3_stmt *s, int i, const std::string &v)
{
    return sqlite3_bind_text(s, i, v.data(), (int)v.size(), SQLITE_STATIC);
}
inline int bind_blob(sqlite3_stmt *s, int i, const void *p, size_t n)
{
    return sqlite3_bind_blob(s, i, p, (int)n, SQLITE_STATIC);
}
inline std::string col_blob(sqlite3_stmt *s, int i)
{
    const void *p = sqlite3_column_blob(s, i);
    int n = sqlite3_column_bytes(s, i);
    return p ? std::string(static_cast<const char *>(p), (size_t)n) : std::string();
}
inline std::string col_text(sqlite3_stmt *s, int i)
{
    const unsigned char *p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char *>(p)) : std::string();
}

}  // namespace orv::atmi::queue
