// service_return.cpp - how a service answers: tpreturn, tpforward,
// tpcontinue and tpexit, and the reply frame they send.
#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <atmisrv.h>
#include <orv/atmi/typed_buffer.hpp>
#include <orv/std/scratch.hpp>

#include "caller_route.hpp"
#include "deferred.hpp"
#include "server_state.hpp"
#include "service_call.hpp"

using namespace orv::srv;
using orv::atmi::FrameHead;

long G_libatmisrv_flags = 0;
int _tmbuilt_with_thread_option = 0;

namespace orv::srv {

namespace {
constexpr int64_t REPLY_SEND_MAX_MS = 60000;
thread_local ServiceCall *t_call = nullptr;

// Frees a buffer the service handed over, if it is one of ours.
void take_buffer(char *data)
{
    if (data && orv_is_typed_buffer(data))
        tpfree(data);
}

// Leaves the service: returns when the caller asked for that (the Python
// module), else jumps back to the dispatcher. Nothing with a destructor may
// be alive in the frame that calls it.
void leave_service(ServiceCall *c)
{
    if (!(G_libatmisrv_flags & ORV_SRV_RETURN_TO_CALLER) && c->unwind)
        std::longjmp(*c->unwind, 1);
}

// The checks shared by tpreturn, tpforward and tpcontinue: a call must be
// open on this thread. Frees `data` when refusing.
ServiceCall *open_call(const char *what, char *data)
{
    ServiceCall *c = t_call;
    if (!c || c->answered)
    {
        orv_tpset_error(TPEPROTO, "%s: %s", what,
                        c ? "the request was answered already" : "not called inside a service");
        take_buffer(data);
        return nullptr;
    }
    return c;
}

// Answers cannot hold a dispatch thread forever, even for a caller without
// a time-out.
int64_t answer_send_limit(const FrameHead &req)
{
    return req.deadline_ms ? req.deadline_ms : orv::atmi::now_ms() + REPLY_SEND_MAX_MS;
}

// The reply of tpreturn: checks rval/flags/buffer, encodes and sends it.
void do_return(ServiceCall *c, int rval, long rcode, char *data, long len, long flags)
{
    int err = 0;
    uint32_t fl = 0;
    std::string body;
    if (rval != TPSUCCESS && rval != TPFAIL && rval != TPEXIT)
    {
        ORV_LOGO(log_error, "tpreturn in [%s]: rval %d is none of TPSUCCESS, TPFAIL, TPEXIT", c->req.svc.c_str(), rval);
        err = TPESVCERR;
    }
    else if (flags & TPSOFTERR)
    {
        if (rcode <= TPMINVAL || rcode >= TPMAXVAL)
        {
            ORV_LOGO(log_error, "tpreturn in [%s]: TPSOFTERR with rcode %ld, which is no XATMI error",
                     c->req.svc.c_str(), rcode);
            err = TPESVCERR;
        }
        else
            fl |= TPSOFTERR;
    }
    else if (flags & TPSOFTTIMEOUT)
        err = TPETIME;
    if (!err && data && !orv_is_typed_buffer(data))
    {
        ORV_LOGO(log_error, "tpreturn in [%s]: the reply %p is not a typed buffer", c->req.svc.c_str(), (void *)data);
        err = TPESVCERR;
        data = nullptr;
    }
    // A plain reply is encoded straight into its frame; a conversation's end
    // goes its own way with the body.
    const bool direct = !err && !c->conv && !(c->req.flags & TPNOREPLY) && !(fl & TPSOFTERR) && server_endpoint();
    thread_local orv::Scratch t_frame;
    std::string &frame = t_frame.buf;
    bool unsendable = false;
    std::string_view payload;  // sent from `data`, which is freed only after the send
    if (direct)
    {
        frame.clear();
        size_t at = orv::atmi::frame_begin(reply_head(*c, rval, rcode, 0, fl), frame);
        unsendable = !orv::atmi::buffer_to_wire(data, len, frame, payload) ||
                     !orv::atmi::frame_finish(frame, at, payload.size());
    }
    else if (!err && !(c->req.flags & TPNOREPLY))
        unsendable = !orv::atmi::buffer_to_wire(data, len, body);
    if (unsendable)
    {
        err = TPESVCERR;
        ORV_LOGO(log_error, "tpreturn in [%s]: the reply buffer cannot be sent: %s", c->req.svc.c_str(),
                 tpstrerror(tperrno));
        body.clear();
    }
    c->answered = true;
    c->failed = rval != TPSUCCESS || err || (fl & TPSOFTERR);
    if (rval == TPEXIT)
        c->exit_after = true;
    if (direct && !err)
    {
        // the endpoint frees the reply once its payload is out (or dropped)
        std::shared_ptr<const void> keep;
        if (!payload.empty())
        {
            c->reply_kept = data;
            keep = std::shared_ptr<const void>(
                data, [](const void *p) { tpfree(static_cast<char *>(const_cast<void *>(p))); });
        }
        else
            tpfree(data);  // found a typed buffer (or null) above: no second look
        send_answer(*server_endpoint(), *c, frame, answer_send_limit(c->req), payload, keep);
        t_frame.settle(frame.size());
        return;
    }
    take_buffer(data);
    send_reply(*c, rval, rcode, err, fl, err ? std::string() : body);
}

// The caller ties its call to the server it sent it to, and takes that
// server's end as the end of the call: tell it where the call went, so that
// this server may stop (or die) while the next one works on it. The caller
// takes the next server's answer only after this notice.
void tell_caller_forwarded(orv::atmi::Endpoint &ep, const ServiceCall &c, const std::string &target)
{
    const FrameHead &req = c.req;
    if ((req.flags & TPNOREPLY) || target.empty())
        return;
    FrameHead n;
    n.kind = orv::atmi::FK_FORWARDED;
    n.cd = req.cd;
    n.seq = req.seq;
    n.extra = target;
    if (!c.relay_via.empty())
        n.reply_to = req.reply_to;  // for the server that passes it on
    std::string fr;
    if (orv::atmi::frame_encode(n, nullptr, 0, fr))
        send_answer(ep, c, fr, answer_send_limit(req));
}

void do_forward(ServiceCall *c, const char *svc, char *data, long len)
{
    if (c->conv)
    {
        // a conversation stays with the service it was connected to
        ORV_LOGO(log_error, "tpforward in conversational service [%s]: not allowed; its originator gets TPEV_SVCERR",
                 c->req.svc.c_str());
        take_buffer(data);
        c->answered = true;
        send_reply(*c, TPFAIL, 0, TPESVCERR, 0, std::string());
        return;
    }
    FrameHead h = c->req;
    h.kind = orv::atmi::FK_CALL;
    h.svc = svc ? svc : "";
    std::string frame;
    size_t at = orv::atmi::frame_begin(h, frame);
    bool ok = orv::atmi::check_service_name(h.svc.c_str(), "tpforward");
    if (ok && data && !orv_is_typed_buffer(data))
    {
        ORV_LOGO(log_error, "tpforward in [%s]: the buffer %p is not a typed buffer", c->req.svc.c_str(), (void *)data);
        ok = false;
        data = nullptr;
    }
    ok = ok && orv::atmi::buffer_to_wire(data, len, frame) && orv::atmi::frame_finish(frame, at);
    take_buffer(data);
    c->answered = true;
    orv::atmi::Endpoint *ep = server_endpoint();
    std::string target;
    if (ok && ep && orv::atmi::send_to_service(*ep, h.svc.c_str(), frame, c->req.deadline_ms, 0, &target) == 0)
    {
        ORV_LOGO(log_debug, "[%s] forwarded to [%s] at [%s]", c->req.svc.c_str(), h.svc.c_str(), target.c_str());
        tell_caller_forwarded(*ep, *c, target);
        return;
    }
    ORV_LOGO(log_error, "tpforward from [%s] to [%s] failed: %s", c->req.svc.c_str(), h.svc.c_str(),
             tpstrerror(tperrno));
    send_reply(*c, TPFAIL, 0, TPESVCERR, 0, std::string());
}
}  // namespace

ServiceCall *current_call() { return t_call; }

void set_current_call(ServiceCall *c) { t_call = c; }

// The end of a conversation goes to the endpoint that opened it.
static void send_conv_reply(const ServiceCall &call, int rval, long rcode, int err, uint32_t flags,
                            const std::string &body)
{
    orv::atmi::Endpoint *ep = server_endpoint();
    std::string frame;
    if (!ep || !orv::atmi::conv_reply_frame(*call.conv, rval, rcode, err, flags, body, frame))
        return;
    int64_t until = call.req.deadline_ms ? std::max(call.req.deadline_ms, orv::atmi::now_ms() + REPLY_SEND_MAX_MS)
                                         : orv::atmi::now_ms() + REPLY_SEND_MAX_MS;
    if (ep->send(call.conv->peer, frame, until, 0) != 0)
        ORV_LOGO(log_warn, "end of the conversation with [%s] not delivered to [%s]: %s", call.req.svc.c_str(),
                 call.conv->peer.c_str(), tpstrerror(tperrno));
}

FrameHead reply_head(const ServiceCall &call, int rval, long rcode, int err, uint32_t flags)
{
    FrameHead h;
    h.kind = orv::atmi::FK_REPLY;
    h.cd = call.req.cd;
    h.seq = call.req.seq;
    h.rval = rval;
    h.rcode = rcode;
    h.err = err;
    h.flags = flags;
    h.svc = call.req.svc;
    if (!call.relay_via.empty())
        h.reply_to = call.req.reply_to;  // for the server that passes it on
    return h;
}

void send_reply(const ServiceCall &call, int rval, long rcode, int err, uint32_t flags, const std::string &body)
{
    // the operator sees each failed service in the user log, by name
    if (err || (flags & TPSOFTERR))
        userlog("service [%s] failed: its caller gets %s", call.req.svc.c_str(),
                tpstrerror(err ? err : static_cast<int>(rcode)));
    if (call.conv)
        return send_conv_reply(call, rval, rcode, err, flags, body);
    if (call.req.flags & TPNOREPLY)
        return;
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!ep)
        return;
    FrameHead h = reply_head(call, rval, rcode, err, flags);
    std::string frame;
    if (!orv::atmi::frame_encode(h, body.data(), body.size(), frame))
    {
        // too big: the caller still learns that the call failed
        h.err = TPESVCERR;
        frame.clear();
        orv::atmi::frame_encode(h, nullptr, 0, frame);
    }
    send_answer(*ep, call, frame, answer_send_limit(call.req));
}

}  // namespace orv::srv

