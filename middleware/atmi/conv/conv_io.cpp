// conv_io.cpp - the moves of one side of a conversation: sending (with
// control handed over on TPRECVONLY), receiving, disconnecting, and what
// each arriving frame means to the side that takes it.
#include "conv/conv_int.hpp"
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi {

namespace {

// Carries out send, receive and disconnect on one side of a conversation and turns arriving frames
// into data, events or errors. Control is the sending flag: conv_send needs it set, conv_recv
// needs it clear, and a data frame flagged TPRECVONLY moves it to the other side. Both moves pass
// arrivals to absorb, whose result 1 means a dropped frame and another turn of the loop. Events
// leave as -1 with TPEEVENT, and those that end the conversation set ended, on which the
// descriptor is freed.
constexpr int64_t DISCON_SEND_MS = 1000;
constexpr size_t SCRATCH_KEEP = 1u << 20;

// Reports ev as -1 with TPEEVENT. An ending event other than TPEV_SVCSUCC also spoils the
// transaction; TPEV_SENDONLY comes with ends false and does neither. tperrno is set last so that
// nothing done before can overwrite it.
int event(Conversation &conv, long ev, long *revent, bool ends)
{
    if (ends)
        conv.ended = true;
    if (ends && ev != TPEV_SVCSUCC)
        conv_spoil(conv, ev == TPEV_SVCFAIL ? "TPEV_SVCFAIL" : ev == TPEV_SVCERR ? "TPEV_SVCERR" : "TPEV_DISCONIMM");
    *revent = ev;
    tperrno = TPEEVENT;
    return -1;
}

// The received body becomes the caller's buffer (the old one is freed).
bool take_body(Conversation &conv, Frame &f, char **data, long *len)
{
    char *nb = nullptr;
    long nl = 0;
    if (!buffer_from_wire(f.body, &nb, &nl))
    {
        if (tperrno == TPEINVAL)
            orv_tpset_error(TPESYSTEM, "conversation with [%s]: a received buffer could not be decoded",
                            conv.svc.c_str());
        return false;
    }
    // Freed only after the decode has succeeded, so a failure leaves the caller's buffer as it
    // was.
    if (*data && *data != nb)
        tpfree(*data);
    *data = nb;
    *len = nl;
    return true;
}

// The service's end as its originator sees it; the returned buffer goes to
// *data when the caller takes one.
int service_ended(Conversation &conv, Frame &f, char **data, long *len, long *revent)
{
    tpurcode = (long)f.h.rcode;
    // An rval outside the three known ones counts as a service failure. TPEXIT passes here and is
    // reported as TPEV_SVCFAIL below.
    if (f.h.err || (f.h.flags & TPSOFTERR) || (f.h.rval != TPSUCCESS && f.h.rval != TPFAIL && f.h.rval != TPEXIT))
    {
        ORV_LOGO(log_error, "conversation with [%s] ended: the service failed (%s)", conv.svc.c_str(),
                 tpstrerror(f.h.err ? f.h.err : TPESVCERR));
        return event(conv, TPEV_SVCERR, revent, true);
    }
    if (data && !take_body(conv, f, data, len))
    {
        conv.ended = true;
        return -1;
    }
    ORV_LOGO(log_debug, "conversation with [%s] ended: the service returned %s, user code %ld", conv.svc.c_str(),
             f.h.rval == TPSUCCESS ? "TPSUCCESS" : "TPFAIL", (long)f.h.rcode);
    return event(conv, f.h.rval == TPSUCCESS ? TPEV_SVCSUCC : TPEV_SVCFAIL, revent, true);
}

// What one arrival means: 0 data taken, -1 event or error, 1 dropped.
int absorb(Conversation &conv, Frame *f, bool gone, char **data, long *len, long *revent)
{
    bool orig = conv.side == Conversation::Side::originator;
    // Must come before f is used: conv_send passes a null frame when its send finds the peer gone.
    if (gone)
    {
        ORV_LOGO(log_warn, "conversation with [%s]: the %s has gone", conv.svc.c_str(), orig ? "server" : "originator");
        return event(conv, orig ? TPEV_SVCERR : TPEV_DISCONIMM, revent, true);
    }
    switch (f->h.kind)
    {
    case FK_CONV_DATA:
        if (!data)
        {
            ORV_LOGO(log_warn, "conversation with [%s]: data from [%s] while this side holds control; dropped",
                     conv.svc.c_str(), conv.peer.c_str());
            return 1;
        }
        if (!take_body(conv, *f, data, len))
            return -1;
        // The peer handed control over with this data. The caller gets -1 with TPEV_SENDONLY
        // although *data and *len are already filled.
        if (f->h.flags & TPRECVONLY)
        {
            conv.sending = true;
            return event(conv, TPEV_SENDONLY, revent, false);
        }
        return 0;
    case FK_CONV_DISCON:
        ORV_LOGO(log_info, "conversation with [%s]: the %s disconnected", conv.svc.c_str(),
                 orig ? "service" : "originator");
        return event(conv, TPEV_DISCONIMM, revent, true);
    case FK_CONV_REPLY:
        if (orig)
            return service_ended(conv, *f, data, len, revent);
        [[fallthrough]];
    default:
        ORV_LOGO(log_warn, "conversation with [%s]: unexpected message of kind %u from [%s]; dropped", conv.svc.c_str(),
                 (unsigned)f->h.kind, conv.peer.c_str());
        return 1;
    }
}

bool send_frame(Conversation &conv, uint16_t kind, uint32_t flags, char *data, long len, int64_t deadline,
                long sendflags)
{
    std::string &out = conv.scratch;
    out.clear();
    FrameHead h;
    h.kind = kind;
    h.flags = flags;
    h.cd = conv.wire_cd;
    h.seq = conv.id;
    h.svc = conv.svc;
    h.reply_to = conv.ep->id();
    size_t at = frame_begin(h, out);
    bool ok = (kind != FK_CONV_DATA || buffer_to_wire(data, len, out)) && frame_finish(out, at) &&
              conv.ep->send(conv.peer, out, deadline, sendflags) == 0;
    // Scratch memory is kept for the next frame up to 1 << 20 = 1048576 bytes; a larger block is
    // given back.
    if (out.capacity() > SCRATCH_KEEP)
        std::string().swap(out);
    return ok;
}

}  // namespace

int64_t conv_deadline(long flags)
{
    Context *c = ctx_current();
    return c ? ctx_call_deadline(*c, flags) : -1;
}

int conv_send(Conversation &conv, char *data, long len, long flags, long *revent)
{
    if (!conv.sending)
    {
        orv_tpset_error(TPEPROTO, "tpsend: the conversation with [%s] is in receive mode here: the peer has control",
                        conv.svc.c_str());
        return -1;
    }
    // what came in since the last move: the peer's end or disconnect (a
    // send that hands control over leaves the reading to the next tprecv)
    for (;;)
    {
        Frame f;
        bool gone = false;
        int rc = conv.poll(f, gone, (flags & TPRECVONLY) != 0);
        if (rc < 0)
            return -1;
        if (rc == 0)
            break;
        int r = absorb(conv, &f, gone, nullptr, nullptr, revent);
        // With null data absorb never returns 0, so anything but a drop is an event, and nothing
        // is sent.
        if (r != 1)
            return r;
    }
    int64_t deadline = conv_deadline(flags);
    if (deadline < 0)
        return -1;
    if (!send_frame(conv, FK_CONV_DATA, (uint32_t)(flags & TPRECVONLY), data, len, deadline, flags & TPNOBLOCK))
    {
        // TPENOENT is taken as the peer's end: an originator gets TPEV_SVCERR, a service
        // TPEV_DISCONIMM.
        if (tperrno == TPENOENT)
            return absorb(conv, nullptr, true, nullptr, nullptr, revent);
        return -1;
    }
    // Only after the send has succeeded: a failed one leaves control on this side.
    if (flags & TPRECVONLY)
        conv.sending = false;
    tperrno = 0;
    return 0;
}

int conv_recv(Conversation &conv, char **data, long *len, long flags, long *revent)
{
    if (conv.sending)
    {
        orv_tpset_error(TPEPROTO, "tprecv: this side of the conversation with [%s] holds control: it sends",
                        conv.svc.c_str());
        return -1;
    }
    // Fixed once before the loop, so dropped frames do not lengthen the wait.
    int64_t deadline = conv_deadline(flags);
    if (deadline < 0)
        return -1;
    for (;;)
    {
        Frame f;
        bool gone = false;
        int rc = conv.next(f, gone, deadline, (flags & TPNOBLOCK) != 0);
        // 0 is a time-out or, with TPNOBLOCK, an empty inbox; next has set tperrno and the
        // conversation stays open.
        if (rc <= 0)
            return -1;
        int r = absorb(conv, &f, gone, data, len, revent);
        if (r != 1)
        {
            if (r == 0)
                tperrno = 0;
            return r;
        }
    }
}

void conv_discon(Conversation &conv)
{
    if (conv.ended)
        return;
    // Set before the send, whose failure is only logged: this side is closed even if the peer
    // never hears of it, and a second call does nothing. The send gets 1000 ms of its own,
    // whatever the caller's flags.
    conv.ended = true;
    if (!send_frame(conv, FK_CONV_DISCON, 0, nullptr, 0, now_ms() + DISCON_SEND_MS, 0))
        ORV_LOGO(log_debug, "disconnect of the conversation with [%s] not delivered: %s", conv.svc.c_str(),
                 tpstrerror(tperrno));
}

}  // namespace orv::atmi
