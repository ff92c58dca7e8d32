// unsol.cpp - the receiving side of unsolicited messages: taking notify and
// broadcast frames at a context, acknowledging TPACK ones, handing them to
// the context's handler after each wait; tpsetunsol and tpchkunsol.
#include "notify/unsol.hpp"
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi {

namespace {

void send_ack(Context &c, const UnsolMsg &m)
{
    FrameHead h;
    h.kind = FK_NOTIFY_ACK;
    h.seq = m.seq;
    h.reply_to = c.ep->id();
    std::string fr;
    int saved = tperrno;
    // A sender that stopped reading must not hold this context up for long.
    if (!frame_encode(h, nullptr, 0, fr) || c.ep->send(m.from, fr, now_ms() + 1000, 0) != 0)
        ORV_LOG(G_orv_debug, log_warn, "cannot acknowledge a notification to [%s]: %s", m.from.c_str(),
                tpstrerror(tperrno));
    tperrno = saved;
}

// A message counts as sent by the endpoint it names only when that is the
// connection's peer, whose identity the transport checked.
void on_unsol_frame(Context &c, Frame &&f)
{
    if (f.peer.empty() || f.h.reply_to != f.peer)
    {
        ORV_LOG(G_orv_debug, log_warn, "context [%s]: unsolicited message claiming sender [%s] came from [%s]; dropped",
                c.cltid_text.c_str(), f.h.reply_to.c_str(), f.peer.empty() ? "an unnamed peer" : f.peer.c_str());
        return;
    }
    UnsolState &st = unsol_state(c);
    if (st.pending.size() >= UNSOL_PENDING_MAX)
    {
        ORV_LOG(G_orv_debug, log_warn, "context [%s]: %zu unsolicited messages wait already; one from [%s] dropped",
                c.cltid_text.c_str(), st.pending.size(), f.peer.c_str());
        return;
    }
    UnsolMsg m;
    m.body = f.body.str();
    m.from = std::move(f.peer);
    m.seq = f.h.seq;
    m.ack = f.h.kind == FK_NOTIFY && (f.h.flags & TPACK);
    st.pending.push_back(std::move(m));
}

void on_ack_frame(Context &c, Frame &&f)
{
    UnsolState &st = unsol_state(c);
    if (st.ack_state == 0 && !st.ack_peer.empty() && f.peer == st.ack_peer && f.h.seq == st.ack_seq)
        st.ack_state = 1;
}

void on_peer_closed(Context &c, const std::string &peer)
{
    std::shared_ptr<void> &p = c.ext[CTX_EXT_UNSOL];
    if (!p)
        return;
    UnsolState &st = *static_cast<UnsolState *>(p.get());
    if (st.ack_state == 0 && !st.ack_peer.empty() && st.ack_peer == peer)
        st.ack_state = -1;
}

void hand_over(Context &c, UnsolState &st, UnsolMsg &m)
{
    if (m.ack)
        send_ack(c, m);
    if (c.init_flags & TPU_IGN)
        return;
    if (!st.handler)
    {
        ORV_LOG(G_orv_debug, log_debug, "context [%s] has no unsolicited handler: a message from [%s] dropped",
                c.cltid_text.c_str(), m.from.c_str());
        return;
    }
    char *data = nullptr;
    long len = 0;
    if (!buffer_from_wire(m.body.data(), m.body.size(), &data, &len))
    {
        ORV_LOG(G_orv_debug, log_error, "context [%s]: unsolicited message from [%s] is malformed; dropped",
                c.cltid_text.c_str(), m.from.c_str());
        return;
    }
    st.handler(data, len, m.flags);
    if (data && orv_is_typed_buffer(data))
        tpfree(data);
}

// Runs after every wait of a context. The handler may call the middleware,
// waits included: messages those waits take are handled by this same loop.
void dispatch(Context &c)
{
    std::shared_ptr<void> keep = c.ext[CTX_EXT_UNSOL];
    if (!keep)
        return;
    UnsolState &st = *static_cast<UnsolState *>(keep.get());
    if (st.dispatching || st.pending.empty() || !c.ep)
        return;
    st.dispatching = true;
    int saved = tperrno;
    long saved_urcode = tpurcode;
    while (!st.pending.empty() && c.ep)
    {
        UnsolMsg m = std::move(st.pending.front());
        st.pending.pop_front();
        hand_over(c, st, m);
        st.taken++;
    }
    tperrno = saved;
    tpurcode = saved_urcode;
    st.dispatching = false;
}

}  // namespace

void unsol_install()
{
    ctx_set_frame_handler(FK_NOTIFY, on_unsol_frame);
    ctx_set_frame_handler(FK_BROADCAST, on_unsol_frame);
    ctx_set_frame_handler(FK_NOTIFY_ACK, on_ack_frame);
    ctx_add_peer_closed_handler(on_peer_closed);
    ctx_add_after_wait_handler(dispatch);
}

UnsolState &unsol_state(Context &c)
{
    std::shared_ptr<void> &p = c.ext[CTX_EXT_UNSOL];
    if (!p)
        p = std::make_shared<UnsolState>();
    return *static_cast<UnsolState *>(p.get());
}

}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" {

void orv_orv_tmunsolerr_handler(char *, long, long) {}

orv_unsolfunc_t tpsetunsol(orv_unsolfunc_t disp)
{
    Context *c = ctx_current();
    if (!c)
        return TPUNSOLERR;
    UnsolState &st = unsol_state(*c);
    orv_unsolfunc_t prev = st.handler;
    st.handler = disp == TPUNSOLERR ? nullptr : disp;
    tperrno = 0;
    return prev;
}

int tpchkunsol(void)
{
    Context *c = ctx_current_if_any();
    if (!c || !c->ep)
        return 0;  // no endpoint: nobody can have sent to this context
    UnsolState &st = unsol_state(*c);
    if (st.dispatching)
        return 0;  // called by the handler: the loop around it goes on
    uint64_t before = st.taken;
    // What has arrived, bounded so that a steady stream cannot keep us here.
    // A round may only accept a connection or read a hello, so one empty
    // round does not mean that nothing is there.
    for (int round = 0, empty = 0; round < 64 && empty < 2; round++)
    {
        int rc = ctx_wait(*c, 0, true);
        if (rc < 0)
            return -1;
        empty = rc == 0 ? empty + 1 : 0;
    }
    tperrno = 0;
    return (int)(st.taken - before);
}

}  // extern "C"
