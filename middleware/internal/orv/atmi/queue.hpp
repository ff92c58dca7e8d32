// queue.hpp - persistent queue spaces: the storage contract that
// tpenqueue/tpdequeue, the forwarder (orvqfwd) and orvadmin share.
//
// ---- Files ----------------------------------------------------------------
// A queue space NAME is the SQLite database ORV_QDIR/NAME.qs (default
// ORV_QDIR: ${XDG_DATA_HOME:-~/.local/share}/orvane/qspace), opened directly
// by every process that uses it; there is no queue server. ORV_QDIR is
// created with mode 0700 and refused when it is not a directory of this user
// that only this user can write; a space file is created with mode 0600 and
// refused when it is a link or not a regular file of this user. Space names
// are 1..15 characters of [A-Za-z0-9_-] (they become a file name); queue
// names 1..15 printable ASCII characters without space.
// Next to it, ORV_QDIR/.NAME.wake: the wake-up file (see Waiting).
//
// ---- Schema (user_version = 1) ---------------------------------------------
//   meta(key TEXT PRIMARY KEY, value BLOB)
//       "format" = "orvane-qspace", "space" = NAME, "nonce" = 16 random bytes
//       chosen when the space was made. A file without this row is refused
//       as foreign (QMESYSTEM), as is one that SQLite cannot read.
//   msg(seq INTEGER PRIMARY KEY AUTOINCREMENT,   -- arrival order, never reused
//       queue TEXT, state INTEGER, tranid TEXT,   -- see States
//       corrid BLOB,                               -- 32 bytes, NULL when none
//       replyqueue TEXT, failurequeue TEXT, cltid BLOB (96), urcode INTEGER,
//       priority INTEGER, enq_ms INTEGER,          -- CLOCK_REALTIME ms
//       tries INTEGER,                             -- forwarder attempts made
//       avail_ms INTEGER,                          -- not handed out before
//       owner INTEGER,                             -- pid holding a MS_TAKEN row
//       body BLOB)                                 -- wire form of the buffer
//   Index msg_q(queue, state, seq), msg_c(queue, corrid).
// msgid (32 bytes) = the space's nonce (16) + seq (8, big-endian) + 8 zero
// bytes: unique over the life of the space without an index of its own, and
// a msgid of another space is recognised (QMEBADMSGID).
//
// ---- States ------------------------------------------------------------------
//   MS_READY   visible to dequeue and peek
//   MS_TX_ENQ  enqueued by global transaction `tranid`, visible at commit
//   MS_TX_DEQ  dequeued by `tranid`, deleted at commit, MS_READY at abort
//   MS_TAKEN   being worked on by the forwarder `owner`; back to MS_READY when
//              that process is gone (taken back on its restart)
// Only MS_READY rows are handed out. The non-transactional calls write
// MS_READY rows and delete on dequeue.
//
// ---- Transaction branches ------------------------------------------------------
// The work of global transaction XID in a space is its MS_TX_ENQ/MS_TX_DEQ
// rows tagged with the XID and the meta row "xa:XID" = 'A' (active) or 'P'
// (prepared), made in the same SQLite transaction as its first row; 'R' and
// 'C' record an outcome reached ahead of the coordinator (see BranchState). Each step
// below is one short write transaction; a prepared branch is on disk.
// Whoever opens a space first in a process finishes the branches whose
// coordinator is gone: committed when the decision log holds their commit
// record, rolled back otherwise (presumed abort).
//
// ---- Locking -------------------------------------------------------------------
// Every change is one short SQLite write transaction (BEGIN IMMEDIATE ..
// COMMIT), WAL mode, synchronous=FULL: a committed enqueue survives a SIGKILL
// of every process and a power cut. No SQLite lock is held across a
// middleware call or a wait. A busy space is retried until the caller's
// deadline (TPETIME past it, TPEBLOCK at once with TPNOBLOCK).
// Connections are per thread and per process (a forked child opens its own).
//
// ---- Waiting -------------------------------------------------------------------
// TPQWAIT watches .NAME.wake with inotify (IN_MODIFY); every enqueue writes
// one byte to it after its commit. The watch is set before the queue is
// looked at, so an enqueue between the look and the wait still wakes the
// waiter; an unrelated wake-up only costs one more look. No polling, no
// process to run, and it works between any processes of this user.
//
// ---- Diagnostics -----------------------------------------------------------------
// Queue failures set tperrno TPEDIAGNOSTIC and, when a TPQCTL is given, its
// `diagnostic` (QME*) and `diagmsg` (what was wrong: the queue or space
// name, the file and the system error); the same text goes to the log.
//   QMEBADQUEUE  unknown or malformed space or queue name
//   QMENOMSG     nothing to dequeue (names the queue and the selector)
//   QMEBADMSGID  a msgid that no message of this space could have
//   QMEOS        the file system refused (file, system error: full, read-only)
//   QMESYSTEM    a damaged or foreign space file, or an internal fault
//   QMEINVAL     flags or arguments that do not fit together
#pragma once

