// tx.hpp - the transaction manager inside libatmi: a thread's global
// transaction, the branches it opened in resource managers, and what the
// queue spaces (the built-in resource manager) ask of it.
//
// An XID's text is "NODE.PID.START.SEQ.RAND" (NODE: ORV_NODEID of the
// coordinator, PID and START: its process id and start time in clock ticks,
// SEQ: a counter of that process, RAND: 16 random hex digits). It is unique
// across the domain and over time, and it tells anyone on the node whether
// the coordinator still runs. The text is what branches are tagged with and
// what TPTRANID carries (NUL-terminated in its 96 bytes).
//
// Presumed abort: a decision to commit is the file ORV_TLOGDIR/<xid>.commit,
// written and fsynced before phase 2; no file means rolled back.
#pragma once

#include "client/context.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::atmi::tx {

struct Txn
{
    std::mutex m;  // held while it is committed or rolled back (also by its time-out)
    std::string xid;
    int64_t deadline_ms = 0;   // 0: no time-out
    bool participant = false;  // joined for a service, not begun here
    // Written by its thread and by the time-out's: under fields_m (a leaf lock).
    std::mutex fields_m;
    bool rollback_only = false;
    bool ended = false;                 // committed or rolled back by tpcommit/tpabort
    std::string why;                    // why it must roll back
    std::vector<std::string> branches;  // queue spaces joined, in join order
};

// The transaction current in context c (null when none).
std::shared_ptr<Txn> current(Context &c);
void set_current(Context &c, std::shared_ptr<Txn> t);
// tpscmt's setting of the context (TP_CMT_COMPLETE until changed).
long commit_mode(Context &c);
void set_commit_mode(Context &c, long mode);

// Joins the context's transaction to queue space `space` for an operation
// made with `flags`: the XID to tag its rows with, "" outside a transaction
// (or with TPNOTRAN). false with tperrno TPETRAN when the transaction can no
// longer take work (rolled back, timed out).
bool join_queue(Context &c, const char *space, long flags, std::string &xid);

// Mark the transaction rollback-only; a participant tells its coordinator.
void mark_rollback_only(Txn &t, const std::string &why);
// tpcommit or tpabort has finished with it.
void set_ended(Txn &t);

// The time-out: at its deadline a transaction of this process that is not
// being committed is marked rollback-only and its branches (those that
// participants reported too) are rolled back, keeping a mark in each space
// that refuses later work (BranchOp::expire).
void watch_deadline(const std::shared_ptr<Txn> &t);
// It ended before its deadline: nothing to watch any more.
void unwatch_deadline(const Txn &t);
// The limit of one step on a branch (ORV_TOUT): a space busy past it is
// left to recovery, and the caller gets TPEHAZARD.
int64_t branch_deadline();
// A call made in the context's transaction failed with `err`: it must roll back.
void call_failed(Context &c, const std::string &svc, int err);

// Branches and rollback-only marks that participants reported for `xid`
// (ORV_TLOGDIR/<xid>.join: one line per branch, "!why" for rollback-only).
bool join_note(const std::string &xid, const std::string &line);
void join_read(const std::string &xid, std::vector<std::string> &branches, std::string &rollback_why);

// XID text that this manager could have made (safe as a file name).
bool valid_xid(const std::string &xid);
// A new XID (text above).
std::string new_xid();
// true when the coordinator of `xid` runs on another node or still runs here.
bool coordinator_alive(const std::string &xid);

// Decision log. tlog_commit writes and fsyncs the commit record; false with
// tperrno set when it could not be made durable.
bool tlog_commit(const std::string &xid, const std::vector<std::string> &branches);
bool tlog_has_commit(const std::string &xid);
void tlog_forget(const std::string &xid);

// Test-only: ORV_TX_CRASH=STEP kills this process with SIGKILL at STEP
// ("commit": on entering tpcommit, "prepare": before phase 1, "decision":
// after phase 1 before the log, "phase2": after the log before phase 2);
// ORV_TX_CRASH=STEP:stop stops it there (SIGSTOP) until it gets SIGCONT.
void crash_point(const char *step);

}  // namespace orv::atmi::tx
