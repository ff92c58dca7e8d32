// calls.cpp - the client's service calls: tpcall, tpacall, tpgetrply and
// tpcancel over the context's endpoint, with time-outs, descriptors and the
// mapping of a reply to the caller's result.
#include "client/context.hpp"
#include "conv/conv_int.hpp"
#include "tx/tx.hpp"
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cstring>

namespace orv::atmi {

namespace {

constexpr long ACALL_FLAGS = TPNOTRAN | TPSIGRSTRT | TPNOBLOCK | TPNOREPLY | TPNOTIME | TPTRANSUSPEND | TPNOABORT;
constexpr long CALL_FLAGS =
    TPNOTRAN | TPSIGRSTRT | TPNOTIME | TPNOCHANGE | TPTRANSUSPEND | TPNOBLOCK | TPNOABORT | TPSOFTTIMEOUT;
constexpr long GETRPLY_FLAGS = TPGETANY | TPNOBLOCK | TPSIGRSTRT | TPNOTIME | TPNOCHANGE | TPNOABORT;

// A free descriptor for a call with `flags` (0 for TPNOREPLY), -1 with
// tperrno set when every one is taken.
int alloc_cd(Context &c, const char *svc, long flags)
{
    if (flags & TPNOREPLY)
        return 0;
    for (int i = 0; i < MAX_CALLS; i++)
    {
        int cd = c.next_cd;
        c.next_cd = cd % MAX_CALLS + 1;
        if (!c.calls[cd].used)
            return cd;
    }
    orv_tpset_error(TPELIMIT, "call to [%s]: %d calls are outstanding already, the most a context can have", svc,
                    MAX_CALLS);
    return -1;
}

void release_cd(Context &c, int cd)
{
    if (c.calls[cd].used)
    {
        c.calls[cd].reset();
        c.outstanding--;
    }
}

// The header of a request from context c, with a fresh call id as its seq:
// the context's own, so that its ids are copied without allocating.
FrameHead &call_head(Context &c, const char *svc, long flags, int cd, int64_t deadline, int prio)
{
    FrameHead &h = c.head;
    h.reset();
    h.kind = FK_CALL;
    h.flags = (uint32_t)(flags & ~TPNOCHANGE);
    h.cd = cd;
    h.seq = new_call_id();
    h.deadline_ms = deadline;
    h.prio = prio;
    h.svc = svc;
    h.reply_to = c.ep->id();
    h.client_id = c.cltid_text;
    return h;
}

// The request frame of h in the context's scratch string, followed by the
// wire form of (data, len), or by `body` when that is already in wire form.
// With `tail`, a large payload is left out of the frame and *tail set to it,
// to be sent from the buffer after the frame. Null with tperrno set when the
// buffer cannot be sent.
std::string *request_frame(Context &c, const FrameHead &h, char *data, long len, const std::string *body,
                           std::string_view *tail = nullptr)
{
    std::string &out = c.scratch.buf;
    out.clear();
    size_t at = frame_begin(h, out);
    if (body)
        out += *body;
    else if (!(tail ? buffer_to_wire(data, len, out, *tail) : buffer_to_wire(data, len, out)))
        return nullptr;
    return frame_finish(out, at, tail ? tail->size() : 0) ? &out : nullptr;
}

void claim_slot(Context &c, int cd, const FrameHead &h, std::string &&target, bool sync)
{
    CallSlot &s = c.calls[cd];
    s.used = true;
    s.done = false;
    s.sync = sync;
    s.seq = h.seq;
    s.deadline_ms = h.deadline_ms;
    s.sent_ms = now_ms();
    s.target = std::move(target);
    s.svc = h.svc;
    s.tran = !h.tranid.empty();
    c.outstanding++;
}

// Send a request whose arguments were checked; the cd of its slot (0 for
// TPNOREPLY), -1 with tperrno set.
int do_acall(Context &c, const char *svc, char *data, long len, long flags, bool sync, const char *what)
{
    Endpoint *ep = ctx_endpoint(c);
    if (!ep)
        return -1;
    int64_t deadline = ctx_call_deadline(c, flags);
    if (deadline < 0)
        return -1;
    int cd = alloc_cd(c, svc, flags);
    if (cd < 0)
        return -1;
    int prio = c.prio_set ? c.prio_next : DEFAULT_PRIO;
    c.prio_set = false;
    c.last_prio = prio;

    FrameHead &h = call_head(c, svc, flags, cd, deadline, prio);
    if (!(flags & TPNOTRAN))
        h.tranid = c.tranid;
    std::string_view payload;  // sent from the caller's buffer, which stays put until then
    std::string *out = request_frame(c, h, data, len, nullptr, &payload);
    if (!out)
        return -1;
    std::string target;
    int rc = send_to_service(*ep, svc, *out, deadline, flags & TPNOBLOCK, &target, payload);
    c.scratch.settle(out->size());
    if (rc != 0)
        return -1;
    if (cd)
        claim_slot(c, cd, h, std::move(target), sync);
    ORV_LOG(G_orv_debug, log_debug, "%s [%s]: sent as cd %d", what, svc, cd);
    return cd;
}

std::string type_of(char *buf)
{
    if (!buf)
        return "NULL";
    char type[XATMI_TYPE_LEN + 1] = {0}, sub[XATMI_SUBTYPE_LEN + 1] = {0};
    if (tptypes(buf, type, sub) < 0)
        return "?";
    std::string t(type);
    if (sub[0])
        t += std::string("/") + sub;
    return t;
}

// The error a reply makes its call fail with (0: none; sets tpurcode), as
// the frame contract says; failures are logged.
int reply_error(const FrameHead &h, const std::string &svc, int cd, bool server_gone)
{
    tpurcode = (long)h.rcode;
    int err = h.err;
    if (!err && (h.flags & TPSOFTERR))
    {
        err = (h.rcode > TPMINVAL && h.rcode < TPMAXVAL) ? (int)h.rcode : TPESVCERR;
        tpurcode = 0;
    }
    if (err)
    {
        if (err <= TPMINVAL || err >= TPMAXVAL)
            err = TPESVCERR;
        if (server_gone)
            orv_tpset_error(err, "the server of [%s] ended before replying to cd %d", svc.c_str(), cd);
        else
            orv_tpset_error(err, "call to [%s] (cd %d) failed in its server", svc.c_str(), cd);
        return err;
    }
    if (h.rval != TPSUCCESS && h.rval != TPFAIL && h.rval != TPEXIT)
    {
        orv_tpset_error(TPESVCERR, "reply of [%s] has an unknown return value %d", svc.c_str(), h.rval);
        return TPESVCERR;
    }
    return 0;
}

// Turn the reply in slot cd into the caller's result and free the slot.
// The reply is read where it lies (moving a frame costs more than reading
// it); the slot is freed on the way out, or before the transaction layer is
// told of a failure, as that may make calls of its own.
int deliver(Context &c, int cd, char **odata, long *olen, long flags)
{
    struct Release
    {
        Context &c;
        int cd;
        bool done = false;
        void now()
        {
            if (!done)
                release_cd(c, cd);
            done = true;
        }
        ~Release() { now(); }
    } release{c, cd};
    CallSlot &s = c.calls[cd];
    const std::string &svc = s.svc;
    const bool tran = s.tran;
    auto tran_failed = [&](int err) {
        std::string name = svc;
        release.now();
        tx::call_failed(c, name, err);
    };
    const FrameHead &h = s.reply.h;
    if (int err = reply_error(h, svc, cd, s.server_gone))
    {
        if (tran)
            tran_failed(err);
        return -1;
    }
    // a reply that fits the caller's buffer is written into it: no buffer
    // made and freed per call
    char *old = *odata, *nb = old;
    long nl = 0;
    if (!buffer_from_wire_into(s.reply.body, &nb, &nl))
    {
        if (tperrno == TPEINVAL)
            orv_tpset_error(TPESVCERR, "the reply of [%s] could not be decoded", svc.c_str());
        return -1;
    }
    if ((flags & TPNOCHANGE) && nb != old)
    {
        std::string want = type_of(old), got = type_of(nb);
        if (want != got)
        {
            if (nb)
                tpfree(nb);
            orv_tpset_error(TPEOTYPE, "reply of [%s] is of type %s, but TPNOCHANGE asks for %s", svc.c_str(),
                            got.c_str(), want.c_str());
            return -1;
        }
    }
    if (old && old != nb)
        tpfree(old);
    *odata = nb;
    *olen = nl;
    tpurcode = (long)h.rcode;
    if (h.rval == TPSUCCESS)
    {
        tperror_state().set(0);
        return 0;
    }
    orv_tpset_error(TPESVCFAIL, "service [%s] ended with %s, user code %ld", svc.c_str(),
                    h.rval == TPFAIL ? "TPFAIL" : "TPEXIT", (long)h.rcode);
    if (tran)
        tran_failed(TPESVCFAIL);
    return -1;
}

// Wait for the reply of cd (or any, cd 0). The cd that is ready, 0 when
// nothing came in time (tperrno set), -1 on error.
int await(Context &c, int cd, int64_t deadline, bool noblock, const char *what)
{
    bool polled = false;
    const int64_t began = now_ms();
    for (;;)
    {
        if (cd)
        {
            if (c.calls[cd].done)
                return cd;
        }
        else
            while (!c.arrived.empty())
            {
                int a = c.arrived.front();
                c.arrived.pop_front();
                if (c.calls[a].used && c.calls[a].done && !c.calls[a].sync)
                    return a;
            }
        if (noblock && polled)
        {
            orv_tpset_error(TPEBLOCK, "%s: no reply is there yet (TPNOBLOCK)", what);
            return 0;
        }
        if (!noblock && deadline && now_ms() >= deadline)
        {
            if (cd)
                orv_tpset_error(TPETIME, "%s: no reply from [%s] (cd %d) within %.1f s", what, c.calls[cd].svc.c_str(),
                                cd, (double)(now_ms() - c.calls[cd].sent_ms) / 1000.0);
            else
                orv_tpset_error(TPETIME, "%s: no reply to any call within %.1f s", what,
                                (double)(now_ms() - began) / 1000.0);
            return 0;
        }
        if (ctx_wait(c, deadline, noblock) < 0)
            return -1;
        polled = true;
    }
}

}  // namespace

bool check_flags(long flags, long allowed, const char *what)
{
    if (flags & ~allowed)
    {
        orv_tpset_error(TPEINVAL, "%s: flags 0x%lx are not valid here", what, flags & ~allowed);
        return false;
    }
    return true;
}

bool check_input_buffer(char *data, const char *what)
{
    if (data && !orv_is_typed_buffer(data))
    {
        orv_tpset_error(TPEINVAL, "%s: the input is not a typed buffer", what);
        return false;
    }
    return true;
}

bool check_request_args(const char *svc, char *data, long flags, long allowed, const char *what)
{
    if (!check_flags(flags, allowed, what) || !check_service_name(svc, what))
        return false;
    if (data && !orv_is_typed_buffer(data))
    {
        orv_tpset_error(TPEINVAL, "%s [%s]: the input is not a typed buffer", what, svc);
        return false;
    }
    return true;
}

bool check_reply_args(char **odata, long *olen, const char *what)
{
    if (!odata || !olen)
    {
        orv_tpset_error(TPEINVAL, "%s: reply buffer or length pointer is null", what);
        return false;
    }
    if (*odata && !orv_is_typed_buffer(*odata))
    {
        orv_tpset_error(TPEINVAL, "%s: *odata is not a typed buffer", what);
        return false;
    }
    return true;
}

int ctx_call_endpoint(Context &c, const std::string &to, const char *svc, const std::string &body, long flags,
                      int64_t deadline_ms, const std::string &tranid)
{
    if (!check_service_name(svc, "call"))
        return -1;
    if (!ctx_endpoint(c))
        return -1;
    int cd = alloc_cd(c, svc, flags);
    if (cd < 0)
        return -1;
    FrameHead &h = call_head(c, svc, flags, cd, deadline_ms, DEFAULT_PRIO);
    h.tranid = tranid;
    std::string *out = request_frame(c, h, nullptr, 0, &body);
    if (!out)
        return -1;
    int rc = c.ep->send(to, *out, deadline_ms, flags & TPNOBLOCK);
    c.scratch.settle(out->size());
    if (rc != 0)
        return -1;
    if (cd)
        claim_slot(c, cd, h, std::string(to), true);
    return cd;
}

int ctx_call_outcome(Context &c, int cd, int64_t deadline_ms)
{
    int got = await(c, cd, deadline_ms, false, c.calls[cd].svc.c_str());
    if (got <= 0)
    {
        if (!tperrno)
            orv_tpset_error(TPESYSTEM, "[%s] (cd %d): the wait ended without an outcome", c.calls[cd].svc.c_str(), cd);
        int e = tperrno;
        KeepTpError keep;
        release_cd(c, cd);
        return e;
    }
    Frame r = std::move(c.calls[cd].reply);
    std::string svc = std::move(c.calls[cd].svc);
    bool gone = c.calls[cd].server_gone;
    release_cd(c, cd);
    int err = reply_error(r.h, svc, cd, gone);
    if (!err && r.h.rval != TPSUCCESS)
    {
        orv_tpset_error(TPESVCFAIL, "service [%s] ended with %s, user code %ld", svc.c_str(),
                        r.h.rval == TPFAIL ? "TPFAIL" : "TPEXIT", (long)r.h.rcode);
        err = TPESVCFAIL;
    }
    else if (!err)
        tperror_state().set(0);
    return err;
}

}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" {

