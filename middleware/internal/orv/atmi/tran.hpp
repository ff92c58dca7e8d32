// tran.hpp - what the server runtime asks of the transaction manager: a
// service that a request in a global transaction reaches works inside that
// transaction (tpgetlev() true, its queue work part of it) until it ends.
// Its branches are reported to the coordinator through the decision-log
// directory (ORV_TLOGDIR/<xid>.join), so that a participant that dies still
// has its work rolled back by the coordinator.
#pragma once

#include <set>
#include <string>

namespace orv::atmi::tx {

// Joins the calling thread's context to transaction `xid` (from a request
// frame) for one service. false, with tperrno TPETRAN and a log line, when
// `xid` is not a transaction identifier.
bool join_service(const std::string &xid);
// The service ended: the context leaves the transaction. `failed` (TPFAIL,
// no reply, the service's own failure) marks the transaction rollback-only.
void leave_service(bool failed);

// ---- for orvadmin ---------------------------------------------------------------
// true when the coordinator of `xid` runs (or runs on another node).
bool coordinator_running(const std::string &xid);
// true when `xid` has the form of this domain's transaction identifiers.
bool valid_transaction_id(const std::string &xid);
// Drops the decision-log records (and branch notes) of transactions whose
// coordinator is gone and that no branch in `needed` still refers to. The
// number dropped, -1 with tperrno set when the directory cannot be read.
long drop_finished_records(const std::set<std::string> &needed);

}  // namespace orv::atmi::tx
