// notify.cpp - the sending side of unsolicited messages: tpnotify to the
// context a CLIENTID names (with TPACK: until it took the message) and
// tpbroadcast to every client context whose node and program name match.
#include "notify/pattern.hpp"
#include "notify/unsol.hpp"
#include <orv/atmi/events.hpp>
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <mutex>
#include <shared_mutex>

namespace orv::atmi {

namespace {

// Sends unsolicited messages to client contexts, either to the one a CLIENTID names or to the
// listed ones whose node and program name match. Both entry points check flags and buffer first,
// work out their targets, take the current context and its endpoint, then build one frame with
// unsol_frame and pass it to an endpoint's send. tpnotify may send through the shared server
// endpoint, which the mutex guards, and with TPACK it waits in await_ack on the state kept for the
// context. tpbroadcast sends in two passes and only counts and logs the receivers it could not
// reach.
std::shared_mutex M_server_ep_mu;  // held shared while a send uses the endpoint
Endpoint *M_server_ep = nullptr;

constexpr long NOTIFY_FLAGS = TPNOBLOCK | TPSIGRSTRT | TPNOTIME | TPACK;
constexpr long BROADCAST_FLAGS = TPNOBLOCK | TPSIGRSTRT | TPNOTIME | TPREGEXMATCH;

// A null `data` passes, as a message without a typed buffer. The error text shows just the bits
// outside `allowed`, so a valid TPNOBLOCK given along with a bad bit is not reported.
bool check_input(char *data, long flags, long allowed, const char *what)
{
    if (flags & ~allowed)
    {
        orv_tpset_error(TPEINVAL, "%s: flags 0x%lx are not valid here", what, flags & ~allowed);
        return false;
    }
    if (data && !orv_is_typed_buffer(data))
    {
        orv_tpset_error(TPEINVAL, "%s: the input is not a typed buffer", what);
        return false;
    }
    return true;
}

// The frame of an unsolicited message sent from endpoint `from`, body included.
bool unsol_frame(Context &c, const Endpoint &from, uint16_t kind, uint64_t seq, long flags, char *data, long len,
                 std::string &out)
{
    FrameHead h;
    h.kind = kind;
    h.flags = (uint32_t)flags;
    h.seq = seq;
    h.reply_to = from.id();
    h.client_id = c.cltid_text;
    out.clear();
    size_t at = frame_begin(h, out);
    // The body must be appended between frame_begin and frame_finish, which takes the position
    // that frame_begin returned.
    return buffer_to_wire(data, len, out) && frame_finish(out, at);
}

// Returns 0 once ack_state is 1, and -1 otherwise. The loop never changes ack_state itself: it
// relies on that happening while ctx_wait runs. A deadline of 0 means no time limit.
int await_ack(Context &c, UnsolState &st, const std::string &to, int64_t deadline)
{
    while (st.ack_state == 0)
    {
        if (deadline && now_ms() >= deadline)
        {
            orv_tpset_error(TPETIME, "tpnotify: [%s] did not take the message within the time-out", to.c_str());
            break;
        }
        if (ctx_wait(c, deadline, false) < 0)
            break;
    }
    // Copied before the reset, because the result is still needed once the context is back to
    // waiting for nobody.
    int state = st.ack_state;
    st.ack_peer.clear();
    st.ack_state = 0;
    if (state == 1)
        return 0;
    // State 0 here means that the loop was left early; no error is set for it, so the one from the
    // time-out above is kept.
    if (state == -1)
        orv_tpset_error(TPENOENT, "tpnotify: [%s] went away before it took the message", to.c_str());
    return -1;
}

// One name of a broadcast: empty or null matches everything.
struct NameMatch
{
    std::string exact;
    Pattern re;
    // `all` stays true until set() gets a non-empty value, so a default NameMatch accepts any
    // name.
    bool all = true, regex = false;

    bool set(const char *v, bool use_regex, const char *what)
    {
        if (!v || !*v)
            return true;
        all = false;
        regex = use_regex;
        if (!use_regex)
        {
            exact = v;
            return true;
        }
        std::string why;
        if (re.compile(v, why))
            return true;
        orv_tpset_error(TPEINVAL, "tpbroadcast: %s [%.64s] is not a valid regular expression: %s", what, v,
                        why.c_str());
        return false;
    }
    // Nodes are compared as decimal text: "1" matches node 1 but not 12, while the regular
    // expression "1.*" matches both.
    bool matches(const std::string &s) const { return all || (regex ? re.matches(s.c_str()) : s == exact); }
};

}  // namespace

void set_server_notify_endpoint(Endpoint *ep)
{
    // The exclusive lock waits for each tpnotify that is sending under the shared lock, so after
    // the return none of them still uses the previous endpoint. Only the pointer is stored; null
    // sends tpnotify back to the context's own endpoint.
    std::unique_lock<std::shared_mutex> lk(M_server_ep_mu);
    M_server_ep = ep;
}

}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" {

