// tran.hpp - what the server runtime asks of the transaction manager: a
// service that a request in a global transaction reaches works inside that
// transaction (tpgetlev() true, its queue work part of it) until it ends.
// Its branches are reported to the coordinator through the decision-log
// directory (ORV_TLOGDIR/<xid>.join), so that a participant that dies still
// has its work rolled back by the coordinator.
#pragma once

#include <string>

namespace orv::atmi::tx {

// Joins the calling thread's context to transaction `xid` (from a request
// frame) for one service. false, with tperrno TPETRAN and a log line, when
// `xid` is not a transaction identifier.
bool join_service(const std::string &xid);
// The service ended: the context leaves the transaction. `failed` (TPFAIL,
// no reply, the service's own failure) marks the transaction rollback-only.
void leave_service(bool failed);

}  // namespace orv::atmi::tx
