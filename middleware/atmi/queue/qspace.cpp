// qspace.cpp - opening a queue space: ORV_QDIR, the checks of the file, the
// schema (made on first use, refused when foreign), this thread's cached
// connection, write transactions and the busy handler that bounds waiting
// for another process by the caller's deadline.
#include "queue/qspace.hpp"
#include "queue/qbranch.hpp"

#include <orv/atmi/transport.hpp>
#include <orv/std/private_dir.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace orv::atmi::queue {

namespace {

constexpr int SCHEMA_VERSION = 1;
constexpr const char *FORMAT = "orvane-qspace";

const char SCHEMA[] = "CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
                      "CREATE TABLE msg(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " queue TEXT NOT NULL, state INTEGER NOT NULL, tranid TEXT NOT NULL DEFAULT '',"
                      " corrid BLOB, replyqueue TEXT NOT NULL, failurequeue TEXT NOT NULL,"
                      " cltid BLOB, urcode INTEGER NOT NULL, priority INTEGER NOT NULL,"
                      " enq_ms INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0,"
                      " avail_ms INTEGER NOT NULL DEFAULT 0, owner INTEGER NOT NULL DEFAULT 0,"
                      " body BLOB NOT NULL);"
                      "CREATE INDEX msg_q ON msg(queue, state, seq);"
                      "CREATE INDEX msg_c ON msg(queue, corrid) WHERE corrid IS NOT NULL;"
                      "PRAGMA user_version = 1;";

// This thread's connections, by file path; a forked child starts afresh.
struct Cache
{
    pid_t pid = 0;
    std::map<std::string, std::unique_ptr<Space>> spaces;
    ~Cache()
    {
        if (pid != getpid())
            for (auto &e : spaces)
                (void)e.second.release();  // the parent's: never closed here
    }
};
thread_local Cache t_cache;

std::mutex M_qdir_mutex;
std::string M_qdir_env, M_qdir;  // last checked ORV_QDIR value and its path

// Waits on a busy space until the operation's deadline, in short steps: a
// write transaction lasts about one fsync, so long sleeps would waste turns.
int busy_handler(void *arg, int n)
{
    Space *sp = static_cast<Space *>(arg);
    if (sp->noblock)
        return 0;
    if (sp->deadline_ms && now_ms() >= sp->deadline_ms)
        return 0;
    long us = n < 8 ? 50L << (n / 2) : 1000 + (long)(random() % 1000);
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
    return 1;
}

// The directory must be ours and private, and no other user may redirect
// the path to it: space files hold the messages.
bool check_qdir(const std::string &path, TPQCTL *ctl)
{
    orv::PathCheck c = orv::make_private_dir_tree(path);
    if (c.ok())
        return true;
    set_diag(ctl, QMEOS, "queue directory %s (ORV_QDIR): %s", path.c_str(), c.message.c_str());
    return false;
}

// Create the file ourselves so that it is private from the first byte
// (SQLite gives its -wal and -shm files the same mode). An existing file is
// only looked at, never opened: closing any descriptor of it would drop the
// locks that this process's other connections hold on it, and SQLite would
// then lose their writes. The mutex keeps a file that this process is
// creating (and will close) out of sight of its other threads.
std::mutex M_create_mutex;

bool check_file(const std::string &path, const char *space, TPQCTL *ctl)
{
    std::lock_guard<std::mutex> lk(M_create_mutex);
    struct stat st;
    bool ok = lstat(path.c_str(), &st) == 0;
    if (!ok && errno == ENOENT)
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            close(fd);  // new: no connection of this process has it yet
            return true;
        }
        ok = errno == EEXIST && lstat(path.c_str(), &st) == 0;  // another process was first
    }
    if (!ok)
        set_diag(ctl, QMEOS, "queue space [%s]: cannot open %s: %s", space, path.c_str(), strerror(errno));
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    {
        set_diag(ctl, QMESYSTEM, "queue space [%s]: %s is not a regular file of this user", space, path.c_str());
        ok = false;
    }
    return ok;
}

