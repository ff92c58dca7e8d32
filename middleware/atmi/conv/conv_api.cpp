// conv_api.cpp - tpconnect, tpsend, tprecv and tpdiscon: argument checks,
// descriptors, and the connect that opens an originator's side.
#include "conv/conv_int.hpp"
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi {
namespace {

// Checks the arguments of the public conversation calls, finds the conversation behind a
// descriptor and runs one move on it. A connect first reserves a descriptor, because the frame it
// sends must carry it, and stores the complete side once the send has named the provider. Send and
// receive share on_conversation, which passes the event on and frees the descriptor of a
// conversation that has ended. Failures return -1 with tperrno set.
constexpr long CONNECT_FLAGS = TPNOTRAN | TPSIGRSTRT | TPNOTIME | TPSENDONLY | TPRECVONLY;
constexpr long SEND_FLAGS = TPRECVONLY | TPNOBLOCK | TPSIGRSTRT | TPNOTIME;
constexpr long RECV_FLAGS = TPNOBLOCK | TPSIGRSTRT | TPNOTIME;

int connect(Context &c, const char *svc, char *data, long len, long flags)
{
    Endpoint *ep = ctx_endpoint(c);
    if (!ep)
        return -1;
    conv_install_hooks();
    // Provisional side with an empty peer and id 0: it only holds the slot until the send below
    // has filled in target.
    auto conv = std::make_shared<Conversation>(Conversation::Side::originator, ep, std::string(), 0, 0, svc);
    int cd = conv_add(c, conv);
    if (cd < 0)
        return -1;
    uint64_t id = conv_new_id();
    int prio = c.prio_set ? c.prio_next : DEFAULT_PRIO;
    c.prio_set = false;
    c.last_prio = prio;

    FrameHead h;
    h.kind = FK_CONV_CONNECT;
    h.flags = (uint32_t)flags;
    h.cd = cd;
    h.seq = id;
    h.deadline_ms = ctx_call_deadline(c, flags);
    if (h.deadline_ms < 0)
    {
        int e = tperrno;
        conv_remove(c, cd);
        tperrno = e;
        return -1;
    }
    h.prio = prio;
    h.svc = svc;
    h.reply_to = ep->id();
    h.client_id = c.cltid_text;
    // With TPNOTRAN the tranid stays empty, so conv_spoil and conv_end_for_transaction both pass
    // this conversation by.
    if (!(flags & TPNOTRAN))
        h.tranid = c.tranid;
    std::string out;
    size_t at = frame_begin(h, out);
    std::string target;
    if (!buffer_to_wire(data, len, out) || !frame_finish(out, at) ||
        send_to_service(*ep, svc, out, h.deadline_ms, 0, &target) != 0)
    {
        int e = tperrno;
        conv_remove(c, cd);
        tperrno = e;
        return -1;
    }
    // the side is complete only now that the provider is known
    auto side = std::make_shared<Conversation>(Conversation::Side::originator, ep, target, cd, id, svc);
    side->ctx = &c;
    // tpconnect lets through exactly one of the two flags, so no TPSENDONLY means TPRECVONLY;
    // conv_accept sets the opposite on the service's side.
    side->sending = (flags & TPSENDONLY) != 0;
    side->tranid = h.tranid;
    // Replaces the provisional side in place, so the table's open count stays right; the first
    // descriptor, CONV_CD_BASE + 1, is slot 0.
    conv_table(c).slot[cd - CONV_CD_BASE - 1] = side;
    ORV_LOGO(log_debug, "tpconnect [%s]: cd %d at [%s], %s", svc, cd, target.c_str(),
             side->sending ? "sending" : "receiving");
    return cd;
}

// What tpsend and tprecv do around their operation on the conversation of
// cd: the event it reports goes to the caller, and a conversation that has
// ended gives up its descriptor.
template <typename Op>
int on_conversation(int cd, long *revent, const char *what, Op op)
{
    auto conv = conv_lookup(cd, what);
    if (!conv)
        return -1;
    // The moves write *revent without a null check, so they get this local.
    long ev = 0;
    int rc = op(*conv, &ev);
    if (revent)
        *revent = ev;
    if (conv->ended)
        conv_unbind(cd, *conv);
    return rc;
}

}  // namespace
}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" {

int tpconnect(char *svc, char *data, long len, long flags)
{
    if (!check_request_args(svc, data, flags, CONNECT_FLAGS, "tpconnect"))
        return -1;
    // The negations are equal when both flags or neither are given: with neither, true == true,
    // and the call fails with TPEINVAL.
    if (!(flags & TPSENDONLY) == !(flags & TPRECVONLY))
    {
        orv_tpset_error(TPEINVAL, "tpconnect: give exactly one of TPSENDONLY and TPRECVONLY (flags 0x%lx)", flags);
        return -1;
    }
    Context *c = ctx_current();
    if (!c)
        return -1;
    int cd = connect(*c, svc, data, len, flags);
    if (cd >= 0)
        tperrno = 0;
    return cd;
}

int tpsend(int cd, char *data, long len, long flags, long *revent)
{
    if (revent)
        *revent = 0;
    if (!check_flags(flags, SEND_FLAGS, "tpsend") || !check_input_buffer(data, "tpsend"))
        return -1;
    return on_conversation(cd, revent, "tpsend",
                           [&](Conversation &conv, long *ev) { return conv_send(conv, data, len, flags, ev); });
}

int tprecv(int cd, char **data, long *len, long flags, long *revent)
{
    if (revent)
        *revent = 0;
    if (!check_flags(flags, RECV_FLAGS, "tprecv") || !check_reply_args(data, len, "tprecv"))
        return -1;
    return on_conversation(cd, revent, "tprecv",
                           [&](Conversation &conv, long *ev) { return conv_recv(conv, data, len, flags, ev); });
}

int tpdiscon(int cd)
{
    auto conv = conv_lookup(cd, "tpdiscon");
    if (!conv)
        return -1;
    ORV_LOGO(log_debug, "tpdiscon: cd %d with [%s]", cd, conv->svc.c_str());
    // Must come before conv_discon, which sets ended.
    if (!conv->ended)
        conv_spoil(*conv, "tpdiscon");
    conv_discon(*conv);
    conv_unbind(cd, *conv);
    // A disconnect that could not be delivered still counts as success here.
    tperrno = 0;
    return 0;
}

}  // extern "C"