extern "C" void tpreturn(int rval, long rcode, char *data, long len, long flags)
{
    ServiceCall *c = open_call("tpreturn", data);
    if (!c)
        return;
    do_return(c, rval, rcode, data, len, flags);
    if (!deferred_done(c))
        leave_service(c);
}

extern "C" void tpforward(char *svc, char *data, long len, long flags)
{
    ServiceCall *c = open_call("tpforward", data);
    if (!c)
        return;
    do_forward(c, svc, data, len);
    if (!deferred_done(c))
        leave_service(c);
}

extern "C" void tpcontinue(void)
{
    ServiceCall *c = open_call("tpcontinue", nullptr);
    if (!c)
        return;
    if (c->conv)
    {
        ORV_LOGO(log_error, "tpcontinue in conversational service [%s]: a conversation ends with tpreturn",
                 c->req.svc.c_str());
        leave_service(c);
        return;
    }
    // the reply is someone else's business now
    c->answered = true;
    if (c->restored)
        deferred_done(c);
    else
        leave_service(c);
}

extern "C" void tpexit(void)
{
    if (server_state().phase.load() == Phase::none)
    {
        orv_tpset_error(TPEPROTO, "tpexit: no server runs in this process");
        return;
    }
    ServiceCall *c = t_call;
    if (c)
        c->exit_after = true;  // after this request has been answered
    else
        request_shutdown("tpexit");
}