int tpacall(char *svc, char *data, long len, long flags)
{
    if (!check_request_args(svc, data, flags, ACALL_FLAGS, "tpacall"))
        return -1;
    Context *c = ctx_current();
    if (!c)
        return -1;
    int cd = do_acall(*c, svc, data, len, flags, false, "tpacall");
    if (cd >= 0)
        tperror_state().set(0);
    return cd;
}

int tpcall(char *svc, char *idata, long ilen, char **odata, long *olen, long flags)
{
    if (!check_request_args(svc, idata, flags, CALL_FLAGS, "tpcall") || !check_reply_args(odata, olen, "tpcall"))
        return -1;
    Context *c = ctx_current();
    if (!c)
        return -1;
    int cd = do_acall(*c, svc, idata, ilen, flags & ~TPNOCHANGE, true, "tpcall");
    if (cd < 0)
        return -1;
    int got = await(*c, cd, c->calls[cd].deadline_ms, false, "tpcall");
    if (got <= 0)
    {
        KeepTpError keep;
        if (got == 0 && tperrno == TPETIME)
            provider_unanswered(c->calls[cd].target);
        if (c->calls[cd].tran)
            tx::call_failed(*c, c->calls[cd].svc, tperrno);
        release_cd(*c, cd);  // a late reply finds no slot and is dropped
        return -1;
    }
    return deliver(*c, cd, odata, olen, flags);
}