#include <atmi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orv::atmi::queue {

constexpr size_t NAME_MAX_LEN = 15;  // space and queue names
constexpr size_t ID_LEN = 32;        // msgid, corrid

enum MsgState
{
    MS_READY = 0,
    MS_TX_ENQ = 1,
    MS_TX_DEQ = 2,
    MS_TAKEN = 3,
};

// Name checks (diagnostic QMEBADQUEUE on `ctl` when they fail).
bool valid_space_name(const char *s);
bool valid_queue_name(const char *s);

// ORV_QDIR, created and checked; "" with a diagnostic when unusable.
std::string qdir(TPQCTL *ctl);

// One stored message as the admin tools and the forwarder see it.
struct MsgInfo
{
    int64_t seq = 0;
    std::string queue;
    std::string msgid;   // 32 bytes
    std::string corrid;  // 32 bytes, or "" for none
    std::string replyqueue, failurequeue;
    int state = MS_READY;
    int tries = 0;
    int64_t enq_ms = 0;
    int64_t avail_ms = 0;
    long owner = 0;
    std::string type;  // buffer type ("UBF", "STRING/sub", ...)
    size_t size = 0;   // bytes stored
    std::string body;  // wire form (filled only where asked)
};

struct QueueStat
{
    std::string name;
    long depth = 0;         // MS_READY messages
    long taken = 0;         // MS_TAKEN (being worked on)
    int64_t oldest_ms = 0;  // enq_ms of the oldest message, 0 when empty
};

// ---- admin and forwarder operations -----------------------------------------
// All return false with tperrno (and ctl's diagnostic when given) set.

// Queues of a space that hold messages or are configured, with counts.
bool list_queues(const char *space, std::vector<QueueStat> &out, TPQCTL *ctl);
// Messages of a queue in dequeue order, without removing them.
bool peek_messages(const char *space, const char *queue, bool with_body, std::vector<MsgInfo> &out, TPQCTL *ctl);
// Delete one message by msgid (QMENOMSG when it is not there).
bool delete_message(const char *space, const char *queue, const std::string &msgid, TPQCTL *ctl);

// Forwarder: take the next ready message of `queue` whose avail_ms has come,
// counting the attempt (kept even if the transaction rolls back): inside the
// calling thread's global transaction as its dequeue (MS_TX_DEQ), outside
// one marked MS_TAKEN by this process. false with
// QMENOMSG when there is none; *next_ms, when given, receives the earliest
// avail_ms of a message still waiting for its retry delay, as a now_ms()
// deadline (0: none; the store keeps wall-clock times).
bool take_message(const char *space, const char *queue, MsgInfo &m, int64_t *next_ms, TPQCTL *ctl);
// The attempt succeeded: store the reply (wire form, corrid of the message,
// the service's user code) on `replyq` when it is not "", and delete the
// message, in one transaction (the caller's global one when it has one).
bool finish_message(const char *space, const MsgInfo &m, const char *replyq, const std::string &reply_wire, long urcode,
                    TPQCTL *ctl);