int tpnotify(CLIENTID *clientid, char *data, long len, long flags)
{
    if (!check_input(data, flags, NOTIFY_FLAGS, "tpnotify"))
        return -1;
    if (!clientid)
    {
        orv_tpset_error(TPEINVAL, "tpnotify: no client id given");
        return -1;
    }
    int node = 0;
    std::string to;
    if (!parse_clientid(*clientid, node, to))
        return -1;
    if (!is_client_epid(to))
    {
        orv_tpset_error(TPEINVAL, "tpnotify: [%s] does not name a client context", to.c_str());
        return -1;
    }
    int me = node_id();
    if (me < 0)
        return -1;
    // Reachability is asked only for other nodes; a client on this node goes straight to the send.
    if (node != me && !transport().reaches_node(node))
    {
        orv_tpset_error(TPENOENT, "tpnotify: client [%s] is on node %d, which node %d cannot reach", to.c_str(), node,
                        me);
        return -1;
    }
    Context *c = ctx_current();
    if (!c || !ctx_endpoint(*c))
        return -1;
    UnsolState &st = unsol_state(*c);
    int64_t deadline = ctx_call_deadline(*c, flags);
    // The number is used up even when the send fails, and tpbroadcast draws from the same counter,
    // so numbers may have gaps but do not repeat from one message to the next.
    uint64_t seq = ++st.seq;
    std::string fr;
    int rc;
    {
        // The lock covers choosing the endpoint, writing its id into the frame and sending, so the
        // endpoint cannot be exchanged in between. It is released before await_ack, so a long wait
        // does not hold up set_server_notify_endpoint.
        std::shared_lock<std::shared_mutex> lk(M_server_ep_mu);
        // an acknowledgement must come back to this context, which waits for it
        Endpoint *from = (M_server_ep && !(flags & TPACK)) ? M_server_ep : c->ep.get();
        if (!unsol_frame(*c, *from, FK_NOTIFY, seq, flags & TPACK, data, len, fr))
            return -1;
        rc = from->send(to, fr, deadline, flags & TPNOBLOCK);
    }
    if (rc != 0)
    {
        // Only this error gets a text naming the client; others stay as the send left them.
        if (tperrno == TPENOENT)
            orv_tpset_error(TPENOENT, "tpnotify: client context [%s] is gone", to.c_str());
        return -1;
    }
    if (flags & TPACK)
    {
        st.ack_peer = to;
        st.ack_seq = seq;
        // Must be 0 before await_ack, whose loop runs only while it is.
        st.ack_state = 0;
        if (await_ack(*c, st, to, deadline) != 0)
            return -1;
    }
    ORV_LOG(G_orv_debug, log_debug, "tpnotify: sent to [%s]%s", to.c_str(), (flags & TPACK) ? " and taken" : "");
    tperrno = 0;
    return 0;
}

int tpbroadcast(char *lmid, char *usrname, char *cltname, char *data, long len, long flags)
{
    (void)usrname;  // reserved
    if (!check_input(data, flags, BROADCAST_FLAGS, "tpbroadcast"))
        return -1;
    bool re = (flags & TPREGEXMATCH) != 0;
    NameMatch node_m, prog_m;
    // Both names are checked before the context is touched, so a bad expression fails the call
    // with nothing sent.
    if (!node_m.set(lmid, re, "lmid") || !prog_m.set(cltname, re, "cltname"))
        return -1;
    Context *c = ctx_current();
    if (!c || !ctx_endpoint(*c))
        return -1;
    std::string fr;
    // One frame serves all receivers. Its flags are 0, so no acknowledgement is asked for.
    if (!unsol_frame(*c, *c->ep, FK_BROADCAST, ++unsol_state(*c).seq, 0, data, len, fr))
        return -1;
    int64_t deadline = ctx_call_deadline(*c, flags);
    std::vector<PeerInfo> clients;
    transport().list_clients(clients);
    int sent = 0, failed = 0;
    // Everyone who can take it at once first, so that a stuck receiver
    // costs only its own message; then the rest, within the time-out.
    std::vector<const PeerInfo *> later;
    // `later` points into `clients`, so the vector must not change until the second loop is done.
    // With three matches of which one would block, this pass sends two and leaves one for the
    // next; if the caller gave TPNOBLOCK, that one counts as failed at once.
    for (const PeerInfo &p : clients)
    {
        if (!node_m.matches(std::to_string(p.node)) || !prog_m.matches(p.prog))
            continue;
        if (c->ep->send(p.epid, fr, deadline, TPNOBLOCK) == 0)
            sent++;
        else if (tperrno == TPEBLOCK && !(flags & TPNOBLOCK))
            later.push_back(&p);
        else
        {
            failed++;
            ORV_LOG(G_orv_debug, log_warn, "tpbroadcast: not delivered to [%s] (%s, pid %ld): %s", p.epid.c_str(),
                    p.prog.c_str(), p.pid, tpstrerror(tperrno));
        }
    }
    // The deadline is a point in time shared by all these sends, not a fresh time-out for each.
    for (const PeerInfo *p : later)
    {
        if (c->ep->send(p->epid, fr, deadline, 0) == 0)
            sent++;
        else
        {
            failed++;
            ORV_LOG(G_orv_debug, log_warn, "tpbroadcast: not delivered to [%s] (%s, pid %ld): %s", p->epid.c_str(),
                    p->prog.c_str(), p->pid, tpstrerror(tperrno));
        }
    }
    ORV_LOG(G_orv_debug, log_debug, "tpbroadcast: sent to %d client(s), %d failed", sent, failed);
    // Clears what failed sends left behind: the call succeeds even if some deliveries failed or
    // nobody matched.
    tperrno = 0;
    return 0;
}

}  // extern "C"
