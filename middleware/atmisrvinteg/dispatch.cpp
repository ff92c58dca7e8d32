// dispatch.cpp - one request from its frame to the service function, with
// the reply the dispatcher owes the caller when the service gave none.
#include "dispatch.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <atmisrv.h>
#include <orv/atmi/tran.hpp>
#include <orv/atmi/typed_buffer.hpp>

#include "server_state.hpp"
#include "service_call.hpp"
#include "service_table.hpp"

namespace orv::srv {

namespace {

// Calls the service; tpreturn/tpforward of a service that must not get
// control back jump here. Only trivially destructible locals: the jump
// skips destructors.
void invoke(void (*func)(TPSVCINFO *), TPSVCINFO *info, ServiceCall *call)
{
    std::jmp_buf jb;
    call->unwind = &jb;
    if (setjmp(jb) == 0)
        func(info);
    call->unwind = nullptr;
}

void fill_svcinfo(const orv::atmi::FrameHead &h, const ServiceEntry &e, char *data, long len, TPSVCINFO &info)
{
    memset(&info, 0, sizeof info);
    strncpy(info.name, h.svc.c_str(), XATMI_SERVICE_NAME_LENGTH);
    strncpy(info.fname, e.fname.c_str(), XATMI_SERVICE_NAME_LENGTH);
    info.data = data;
    info.len = len;
    info.flags = h.flags;
    info.cd = h.cd;
    info.appkey = -1;
    size_t n = std::min(h.client_id.size(), sizeof info.cltid.clientdata - 1);
    memcpy(info.cltid.clientdata, h.client_id.data(), n);
}

}  // namespace

bool request_expired(const orv::atmi::Frame &f)
{
    if (f.h.deadline_ms == 0 || orv::atmi::now_ms() <= f.h.deadline_ms)
        return false;
    server_state().requests_dropped++;
    ORV_LOGO(log_warn, "request for [%s] from [%s] dropped: its deadline passed %lld ms ago", f.h.svc.c_str(),
             f.h.reply_to.c_str(), static_cast<long long>(orv::atmi::now_ms() - f.h.deadline_ms));
    return true;
}

void dispatch_request(orv::atmi::Frame &f)
{
    ServerState &s = server_state();
    if (request_expired(f))
        return;
    ServiceCall call;
    call.req = std::move(f.h);
    call.peer = std::move(f.peer);

    ServiceEntry entry;
    if (!service_table().find(call.req.svc, entry))
    {
        // the caller gets TPENOENT: a refusal, not an error of this server
        ORV_LOGO(log_warn, "request for [%s] from [%s]: this server does not advertise it", call.req.svc.c_str(),
                 call.req.reply_to.c_str());
        send_reply(call, TPFAIL, 0, TPENOENT, 0, std::string());
        return;
    }

    char *data = nullptr;
    long len = 0;
    if (!orv::atmi::buffer_from_wire(f.body.data(), f.body.size(), &data, &len))
    {
        ORV_LOGO(log_error, "request for [%s] from [%s]: the request buffer is malformed: %s", call.req.svc.c_str(),
                 call.req.reply_to.c_str(), tpstrerror(tperrno));
        send_reply(call, TPFAIL, 0, TPESVCERR, 0, std::string());
        return;
    }
    f.body.clear();
    f.body.shrink_to_fit();

    // the service works inside its caller's transaction unless called with TPNOTRAN
    bool in_tran = !call.req.tranid.empty() && !(call.req.flags & TPNOTRAN);
    if (in_tran && !orv::atmi::tx::join_service(call.req.tranid))
    {
        ORV_LOGO(log_warn, "request for [%s] from [%s]: %s", call.req.svc.c_str(), call.req.reply_to.c_str(),
                 tpstrerror(tperrno));
        tpfree(data);
        send_reply(call, TPFAIL, 0, TPETRAN, 0, std::string());
        return;
    }

    TPSVCINFO info;
    fill_svcinfo(call.req, entry, data, len, info);
    if (in_tran)
        info.flags |= TPTRAN;

    orv::atmi::set_last_prio(call.req.prio);
    s.in_flight++;
    ServiceCall *outer = current_call();
    set_current_call(&call);
    invoke(entry.func, &info, &call);
    set_current_call(outer);
    if (in_tran)
        orv::atmi::tx::leave_service(!call.answered || call.failed);
    s.in_flight--;
    s.requests_served++;

    if (!call.answered)
    {
        ORV_LOGO(log_error,
                 "service [%s] (function [%s]) returned without tpreturn or tpforward: "
                 "its caller gets TPESVCERR",
                 call.req.svc.c_str(), entry.fname.c_str());
        send_reply(call, TPFAIL, 0, TPESVCERR, 0, std::string());
    }
    // the request buffer, unless the service freed it or handed it on
    if (data && orv_is_typed_buffer(data))
        tpfree(data);
    if (call.exit_after)
        request_shutdown("tpexit or TPEXIT in a service");
}

}  // namespace orv::srv