// The attempt failed: back to MS_READY, not before avail_ms (a now_ms()
// deadline); or, when `failq` is given, moved to that queue as a new ready
// message. Neither touches a message that a transaction holds.
bool retry_message(const char *space, const MsgInfo &m, int64_t avail_ms, TPQCTL *ctl);
bool fail_message(const char *space, const MsgInfo &m, const char *failq, TPQCTL *ctl);
// Every MS_TAKEN message of the space becomes MS_READY again: run by the
// forwarder at start while it holds the space's forwarder lock, so they are
// all left over from one that ended. Returns how many, -1 on failure.
long recover_taken(const char *space, TPQCTL *ctl);

// ---- transaction branches -----------------------------------------------------
// A branch's state, the value of its meta row.
enum BranchState : char
{
    BS_ACTIVE = 'A',
    BS_PREPARED = 'P',
    // decided ahead of the coordinator (its work undone or made visible);
    // kept until the coordinator's own step learns it, and refusing more work
    BS_ROLLED_BACK = 'R',  // by the transaction's time-out, or by hand
    BS_COMMITTED = 'C',    // by hand (a prepared branch only)
};
const char *branch_state_text(int state);  // "active", "prepared", ...

// The coordinator's steps, and the decisions taken ahead of it. A step that
// finds the branch decided the other way forgets it and fails with tperrno
// TPEHEURISTIC.
enum class BranchOp
{
    prepare,          // 'A' -> 'P'; fails (QMENOMSG) when the branch was rolled back
    commit,           // after prepare; a branch already finished counts as done
    commit_one,       // one-phase: fails (QMENOMSG) when the branch was rolled back
    rollback,         // undo; a branch already finished counts as done
    expire,           // the time-out: undo, -> 'R' (also where no work is yet)
    decide_rollback,  // an operator: undo an active or prepared branch, -> 'R'
    decide_commit,    // an operator: commit a prepared branch, -> 'C'
};
// deadline_ms (now_ms(), 0: none) bounds the wait for a busy space (TPETIME).
bool branch_end(const char *space, const std::string &xid, BranchOp op, TPQCTL *ctl, int64_t deadline_ms = 0);

// A branch as `orvadmin transactions` shows it.
struct BranchInfo
{
    std::string xid;
    char state = BS_ACTIVE;
    bool prepared = false;
    long rows = 0;
};
bool list_branches(const char *space, std::vector<BranchInfo> &out, TPQCTL *ctl);

// Waits until something is enqueued in a space (any process). Arm it before
// looking at the queue: an enqueue after arm() ends the next wait() at once.
class Waiter
{
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;
    // Watch the wake-up file of `space` in `qdir` (several spaces may be
    // watched); false with a diagnostic when it cannot.
    bool arm(const std::string &qdir, const char *space, TPQCTL *ctl);
    // true on a wake-up; false on time-out (deadline_ms, 0: none), a signal,
    // or when `stop_fd` (-1: none) becomes readable.
    bool wait(int64_t deadline_ms, int stop_fd = -1);
    int fd() const;

private:
    int fd_ = -1;
};

// Set tperrno TPEDIAGNOSTIC (the text as its reason), ctl's diagnostic and
// diagmsg, and log the text with the caller's position: an empty queue at
// info level, a refusal of the caller's input as a warning, a fault of the
// file or the system as an error.
void set_diag_at(const char *file, long line, const char *func, TPQCTL *ctl, long code, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
#define set_diag(ctl, code, ...) ::orv::atmi::queue::set_diag_at(__FILE__, __LINE__, __func__, ctl, code, __VA_ARGS__)

// msgid <-> seq of a space with `nonce`.
std::string make_msgid(const std::string &nonce, int64_t seq);
bool parse_msgid(const std::string &nonce, const char *msgid, int64_t &seq);

}  // namespace orv::atmi::queue
