// contexts.cpp - the table of ATMI contexts, the calling thread's current
// context, tpnewctxt/tpgetctxt/tpsetctxt/tpfreectxt, the frames that reach a
// context, and what fork does to them (the child starts with none).
#include "client/context.hpp"
#include "notify/unsol.hpp"
#include <orv/std/progname.hpp>
#include <orv/atmi/interrupt.hpp>
#include <orv/atmi/tperror.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <pthread.h>
#include <unordered_map>

namespace orv::atmi {

namespace {

// Bound on telling a server that we wait for a call without a deadline.
constexpr int64_t WATCH_SEND_MAX_MS = 30000;

std::mutex M_ctx_mutex;  // M_contexts, the attach state of every context
std::unordered_map<long, std::shared_ptr<Context>> *M_contexts = new std::unordered_map<long, std::shared_ptr<Context>>;
long M_next_handle = 1;
std::atomic<uint64_t> M_fork_gen{0};
pthread_once_t M_atfork_once = PTHREAD_ONCE_INIT;

CtxFrameHandler M_handlers[FK_KIND_MAX + 1];
std::mutex M_hook_mutex;
std::vector<CtxPeerClosedHandler> *M_closed_hooks = new std::vector<CtxPeerClosedHandler>;
std::vector<CtxLeaveHandler> *M_leave_hooks = new std::vector<CtxLeaveHandler>;

// Fixed slots, read without a lock on every wait: registered once, never removed.
constexpr int AFTER_WAIT_MAX = 8;
std::atomic<CtxAfterWaitHandler> M_after_wait[AFTER_WAIT_MAX];
std::atomic<int> M_after_wait_n{0};
pthread_once_t M_subsystems_once = PTHREAD_ONCE_INIT;

thread_local bool t_installing = false;

// Subsystems that take frames at every context register before the first
// context exists (and before anyone else sets a handler, which then wins),
// so that nothing addressed to a context is dropped unseen.
void install_subsystems()
{
    t_installing = true;
    unsol_install();
    t_installing = false;
}
void ensure_subsystems()
{
    if (!t_installing)
        pthread_once(&M_subsystems_once, install_subsystems);
}

// Attach state, guarded by M_ctx_mutex.
std::unordered_map<long, pthread_t> *M_attached = new std::unordered_map<long, pthread_t>;

struct ThreadCtx
{
    std::shared_ptr<Context> cur;
    uint64_t gen = 0;
    std::vector<std::weak_ptr<Context>> autod;  // auto-destroy contexts made here
    ~ThreadCtx();
};
thread_local ThreadCtx t_ctx;

// A context made before a fork belongs to the parent.
void check_gen()
{
    uint64_t g = M_fork_gen.load(std::memory_order_relaxed);
    if (t_ctx.gen != g)
    {
        t_ctx.cur.reset();
        t_ctx.autod.clear();
        t_ctx.gen = g;
    }
}

void atfork_prepare() { M_ctx_mutex.lock(); }
void atfork_parent() { M_ctx_mutex.unlock(); }
void atfork_child()
{
    // The child's contexts are new: the parent's are forgotten (their
    // descriptors are closed by the transport's own fork handler) but not
    // destroyed, as other threads of the parent may have held them.
    new std::unordered_map<long, std::shared_ptr<Context>>(std::move(*M_contexts));
    M_contexts->clear();
    M_attached->clear();
    M_fork_gen++;
    M_ctx_mutex.unlock();
}
void install_atfork() { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

std::shared_ptr<Context> new_context(bool auto_destroy)
{
    pthread_once(&M_atfork_once, install_atfork);
    ensure_subsystems();
    std::lock_guard<std::mutex> lk(M_ctx_mutex);
    long h = M_next_handle++;
    auto c = std::make_shared<Context>(h, auto_destroy);
    (*M_contexts)[h] = c;
    return c;
}

// Remove a context from the table and close it; false when another thread
// has it attached.
bool free_context(const std::shared_ptr<Context> &c)
{
    {
        std::lock_guard<std::mutex> lk(M_ctx_mutex);
        auto it = M_attached->find(c->handle);
        if (it != M_attached->end() && !pthread_equal(it->second, pthread_self()))
            return false;
        M_attached->erase(c->handle);
        M_contexts->erase(c->handle);
    }
    ctx_leave(*c);
    return true;
}

void attach(const std::shared_ptr<Context> &c)
{
    // caller holds M_ctx_mutex
    if (t_ctx.cur)
        M_attached->erase(t_ctx.cur->handle);
    t_ctx.cur = c;
    if (c)
        (*M_attached)[c->handle] = pthread_self();
}

ThreadCtx::~ThreadCtx()
{
    if (gen != M_fork_gen.load())
        return;
    {
        std::lock_guard<std::mutex> lk(M_ctx_mutex);
        if (cur)
            M_attached->erase(cur->handle);
    }
    std::shared_ptr<Context> keep = std::move(cur);
    for (auto &w : autod)
        if (auto c = w.lock())
            free_context(c);
}

// Contexts freed meanwhile are forgotten, so the list stays short.
void remember_auto_destroy(const std::shared_ptr<Context> &c)
{
    auto &v = t_ctx.autod;
    v.erase(std::remove_if(v.begin(), v.end(), [](const std::weak_ptr<Context> &w) { return w.expired(); }), v.end());
    v.push_back(c);
}

void run_closed_hooks(Context &c, const std::string &peer)
{
    std::vector<CtxPeerClosedHandler> hooks;
    {
        std::lock_guard<std::mutex> lk(M_hook_mutex);
        hooks = *M_closed_hooks;
    }
    for (auto h : hooks)
        h(c, peer);
}

long handle_of(TPCONTEXT_T t) { return (long)(intptr_t)t; }

}  // namespace

Context::Context(long h, bool autod) : handle(h), auto_destroy(autod) { calls.resize(MAX_CALLS + 1); }

Context::~Context()
{
    if (ep)
        ep->close();
}

Context *ctx_current_if_any()
{
    check_gen();
    return t_ctx.cur.get();
}

Context *ctx_current()
{
    check_gen();
    if (t_ctx.cur)
        return t_ctx.cur.get();
    auto c = new_context(true);
    remember_auto_destroy(c);
    std::lock_guard<std::mutex> lk(M_ctx_mutex);
    attach(c);
    return c.get();
}

Endpoint *ctx_endpoint(Context &c)
{
    if (c.ep)
        return c.ep.get();
    // the program name that tpbroadcast matches and orvadmin shows
    auto ep = transport().open_endpoint(EndpointRole::client, orv::progname().c_str());
    if (!ep)
        return nullptr;
    if (!make_clientid(ep->id(), c.cltid))
    {
        KeepTpError keep;
        transport().withdraw(*ep);
        ep->close();
        return nullptr;
    }
    c.cltid_text = c.cltid.clientdata;
    c.ep = std::move(ep);
    c.joined = true;
    return c.ep.get();
}

// A server a call went on to answers it once we confirm, over our own
// connection, that we wait for it; that connection also shows us its end.
// One it cannot reach any more is gone already.
static void watch_targets(Context &c)
{
    KeepTpError keep;
    std::vector<WatchTarget> ws;
    ws.swap(c.to_watch);
    std::string fr;
    for (const WatchTarget &w : ws)
    {
        const CallSlot &s = c.calls[w.cd];
        if (!s.used || s.done || s.seq != w.seq || s.target != w.epid)
            continue;  // answered, given up or moved on meanwhile
        FrameHead h;
        h.kind = FK_WATCH;
        h.cd = w.cd;
        h.seq = w.seq;
        h.deadline_ms = w.deadline_ms;
        fr.clear();
        frame_encode(h, nullptr, 0, fr);
        int64_t until = w.deadline_ms ? w.deadline_ms : now_ms() + WATCH_SEND_MAX_MS;
        if (c.ep->send(w.epid, fr, until, 0) == 0)
            continue;
        if (tperrno == TPENOENT)
            c.on_peer_closed(w.epid);
        else
            ORV_LOG(G_orv_debug, log_error, "call cd %d to [%s]: cannot tell [%s] that we wait for it: %s", w.cd,
                    s.svc.c_str(), w.epid.c_str(), tpstrerror(tperrno));
    }
}

int ctx_wait(Context &c, int64_t deadline_ms, bool noblock)
{
    if (!c.ep)
        return 0;
    int timeout = -1;
    if (noblock)
        timeout = 0;
    else if (deadline_ms)
    {
        int64_t rem = deadline_ms - now_ms();
        timeout = rem <= 0 ? 0 : (int)std::min<int64_t>(rem, 1 << 30);
    }
    int rc = c.ep->wait(interrupt_slice(timeout), c);
    if (!c.to_watch.empty())
        watch_targets(c);
    for (int i = 0, n = M_after_wait_n.load(std::memory_order_acquire); i < n; i++)
        if (CtxAfterWaitHandler h = M_after_wait[i].load(std::memory_order_relaxed))
            h(c);
    if (timeout != 0 && interrupt_after_wait(rc > 0, "waiting"))
        return -1;
    return rc;
}

CtxFrameHandler ctx_set_frame_handler(uint16_t kind, CtxFrameHandler h)
{
    ensure_subsystems();
    if (kind > FK_KIND_MAX)
        return nullptr;
    CtxFrameHandler was = M_handlers[kind];
    M_handlers[kind] = h;
    return was;
}

void ctx_add_peer_closed_handler(CtxPeerClosedHandler h)
{
    std::lock_guard<std::mutex> lk(M_hook_mutex);
    M_closed_hooks->push_back(h);
}

void ctx_add_after_wait_handler(CtxAfterWaitHandler h)
{
    std::lock_guard<std::mutex> lk(M_hook_mutex);
    int n = M_after_wait_n.load();
    if (n >= AFTER_WAIT_MAX)
    {
        ORV_LOG(G_orv_debug, log_error, "ctx_add_after_wait_handler: more than %d handlers", AFTER_WAIT_MAX);
        return;
    }
    M_after_wait[n].store(h, std::memory_order_relaxed);
    M_after_wait_n.store(n + 1, std::memory_order_release);
}

void Context::on_frame(Frame &&f)
{
    if (f.h.kind == FK_REPLY || f.h.kind == FK_FORWARDED)
    {
        if (f.h.kind == FK_REPLY)
            provider_answered(f.peer);
        int cd = f.h.cd;
        if (!(cd >= 1 && cd <= MAX_CALLS && calls[cd].used && !calls[cd].done && calls[cd].seq == f.h.seq))
        {
            ORV_LOG(G_orv_debug, log_debug,
                    "dropping a message of kind %u for cd %d from [%s]: that call is no longer "
                    "waited for (timed out or cancelled)",
                    (unsigned)f.h.kind, cd, f.peer.c_str());
            return;
        }
        CallSlot &s = calls[cd];
        if (!f.peer.empty() && s.target == f.peer)
        {
            take_call_frame(cd, std::move(f));
            return;
        }
        // Only the call's target can say that a peer speaks for it.
        if (f.peer.empty() || s.held.size() >= MAX_HELD_FRAMES)
        {
            ORV_LOG(G_orv_debug, log_warn,
                    "dropping a message of kind %u for call cd %d to [%s] from [%s]: the call went to [%s]",
                    (unsigned)f.h.kind, cd, s.svc.c_str(), f.peer.empty() ? "unnamed peer" : f.peer.c_str(),
                    s.target.c_str());
            return;
        }
        s.held.push_back(std::move(f));
        return;
    }
    CtxFrameHandler h = f.h.kind <= FK_KIND_MAX ? M_handlers[f.h.kind] : nullptr;
    if (h)
        h(*this, std::move(f));
    else
        ORV_LOG(G_orv_debug, log_warn, "a message of kind %u from [%s] is not expected by a client; dropped",
                (unsigned)f.h.kind, f.peer.c_str());
}

void Context::take_call_frame(int cd, Frame &&f)
{
    CallSlot &s = calls[cd];
    if (f.h.kind == FK_REPLY)
    {
        s.reply = std::move(f);
        s.done = true;
        s.held.clear();
        note_arrival(cd);
        return;
    }
    if (!valid_epid(f.h.extra))
    {
        ORV_LOG(G_orv_debug, log_warn, "call cd %d: [%s] says it went on to a bad endpoint id; ignored", cd,
                f.peer.c_str());
        return;
    }
    ORV_LOG(G_orv_debug, log_debug, "call cd %d went on from [%s] to [%s]", cd, f.peer.c_str(), f.h.extra.c_str());
    s.target = f.h.extra;
    to_watch.push_back(WatchTarget{s.target, cd, s.seq, s.deadline_ms});  // sent after this wait
    // The new target may have been quicker than the notice.
    for (size_t i = 0; i < s.held.size(); i++)
        if (s.held[i].peer == s.target)
        {
            Frame early = std::move(s.held[i]);
            s.held.erase(s.held.begin() + (long)i);
            take_call_frame(cd, std::move(early));
            return;
        }
}

void Context::note_arrival(int cd)
{
    if (calls[cd].sync)
        return;  // a tpcall waits for its own reply; TPGETANY never takes it
    // Replies collected by descriptor leave their entries behind; once there
    // are more entries than calls can be, the spent ones are dropped.
    if (arrived.size() >= (size_t)MAX_CALLS)
        arrived.erase(
            std::remove_if(arrived.begin(), arrived.end(), [&](int a) { return !(calls[a].used && calls[a].done); }),
            arrived.end());
    arrived.push_back(cd);
}

void Context::on_peer_closed(const std::string &peer)
{
    if (!peer.empty())
        for (int cd = 1; cd <= MAX_CALLS && outstanding; cd++)
        {
            CallSlot &s = calls[cd];
            if (s.used && !s.done && s.target == peer)
            {
                // the caller gets TPESVCERR with this reason
                ORV_LOG(G_orv_debug, log_info, "[%s] (endpoint %s) closed its connection before replying to call cd %d",
                        s.svc.c_str(), peer.c_str(), cd);
                s.server_gone = true;
                s.reply = Frame();
                s.reply.h.kind = FK_REPLY;
                s.reply.h.err = TPESVCERR;
                s.done = true;
                note_arrival(cd);
            }
        }
    run_closed_hooks(*this, peer);
}

// A server that said goodbye has answered or passed on every call it took:
// the calls it passed on are still answered by whoever has them now.
void Context::on_peer_left(const std::string &peer) { run_closed_hooks(*this, peer); }

void ctx_add_leave_handler(CtxLeaveHandler h)
{
    std::lock_guard<std::mutex> lk(M_hook_mutex);
    M_leave_hooks->push_back(h);
}

void ctx_leave(Context &c)
{
    std::vector<CtxLeaveHandler> hooks;
    {
        std::lock_guard<std::mutex> lk(M_hook_mutex);
        hooks = *M_leave_hooks;
    }
    if (c.ep)
        for (auto h : hooks)
            h(c);
    for (auto &s : c.calls)
        if (s.used)
            s.reset();
    c.outstanding = 0;
    c.arrived.clear();
    c.to_watch.clear();
    if (c.ep)
    {
        transport().withdraw(*c.ep);
        c.ep->close();
        c.ep.reset();
    }
    c.joined = false;
    c.init_flags = 0;
}

}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" {

TPCONTEXT_T tpnewctxt(int auto_set, int auto_destroy)
{
    check_gen();
    auto c = new_context(auto_destroy != 0);
    if (auto_destroy)
        remember_auto_destroy(c);
    if (auto_set)
    {
        std::lock_guard<std::mutex> lk(M_ctx_mutex);
        attach(c);
    }
    return (TPCONTEXT_T)(intptr_t)c->handle;
}

int tpgetctxt(TPCONTEXT_T *context, long flags)
{
    if (!context)
    {
        orv_tpset_error(TPEINVAL, "tpgetctxt: context is null");
        return -1;
    }
    if (flags)
    {
        orv_tpset_error(TPEINVAL, "tpgetctxt: flags must be 0, got 0x%lx", flags);
        return -1;
    }
    check_gen();
    std::lock_guard<std::mutex> lk(M_ctx_mutex);
    if (!t_ctx.cur)
    {
        *context = (TPCONTEXT_T)TPNULLCONTEXT;
        return TPNULLCONTEXT;
    }
    *context = (TPCONTEXT_T)(intptr_t)t_ctx.cur->handle;
    attach(nullptr);
    return TPMULTICONTEXTS;
}

int tpsetctxt(TPCONTEXT_T context, long flags)
{
    if (flags)
    {
        orv_tpset_error(TPEINVAL, "tpsetctxt: flags must be 0, got 0x%lx", flags);
        return -1;
    }
    check_gen();
    long h = handle_of(context);
    std::lock_guard<std::mutex> lk(M_ctx_mutex);
    if (h == TPNULLCONTEXT)
    {
        attach(nullptr);
        return 0;
    }
    auto it = M_contexts->find(h);
    if (it == M_contexts->end())
    {
        orv_tpset_error(TPENOENT, "tpsetctxt: %ld is not a context of this process", h);
        return -1;
    }
    auto at = M_attached->find(h);
    if (at != M_attached->end() && !pthread_equal(at->second, pthread_self()))
    {
        orv_tpset_error(TPESYSTEM, "tpsetctxt: context %ld is current on another thread", h);
        return -1;
    }
    attach(it->second);
    return 0;
}

int tpfreectxt(TPCONTEXT_T context)
{
    check_gen();
    long h = handle_of(context);
    std::shared_ptr<Context> c;
    {
        std::lock_guard<std::mutex> lk(M_ctx_mutex);
        auto it = M_contexts->find(h);
        if (it == M_contexts->end())
        {
            // freeing twice stays harmless
            ORV_LOG(G_orv_debug, log_error, "tpfreectxt: %ld is not a context of this process", h);
            return 0;
        }
        c = it->second;
        if (t_ctx.cur == c)
            attach(nullptr);
    }
    if (free_context(c))
        return 0;
    // the thread that has it goes on using it
    orv_tpset_error(TPESYSTEM, "tpfreectxt: context %ld is current on another thread; not freed", h);
    return -1;
}

void **orv_ctx_priv_get(void)
{
    Context *c = ctx_current();
    return c ? &c->priv : nullptr;
}

}  // extern "C"
