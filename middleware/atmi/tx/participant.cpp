// participant.cpp - a service working inside its caller's transaction, and
// what participants report to the coordinator: the spaces they joined and
// whether the transaction must roll back.
#include "tx/tx.hpp"

#include <orv/atmi/tran.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <cstring>

namespace orv::atmi::tx {

// Lets a service work inside its caller's transaction: join_service puts a participant Txn in the
// context, and leave_service takes it out, marking it rollback-only if the service failed. The
// first reason given is kept and, for a participant, goes to the .join file as a "!" line, written
// after fields_m is released.
void mark_rollback_only(Txn &t, const std::string &why)
{
    {
        std::lock_guard<std::mutex> lk(t.fields_m);
        if (t.rollback_only)
            return;
        t.rollback_only = true;
        t.why = why;
    }
    if (t.participant)
        join_note(t.xid, "!" + why);
}

void set_ended(Txn &t)
{
    {
        std::lock_guard<std::mutex> lk(t.fields_m);
        t.ended = true;
    }
    unwatch_deadline(t);
}

void call_failed(Context &c, const std::string &svc, int err)
{
    std::shared_ptr<Txn> t = current(c);
    if (t)
        mark_rollback_only(*t, "service [" + svc + "] failed (" + tpstrerror(err) + ")");
}

bool join_service(const std::string &xid)
{
    if (!valid_xid(xid))
    {
        orv_tpset_error(TPETRAN, "request with transaction identifier [%.*s]: not one of this domain",
                        (int)std::min<size_t>(xid.size(), 64), xid.c_str());
        return false;
    }
    Context *c = ctx_current();
    if (!c)
        return false;
    auto t = std::make_shared<Txn>();
    t->xid = xid;
    // From here on, marks and joined spaces are also noted on disk. deadline_ms stays 0, so
    // join_queue makes no time check of its own for a participant.
    t->participant = true;
    set_current(*c, t);
    return true;
}

void leave_service(bool failed)
{
    Context *c = ctx_current_if_any();
    std::shared_ptr<Txn> t = c ? current(*c) : nullptr;
    if (!t)
        return;
    // Marked before the context lets go of the transaction.
    if (failed)
        mark_rollback_only(*t, "a service of it failed");
    set_current(*c, nullptr);
}

}  // namespace orv::atmi::tx