bool exec(Space &sp, TPQCTL *ctl, const char *sql, const char *what)
{
    int rc = sqlite3_exec(sp.db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || sql_fail(sp, ctl, rc, what);
}

// Make the schema in an empty file, or check that the file is one of ours.
bool check_schema(Space &sp, TPQCTL *ctl)
{
    const char *what = "opening the queue space";
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(sp.db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
    if (rc != SQLITE_OK)
        return sql_fail(sp, ctl, rc, what);
    rc = sqlite3_step(s);
    long tables = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    if (tables < 0)
        return sql_fail(sp, ctl, rc, what);
    if (tables == 0)
    {
        if (!tx_begin(sp, ctl, what))
            return false;
        // another process may have made it meanwhile
        rc = sqlite3_prepare_v2(sp.db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
        tables = (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        if (tables == 0)
        {
            unsigned char nonce[16];
            if (RAND_bytes(nonce, sizeof nonce) != 1)
            {
                tx_rollback(sp);
                set_diag(ctl, QMESYSTEM, "queue space [%s]: no random bytes for its identifier", sp.name.c_str());
                return false;
            }
            if (!exec(sp, ctl, SCHEMA, what))
            {
                tx_rollback(sp);
                return false;
            }
            rc = sqlite3_prepare_v2(sp.db,
                                    "INSERT INTO meta(key, value) VALUES ('format', ?1), ('space', ?2), "
                                    "('nonce', ?3)",
                                    -1, &s, nullptr);
            if (rc == SQLITE_OK)
            {
                sqlite3_bind_text(s, 1, FORMAT, -1, SQLITE_STATIC);
                sqlite3_bind_text(s, 2, sp.name.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_blob(s, 3, nonce, sizeof nonce, SQLITE_STATIC);
                rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(sp.db);
            }
            sqlite3_finalize(s);
            if (rc != SQLITE_OK)
                return sql_fail(sp, ctl, rc, what);
            ORV_LOG(G_orv_debug, log_info, "queue space [%s] created in %s", sp.name.c_str(), sp.path.c_str());
        }
        if (!tx_commit(sp, ctl, what))
            return false;
    }
    rc = sqlite3_prepare_v2(sp.db, "SELECT key, value FROM meta", -1, &s, nullptr);
    if (rc != SQLITE_OK)
    {
        set_diag(ctl, QMESYSTEM, "queue space [%s]: %s is not a queue space (%s)", sp.name.c_str(), sp.path.c_str(),
                 sqlite3_errmsg(sp.db));
        return false;
    }
    std::string format;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    {
        std::string k = col_text(s, 0);
        if (k == "format")
            format = col_blob(s, 1);
        else if (k == "nonce")
            sp.nonce = col_blob(s, 1);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        return sql_fail(sp, ctl, rc, what);
    if (format != FORMAT || sp.nonce.size() != 16)
    {
        set_diag(ctl, QMESYSTEM, "queue space [%s]: %s is not a queue space file", sp.name.c_str(), sp.path.c_str());
        return false;
    }
    rc = sqlite3_prepare_v2(sp.db, "PRAGMA user_version", -1, &s, nullptr);
    int version = (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    if (version != SCHEMA_VERSION)
    {
        set_diag(ctl, QMESYSTEM, "queue space [%s]: %s has format version %d, this program knows %d", sp.name.c_str(),
                 sp.path.c_str(), version, SCHEMA_VERSION);
        return false;
    }
    return true;
}

bool check_space_name(const char *name, TPQCTL *ctl)
{
    if (valid_space_name(name))
        return true;
    set_diag(ctl, QMEBADQUEUE, "queue space name [%.40s] must be 1 to %zu characters of A-Z a-z 0-9 _ -",
             name ? name : "(null)", NAME_MAX_LEN);
    return false;
}

std::unique_ptr<Space> open_new(const std::string &dir, const char *name, TPQCTL *ctl, int64_t deadline_ms,
                                bool noblock)
{
    auto sp = std::make_unique<Space>();
    sp->deadline_ms = deadline_ms;  // the open may wait for the space as well
    sp->noblock = noblock;
    sp->name = name;
    sp->path = dir + "/" + name + ".qs";
    sp->wake_path = dir + "/." + name + ".wake";
    if (!check_file(sp->path, name, ctl))
        return nullptr;
    int rc = sqlite3_open_v2(sp->path.c_str(), &sp->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
    {
        sql_fail(*sp, ctl, rc, "opening the queue space");
        return nullptr;
    }
    sqlite3_extended_result_codes(sp->db, 1);
    sqlite3_busy_handler(sp->db, busy_handler, sp.get());
    // WAL and FULL: an accepted message is on disk before the call returns.
    // Processes that open a new space at the same moment all switch it to
    // WAL; SQLite refuses all but one of them at once instead of through the
    // busy handler (each holds the lock the other waits for), so the steps
    // are tried again while the deadline allows.
    for (int n = 0; !exec(*sp, ctl, "PRAGMA journal_mode=WAL", "opening the queue space") ||
                    !exec(*sp, ctl, "PRAGMA synchronous=FULL", "opening the queue space") || !check_schema(*sp, ctl);
         n++)
        if (tperrno != TPETIME || !busy_handler(sp.get(), n))
            return nullptr;
    sp->wake_fd = open(sp->wake_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sp->wake_fd < 0)
    {
        set_diag(ctl, QMEOS, "queue space [%s]: cannot open its wake-up file %s: %s", name, sp->wake_path.c_str(),
                 strerror(errno));
        return nullptr;
    }
    // work left by a coordinator that died must not stay invisible or locked
    if (recover_branches(*sp, ctl) < 0)
        return nullptr;
    ORV_LOG(G_orv_debug, log_debug, "queue space [%s] open: %s", name, sp->path.c_str());
    return sp;
}

}  // namespace

Space::~Space()
{
    for (auto &e : stmts_)
        sqlite3_finalize(e.second);
    if (db)
        sqlite3_close_v2(db);
    if (wake_fd >= 0)
        close(wake_fd);
}

sqlite3_stmt *Space::stmt(const char *sql)
{
    auto it = stmts_.find(sql);
    if (it != stmts_.end())
        return it->second;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        return nullptr;
    stmts_[sql] = s;
    return s;
}

bool valid_space_name(const char *s)
{
    if (!s)
        return false;
    size_t n = strnlen(s, NAME_MAX_LEN + 1);
    if (n < 1 || n > NAME_MAX_LEN)
        return false;
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char)s[i];
        if (!(isalnum(c) || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool valid_queue_name(const char *s)
{
    if (!s)
        return false;
    size_t n = strnlen(s, NAME_MAX_LEN + 1);
    if (n < 1 || n > NAME_MAX_LEN || (n == 1 && s[0] == '*'))
        return false;
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char)s[i];
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

std::string qdir(TPQCTL *ctl)
{
    const char *env = getenv("ORV_QDIR");
    std::string key = env ? env : "";
    std::lock_guard<std::mutex> lk(M_qdir_mutex);
    if (!M_qdir.empty() && key == M_qdir_env)
        return M_qdir;
    std::string path = key;
    if (path.empty() && (path = orv::default_data_dir("qspace")).empty())
    {
        set_diag(ctl, QMEOS, "no queue directory: set ORV_QDIR (neither XDG_DATA_HOME nor HOME is set)");
        return "";
    }
    if (path[0] != '/')
    {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
        {
            set_diag(ctl, QMEOS, "queue directory %s (ORV_QDIR): cannot resolve a relative path: %s", path.c_str(),
                     strerror(errno));
            return "";
        }
        path = std::string(cwd) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!check_qdir(path, ctl))
        return "";
    M_qdir_env = key;
    M_qdir = path;
    return path;
}

Space *space_open(const char *name, TPQCTL *ctl, int64_t deadline_ms, bool noblock)
{
    if (!check_space_name(name, ctl))
        return nullptr;
    std::string dir = qdir(ctl);
    if (dir.empty())
        return nullptr;
    if (t_cache.pid != getpid())
    {
        for (auto &e : t_cache.spaces)
            (void)e.second.release();  // the parent's connections: never used or closed here
        t_cache.spaces.clear();
        t_cache.pid = getpid();
    }
    std::string key = dir + "/" + name;
    auto it = t_cache.spaces.find(key);
    Space *sp;
    if (it != t_cache.spaces.end())
        sp = it->second.get();
    else
    {
        std::unique_ptr<Space> fresh = open_new(dir, name, ctl, deadline_ms, noblock);
        if (!fresh)
            return nullptr;
        sp = fresh.get();
        t_cache.spaces[key] = std::move(fresh);
    }
    sp->deadline_ms = deadline_ms;
    sp->noblock = noblock;
    return sp;
}

void space_drop(Space *sp)
{
    for (auto it = t_cache.spaces.begin(); it != t_cache.spaces.end(); ++it)
        if (it->second.get() == sp)
        {
            t_cache.spaces.erase(it);
            return;
        }
}

bool tx_begin(Space &sp, TPQCTL *ctl, const char *what)
{
    sqlite3_stmt *s = sp.stmt("BEGIN IMMEDIATE");
    if (!s)
        return sql_fail(sp, ctl, sqlite3_errcode(sp.db), what);
    int rc = sqlite3_step(s);
    bool ok = rc == SQLITE_DONE || sql_fail(sp, ctl, rc, what);
    sqlite3_reset(s);
    return ok;
}

bool tx_commit(Space &sp, TPQCTL *ctl, const char *what)
{
    sqlite3_stmt *s = sp.stmt("COMMIT");
    int rc = s ? sqlite3_step(s) : sqlite3_errcode(sp.db);
    bool ok = rc == SQLITE_DONE || sql_fail(sp, ctl, rc, what);  // rolls back
    if (s)
        sqlite3_reset(s);
    return ok;
}

void tx_rollback(Space &sp)
{
    if (!sqlite3_get_autocommit(sp.db))
        sqlite3_exec(sp.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void wake_waiters(Space &sp)
{
    // one byte at offset 0: the file never grows, every write is an IN_MODIFY
    if (sp.wake_fd >= 0 && pwrite(sp.wake_fd, "w", 1, 0) < 0)
        ORV_LOG(G_orv_debug, log_warn, "queue space [%s]: wake-up file %s: %s", sp.name.c_str(), sp.wake_path.c_str(),
                strerror(errno));
}

const config::QueueDef *queue_def(const char *space, const char *qname, TPQCTL *ctl,
                                  std::shared_ptr<const config::DomainConfig> &hold)
{
    if (!check_space_name(space, ctl))
        return nullptr;
    std::string err;
    hold = config::domain_config(err);
    if (!hold)
    {
        set_diag(ctl, QMESYSTEM, "domain configuration: %s", err.c_str());
        return nullptr;
    }
    const config::SpaceDef *sd = hold->find_space(space);
    if (!sd)
    {
        set_diag(ctl, QMEBADQUEUE, "queue space [%s] is not defined in %s", space, hold->file.c_str());
        return nullptr;
    }
    if (!valid_queue_name(qname))
    {
        set_diag(ctl, QMEBADQUEUE, "queue name [%.40s] must be 1 to %zu printable characters without spaces",
                 qname ? qname : "(null)", NAME_MAX_LEN);
        return nullptr;
    }
    const config::QueueDef *q = sd->find(qname);
    if (!q)
        set_diag(ctl, QMEBADQUEUE, "queue [%s] is not defined in queue space [%s] of %s (and it has no \"*\" queue)",
                 qname, space, hold->file.c_str());
    return q;
}

MsgInfo read_msg(Space &sp, sqlite3_stmt *s, bool with_body)
{
    MsgInfo m;
    m.seq = sqlite3_column_int64(s, 0);
    m.queue = col_text(s, 1);
    m.msgid = make_msgid(sp.nonce, m.seq);
    m.corrid = col_blob(s, 2);
    m.replyqueue = col_text(s, 3);
    m.failurequeue = col_text(s, 4);
    m.state = sqlite3_column_int(s, 5);
    m.tries = sqlite3_column_int(s, 6);
    m.enq_ms = sqlite3_column_int64(s, 7);
    m.avail_ms = sqlite3_column_int64(s, 8);
    m.owner = (long)sqlite3_column_int64(s, 9);
    m.size = (size_t)sqlite3_column_bytes(s, 10);
    if (with_body)
        m.body = col_blob(s, 10);
    return m;
}

std::string make_msgid(const std::string &nonce, int64_t seq)
{
    std::string id(ID_LEN, '\0');
    memcpy(&id[0], nonce.data(), std::min<size_t>(nonce.size(), 16));
    for (int i = 0; i < 8; i++)
        id[16 + i] = (char)((uint64_t)seq >> (56 - 8 * i));
    return id;
}

bool parse_msgid(const std::string &nonce, const char *msgid, int64_t &seq)
{
    if (nonce.size() != 16 || memcmp(msgid, nonce.data(), 16) != 0)
        return false;
    for (int i = 24; i < 32; i++)
        if (msgid[i])
            return false;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | (unsigned char)msgid[16 + i];
    seq = (int64_t)v;
    return seq > 0;
}

}  // namespace orv::atmi::queue
