// conv_table.cpp - the conversations of a context by descriptor, and how
// frames, a peer's end and the context's end reach an originator's side.
#include "conv/conv_int.hpp"

#include <atmi.h>
#include <orvstd.h>

#include <mutex>

namespace orv::atmi {

namespace {

// Keeps a context's conversations in a fixed table and delivers frames, a peer's end and the
// context's end to them. Handlers installed once by conv_install_hooks route frames by descriptor
// into the inbox of their conversation, where the next send or receive picks them up. Descriptors
// start above CONV_CD_BASE, so CONV_CD_BASE + 1 is slot 0. slot_of does no range check, so
// in_range must be tested first.
int slot_of(int cd) { return cd - CONV_CD_BASE - 1; }
bool in_range(int cd) { return cd > CONV_CD_BASE && cd <= CONV_CD_BASE + MAX_CONV; }

// A frame for an originator's side: only from the endpoint the connect went
// to, and only for a conversation still open under that descriptor.
void on_conv_frame(Context &c, Frame &&f)
{
    int cd = f.h.cd;
    ConvTable &t = conv_table(c);
    Conversation *conv = in_range(cd) ? t.slot[slot_of(cd)].get() : nullptr;
    // Descriptors are reused, so the id decides: a late frame for an earlier conversation has the
    // same cd but another seq and is dropped.
    if (!conv || conv->side != Conversation::Side::originator || conv->id != f.h.seq || conv->ended ||
        conv->peer != f.peer)
    {
        ORV_LOGO(log_debug, "dropping a conversation message (kind %u) for cd %d from [%s]: no such open conversation",
                 (unsigned)f.h.kind, cd, f.peer.c_str());
        return;
    }
    conv->push(std::move(f));
}

void on_peer_closed(Context &c, const std::string &peer)
{
    ConvTable &t = conv_table(c);
    // An empty peer would match the provisional side that connect stores before it knows its
    // provider.
    if (!t.open || peer.empty())
        return;
    for (auto &s : t.slot)
        if (s && s->side == Conversation::Side::originator && !s->ended && s->peer == peer)
        {
            ORV_LOGO(log_error, "conversation with [%s] (endpoint %s): the server ended before the service returned",
                     s->svc.c_str(), peer.c_str());
            // Only marks the end: frames already in the inbox are handed out first, then absorb
            // reports TPEV_SVCERR.
            s->push_gone();
        }
}

// A context that ends (tpterm, tpfreectxt, thread exit) tears down what it
// still has open, so that the services are not left waiting.
void on_leave(Context &c)
{
    ConvTable &t = conv_table(c);
    if (!t.open)
        return;
    for (int i = 0; i < MAX_CONV; i++)
        if (auto s = t.slot[i])
        {
            if (!s->ended)
            {
                ORV_LOGO(log_info, "conversation cd %d with [%s] still open as its context ends: disconnected",
                         CONV_CD_BASE + 1 + i, s->svc.c_str());
                conv_discon(*s);
            }
            conv_remove(c, CONV_CD_BASE + 1 + i);
        }
}

}  // namespace

ConvTable &conv_table(Context &c)
{
    // The table is made on first use; the cast relies on this ext slot never holding another type.
    auto &p = c.ext[CTX_EXT_CONV];
    if (!p)
        p = std::make_shared<ConvTable>();
    return *static_cast<ConvTable *>(p.get());
}

std::shared_ptr<Conversation> conv_lookup(int cd, const char *what)
{
    Context *c = ctx_current_if_any();
    if (c && in_range(cd))
        if (auto s = conv_table(*c).slot[slot_of(cd)])
            return s;
    if (c && cd >= 1 && cd <= MAX_CALLS && c->calls[cd].used)
        orv_tpset_error(TPEPROTO, "%s: descriptor %d belongs to a call to [%s], not to a conversation", what, cd,
                        c->calls[cd].svc.c_str());
    else
        orv_tpset_error(TPEBADDESC, "%s: %d is not an open conversation", what, cd);
    return nullptr;
}

int conv_add(Context &c, const std::shared_ptr<Conversation> &conv)
{
    ConvTable &t = conv_table(c);
    // The lowest free slot wins, so a descriptor just closed may be given out again at once.
    for (int i = 0; i < MAX_CONV; i++)
        if (!t.slot[i])
        {
            t.slot[i] = conv;
            t.open++;
            return CONV_CD_BASE + 1 + i;
        }
    orv_tpset_error(TPELIMIT, "conversation with [%s]: %d conversations are open already, the most a context can have",
                    conv->svc.c_str(), MAX_CONV);
    return -1;
}

void conv_remove(Context &c, int cd)
{
    if (!in_range(cd))
        return;
    ConvTable &t = conv_table(c);
    // An empty slot is left alone, so a second removal cannot take open below the true count.
    if (t.slot[slot_of(cd)])
    {
        t.slot[slot_of(cd)].reset();
        t.open--;
    }
}

bool conv_is_open(Context &c, int cd)
{
    // Looks at ext first because conv_table would create the table just to answer no.
    return in_range(cd) && c.ext[CTX_EXT_CONV] && conv_table(c).slot[slot_of(cd)] != nullptr;
}

void conv_install_hooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ctx_set_frame_handler(FK_CONV_DATA, on_conv_frame);
        ctx_set_frame_handler(FK_CONV_DISCON, on_conv_frame);
        ctx_set_frame_handler(FK_CONV_REPLY, on_conv_frame);
        ctx_add_peer_closed_handler(on_peer_closed);
        ctx_add_leave_handler(on_leave);
    });
}

int conv_bind(const std::shared_ptr<Conversation> &conv)
{
    Context *c = ctx_current();
    if (!c)
        return -1;
    return conv_add(*c, conv);
}

void conv_unbind(int cd, const Conversation &conv)
{
    Context *c = ctx_current_if_any();
    // The pointer is compared because cd may by now be free or belong to another conversation,
    // which must stay open.
    if (c && conv_is_open(*c, cd) && conv_table(*c).slot[slot_of(cd)].get() == &conv)
        conv_remove(*c, cd);
}

}  // namespace orv::atmi
