// dispatch.cpp - one request from its frame to the service function, with
// the reply the dispatcher owes the caller when the service gave none.
#include "dispatch.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <atmisrv.h>
#include <orv/atmi/tran.hpp>
#include <orv/atmi/typed_buffer.hpp>

#include "conv_service.hpp"
#include "request_lead.hpp"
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

void fill_svcinfo(const orv::atmi::FrameHead &h, const char *fname, char *data, long len, TPSVCINFO &info)
{
    memset(&info, 0, sizeof info);
    memcpy(info.name, h.svc.data(), std::min(h.svc.size(), size_t(XATMI_SERVICE_NAME_LENGTH)));
    memcpy(info.fname, fname, strlen(fname));
    info.data = data;
    info.len = len;
    info.flags = h.flags;
    info.cd = h.cd;
    info.appkey = -1;
    size_t n = std::min(h.client_id.size(), sizeof info.cltid.clientdata - 1);
    memcpy(info.cltid.clientdata, h.client_id.data(), n);
}

// The service's side gets its descriptor, and the flags say which side it
// starts in. false (answered TPEV_SVCERR) when the thread has no room.
bool bind_conversation(ServiceCall &call, TPSVCINFO &info)
{
    int cd = orv::atmi::conv_bind(call.conv);
    if (cd < 0)
    {
        ORV_LOGO(log_error, "conversation with [%s] from [%s] cannot start here: %s", call.req.svc.c_str(),
                 call.conv->peer.c_str(), tpstrerror(tperrno));
        send_reply(call, TPFAIL, 0, TPESVCERR, 0, std::string());
        return false;
    }
    info.cd = cd;
    info.flags = (info.flags & ~(TPSENDONLY | TPRECVONLY)) | TPCONV | (call.conv->sending ? TPSENDONLY : TPRECVONLY);
    return true;
}

void end_conversation(ServiceCall &call, int cd)
{
    if (!call.answered)
    {
        ORV_LOGO(log_error, "conversational service [%s] returned without tpreturn: its originator gets TPEV_SVCERR",
                 call.req.svc.c_str());
        send_reply(call, TPFAIL, 0, TPESVCERR, 0, std::string());
    }
    orv::atmi::conv_unbind(cd, *call.conv);
}

// However the request ends, its conversation is no longer open here.
struct ConvCloser
{
    const ServiceCall &call;
    ~ConvCloser()
    {
        if (call.conv)
            conv_close(*call.conv);
    }
};

}  // namespace

bool request_expired(const orv::atmi::Frame &f)
{
    if (f.h.deadline_ms == 0 || orv::atmi::now_ms() <= f.h.deadline_ms)
        return false;
    if (f.h.kind == orv::atmi::FK_CONV_CONNECT)
        if (auto conv = conv_find(f))
            conv_close(*conv);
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
    ConvCloser closer{call};
    if (f.h.kind == orv::atmi::FK_CONV_CONNECT)
    {
        call.conv = conv_find(f);
        if (!call.conv)
        {
            ORV_LOGO(log_error, "conversation with [%s] from [%s] was not opened; its connect is dropped",
                     f.h.svc.c_str(), f.peer.c_str());
            return;
        }
        request_lead().conversing();  // its frames are read by another thread
    }
    call.req = std::move(f.h);
    call.peer = std::move(f.peer);

    char fname[XATMI_SERVICE_NAME_LENGTH + 1];
    ServiceTable::Func func = service_table().find(call.req.svc, fname);
    if (!func)
    {
        // the caller gets TPENOENT: a refusal, not an error of this server
        ORV_LOGO(log_warn, "request for [%s] from [%s]: this server does not advertise it", call.req.svc.c_str(),
                 call.req.reply_to.c_str());
        send_reply(call, TPFAIL, 0, TPENOENT, 0, std::string());
        return;
    }

    char *data = nullptr;
    long len = 0;
    if (!orv::atmi::buffer_from_wire(f.body, &data, &len))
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
    fill_svcinfo(call.req, fname, data, len, info);
    if (in_tran)
        info.flags |= TPTRAN;
    if (call.conv && !bind_conversation(call, info))
    {
        tpfree(data);
        if (in_tran)
            orv::atmi::tx::leave_service(true);
        return;
    }

    orv::atmi::set_last_prio(call.req.prio);
    s.in_flight++;
    ServiceCall *outer = current_call();
    set_current_call(&call);
    int watch = orv::atmi::watch_buffer(data);
    invoke(func, &info, &call);
    bool request_gone = orv::atmi::unwatch_buffer(watch);
    set_current_call(outer);
    if (in_tran)
        orv::atmi::tx::leave_service(!call.answered || call.failed);
    s.in_flight--;
    s.requests_served++;

    if (call.conv)
        end_conversation(call, info.cd);
    else if (!call.answered)
    {
        ORV_LOGO(log_error,
                 "service [%s] (function [%s]) returned without tpreturn or tpforward: "
                 "its caller gets TPESVCERR",
                 call.req.svc.c_str(), fname);
        send_reply(call, TPFAIL, 0, TPESVCERR, 0, std::string());
    }
    // the request buffer, unless the service freed it or handed it on (a
    // reply still being sent may be it, or sit where the freed request was;
    // a buffer the service made and kept may sit there too)
    if (data && !request_gone && data != call.reply_kept && orv_is_typed_buffer(data))
        tpfree(data);
    if (call.exit_after)
        request_shutdown("tpexit or TPEXIT in a service");
}

}  // namespace orv::srv