int tpgetrply(int *cd, char **data, long *len, long flags)
{
    if (!check_flags(flags, GETRPLY_FLAGS, "tpgetrply") || !check_reply_args(data, len, "tpgetrply"))
        return -1;
    if (!cd)
    {
        orv_tpset_error(TPEINVAL, "tpgetrply: cd pointer is null");
        return -1;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    int want = 0;
    if (!(flags & TPGETANY))
    {
        want = *cd;
        if (conv_is_open(*c, want))
        {
            orv_tpset_error(TPEPROTO, "tpgetrply: %d is a conversation descriptor: use tprecv", want);
            return -1;
        }
        if (want < 1 || want > MAX_CALLS || !c->calls[want].used || c->calls[want].sync)
        {
            orv_tpset_error(TPEBADDESC, "tpgetrply: cd %d is not an outstanding call", want);
            return -1;
        }
    }
    else if (c->outstanding == 0)
    {
        orv_tpset_error(TPEBADDESC, "tpgetrply: TPGETANY but no call is outstanding");
        return -1;
    }
    int64_t deadline = ctx_call_deadline(*c, flags);
    if (deadline < 0)
        return -1;
    // After TPEBLOCK the descriptor stays valid. After TPETIME the call is
    // given up, as a tpcall's would be: its reply, should it come, is dropped
    // and never handed to a later TPGETANY.
    int got = await(*c, want, deadline, (flags & TPNOBLOCK) != 0, "tpgetrply");
    if (got <= 0)
    {
        // given up after a time-out or an interrupt, as a tpcall's would be
        if (got <= 0 && want && (tperrno == TPETIME || tperrno == TPGOTSIG))
        {
            KeepTpError keep;
            provider_unanswered(c->calls[want].target);
            if (c->calls[want].tran)
                tx::call_failed(*c, c->calls[want].svc, tperrno);
            release_cd(*c, want);
        }
        return -1;
    }
    *cd = got;
    return deliver(*c, got, data, len, flags);
}

int tpcancel(int cd)
{
    if (cd < 0 || cd > MAX_CALLS)
    {
        orv_tpset_error(TPEBADDESC, "tpcancel: %d is not a call descriptor", cd);
        return -1;
    }
    Context *c = ctx_current_if_any();
    if (c && cd > 0 && c->calls[cd].used && !c->calls[cd].sync)
    {
        ORV_LOG(G_orv_debug, log_debug, "tpcancel: cd %d to [%s] cancelled", cd, c->calls[cd].svc.c_str());
        release_cd(*c, cd);
    }
    tperror_state().set(0);
    return 0;
}

}  // extern "C"
