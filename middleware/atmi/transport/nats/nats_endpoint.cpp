// nats_endpoint.cpp - endpoints over NATS: a subscription to the endpoint's
// subject whose messages (taken on the library's threads) wait in an inbox
// that an eventfd registered in the endpoint's loop announces; sends are
// publishes with the sender's subject as reply subject; peers that stop
// their heartbeat are reported closed.
#include "transport/nats/bus.hpp"
#include "transport/nats/fragments.hpp"
#include "transport/nats/liveness.hpp"
#include "transport/nats/nats_transport.hpp"
#include <orv/atmi/tperror.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

namespace orv::atmi::natsnet {

namespace {

constexpr int64_t RECONNECT_WAIT_MS = 2000;  // a client's send waits this long for a broken connection
constexpr int64_t PEER_IDLE_MS = 600000;     // a peer not talked with for this long is no longer watched
constexpr int SUB_PENDING_MSGS = 1 << 20;    // what may wait in the library for the endpoint's loop
constexpr int SUB_PENDING_BYTES = 1 << 30;
constexpr int64_t TAKE_SLICE_MS = 50;  // a waiting thread that takes its messages looks at its inbox this often
constexpr int SPENT_KEEP_MAX = 64 << 10;
constexpr int64_t NOTICE_WINDOW_MS = 10000;  // a "nobody listens" notice is about a send this recent
constexpr size_t SPENT_BATCH = 16;           // freed together: one wake-up of the collector
constexpr size_t SPENT_MAX = 64;

// What the library's threads hand to the endpoint's loop.
struct Item
{
    enum Kind
    {
        frame,
        closed,
        left
    } kind;
    Frame f;
    std::string peer;
};

class NatsEndpoint;
std::mutex M_eps_mutex;
std::set<NatsEndpoint *> *M_eps = new std::set<NatsEndpoint *>;

// The inbox outlives the endpoint while the library may still deliver to it
// (until the subscription's completion callback).
struct Inbox
{
    std::mutex mu;
    std::deque<Item> items;
    int efd = -1;
    bool taking = true;
    std::string self;  // the endpoint's id
    EndpointRole role;
    std::unordered_map<std::string, int64_t> peers;  // peer -> last talked with (under mu)
    Reassembly parts;                                // frames that come in parts

    ~Inbox()
    {
        if (efd >= 0)
            ::close(efd);
    }
    void push(Item &&it)
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            items.push_back(std::move(it));
        }
        uint64_t one = 1;
        if (efd >= 0)
            (void)!::write(efd, &one, sizeof one);
    }
    // Remember a peer we talk with; true when it is new (watch it).
    bool touch(const std::string &peer)
    {
        auto [it, fresh] = peers.emplace(peer, now_ms());
        if (!fresh)
            it->second = now_ms();
        return fresh;
    }
};

// A frame a stopping server did not take: its caller must not wait for it.
void refuse_call(Bus *b, const Inbox &in, const Frame &f)
{
    if (f.h.kind != FK_CALL || (f.h.flags & TPNOREPLY))
        return;
    FrameHead h;
    h.kind = FK_REPLY;
    h.cd = f.h.cd;
    h.seq = f.h.seq;
    h.err = TPESVCERR;
    h.rval = TPFAIL;
    std::string out;
    if (!frame_encode(h, nullptr, 0, out))
        return;
    natsConnection_PublishRequest(b->nc, b->ep_subject(f.peer, in.self).c_str(), b->ep_subject(in.self, f.peer).c_str(),
                                  out.data(), (int)out.size());
    ORV_LOG(G_orv_debug, log_info, "[%s] stops: request for [%s] from [%s] refused", in.self.c_str(), f.h.svc.c_str(),
            f.peer.c_str());
}

// Validate a message exactly like bytes from a socket and turn its time
// left back into a local deadline. true when `it` is a frame for the
// endpoint; the message stays the caller's.
bool take_message(Inbox &in, natsMsg *msg, Item &it)
{
    Bus *b = bus();
    std::string from, to, rfrom, rto;
    bool addressed = b && b->epids_of(natsMsg_GetSubject(msg), "ep", to, &from);
    if (addressed && natsMsg_IsNoResponders(msg))
    {
        // what we sent to `from` found nobody: its process is gone
        ORV_LOG(G_orv_debug, log_info, "[%s]: nobody listens at [%s]", in.self.c_str(), from.c_str());
        peer_absent(from);
        return false;
    }
    const char *data = natsMsg_GetData(msg);
    size_t n = (size_t)natsMsg_GetDataLength(msg);
    if (is_probe(natsMsg_GetReply(msg), n))
        return false;  // someone asked whether we listen: its answer is that no notice comes
    std::string why;
    std::string reply = natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : "";
    // the reply subject must name the sender as the subject does, and us
    if (addressed && (!b->epids_of(reply.c_str(), "ep", rfrom, &rto) || rfrom != from || rto != to))
        addressed = false;
    int64_t received = now_ms();
    std::string whole;
    if (addressed && is_part(data, n))
    {
        int r = in.parts.add(from, data, n, whole, received, why);
        if (r == 0)
            return false;
        data = whole.data(), n = r > 0 ? whole.size() : 0;
    }
    long used = addressed && n ? frame_decode(data, n, it.f, why) : -1;
    if (!addressed)
        why = "its subjects do not name its sender and receiver";
    else if (used >= 0 && (size_t)used != n)
        why = "it is not exactly one frame", used = -1;
    if (used <= 0)
    {
        ORV_LOG(G_orv_debug, log_error, "[%s]: dropped a malformed message (reply subject [%s]): %s", in.self.c_str(),
                reply.c_str(), why.empty() ? "incomplete frame" : why.c_str());
        return false;
    }
    if (it.f.h.kind == FK_HELLO)
        return false;  // who sent it is the reply subject; the connection is the domain's
    if (it.f.h.deadline_ms)
        it.f.h.deadline_ms = received + it.f.h.deadline_ms;
    it.f.peer = from;
    bool fresh;
    {
        std::lock_guard<std::mutex> lk(in.mu);
        if (!in.taking)
        {
            refuse_call(b, in, it.f);
            return false;
        }
        fresh = in.touch(from);
    }
    if (fresh)
        watch_peer(from);
    return true;
}

using MsgHold = std::unique_ptr<natsMsg, void (*)(natsMsg *)>;

// On a library thread (an endpoint whose loop it shares with others): queue
// what comes for the endpoint's loop.
void on_message(natsConnection *, natsSubscription *, natsMsg *msg, void *closure)
{
    // Freed on the way out, after the frame is queued: the library hands
    // freed messages to its collector thread, a wake-up that the waiting
    // thread need not wait for.
    MsgHold keep(msg, natsMsg_Destroy);
    std::shared_ptr<Inbox> in = *static_cast<std::shared_ptr<Inbox> *>(closure);
    Item it{Item::frame, Frame(), std::string()};
    if (take_message(*in, msg, it))
        in->push(std::move(it));
}

void on_sub_complete(void *closure) { delete static_cast<std::shared_ptr<Inbox> *>(closure); }

class NatsEndpoint final : public Endpoint
{
public:
    NatsEndpoint(EndpointRole role, std::string id, EventLoop *loop)
        : id_(std::move(id)), role_(role), owner_(getpid()), loop_(loop), in_(std::make_shared<Inbox>())
    {
        in_->self = id_;
        in_->role = role;
        if (!loop_)
        {
            own_loop_ = std::make_unique<EventLoop>();
            loop_ = own_loop_.get();
        }
    }

    ~NatsEndpoint() override { close(); }

    bool open()
    {
        b_ = bus();
        if (!b_)
            return false;
        if (!loop_->open())
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot create its poll set: %s", id_.c_str(), strerror(errno));
            return false;
        }
        // Alone in its loop (a client's), the endpoint's waiting thread takes
        // its messages from the library itself: one wake-up per message, not
        // three (the library's reader, its delivery thread, the loop). In a
        // shared loop the delivery thread queues them and an eventfd tells.
        takes_ = own_loop_ != nullptr;
        if (!takes_ && !open_inbox_fd())
            return false;
        subject_ = b_->ep_inbox(id_);
        natsStatus s;
        std::shared_ptr<Inbox> *holder = nullptr;
        if (takes_)
            s = natsConnection_SubscribeSync(&sub_, b_->nc, subject_.c_str());
        else
        {
            holder = new std::shared_ptr<Inbox>(in_);
            s = natsConnection_Subscribe(&sub_, b_->nc, subject_.c_str(), on_message, holder);
        }
        if (s != NATS_OK)
        {
            delete holder;
            sub_ = nullptr;
            orv_tpset_error(TPESYSTEM, "endpoint [%s]: cannot subscribe to [%s]: %s", id_.c_str(), subject_.c_str(),
                            nats_text(s));
            return false;
        }
        if (holder)
            natsSubscription_SetOnCompleteCB(sub_, on_sub_complete, holder);
        natsSubscription_SetPendingLimits(sub_, SUB_PENDING_MSGS, SUB_PENDING_BYTES);
        // the subscription is in place at the server before anyone learns the id
        natsConnection_FlushTimeout(b_->nc, 2000);
        heartbeat("");
        std::lock_guard<std::mutex> lk(M_eps_mutex);
        M_eps->insert(this);
        ORV_LOG(G_orv_debug, log_debug, "endpoint [%s] at subject [%s]", id_.c_str(), subject_.c_str());
        return true;
    }

    const std::string &id() const override { return id_; }
    EndpointRole role() const override { return role_; }
    EventLoop &loop() override { return *loop_; }

    using Endpoint::send;  // a frame with a separate tail is joined, then sent as one
    int send(const std::string &to, const std::string &frame, int64_t deadline_ms, long flags) override
    {
        if (!valid_epid(to) || !epid_node(to))
        {
            orv_tpset_error(TPEINVAL, "endpoint [%s]: [%s] is no endpoint of a domain on NATS", id_.c_str(),
                            to.c_str());
            return -1;
        }
        if (closed_ || !b_)
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return -1;
        }
        if (peer_known_gone(to))
        {
            orv_tpset_error(TPENOENT, "endpoint [%s] is gone (no heartbeat)", to.c_str());
            return -1;
        }
        if (!bus_connected())
        {
            // a server's loop never waits; a client waits a little for the
            // library's reconnection, within its deadline
            int64_t until = role_ == EndpointRole::server || (flags & TPNOBLOCK) ? 0 : now_ms() + RECONNECT_WAIT_MS;
            if (deadline_ms && deadline_ms < until)
                until = deadline_ms;
            if (!bus_connected(until))
            {
                orv_tpset_error(TPESYSTEM, "endpoint [%s]: not connected to NATS (reconnecting)", id_.c_str());
                return -1;
            }
        }
        thread_local std::string out;
        out.assign(frame);
        int64_t d = frame_get_deadline(out.data());
        if (d)
        {
            // hosts share no monotonic clock: the time left travels
            int64_t left = d - now_ms();
            frame_set_deadline(out.data(), left > 0 ? left : -1);
        }
        std::string subj = b_->ep_subject(to, id_), reply = b_->ep_subject(id_, to);
        natsStatus s = NATS_OK;
        if ((int64_t)out.size() <= b_->max_payload)
            s = natsConnection_PublishRequest(b_->nc, subj.c_str(), reply.c_str(), out.data(), (int)out.size());
        else
            for (auto &part : split_frame(out, (size_t)b_->max_payload))
                if ((s = natsConnection_PublishRequest(b_->nc, subj.c_str(), reply.c_str(), part.data(),
                                                       (int)part.size())) != NATS_OK)
                    break;
        if (out.capacity() > (1u << 20))
            std::string().swap(out);
        if (s != NATS_OK)
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s]: cannot send to [%s]: %s", id_.c_str(), to.c_str(), nats_text(s));
            return -1;
        }
        bool fresh;
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            fresh = in_->touch(to);
            if (takes_)
                sent_[to] = now_ms();
        }
        if (fresh)
            watch_peer(to);
        return 0;
    }

    int wait(int timeout_ms, FrameSink &sink) override
    {
        if (takes_)
            return wait_taking(timeout_ms, sink);
        if (!loop_->is_open() || reg_ == 0)
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return -1;
        }
        sink_ = &sink;
        events_ = 0;
        drain();
        int n = loop_->run_once(events_ ? 0 : timeout_ms);
        sink_ = nullptr;
        if (n < 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: waiting failed: %s", id_.c_str(), strerror(errno));
            return -1;
        }
        return events_;
    }

    void drop_peer(const std::string &peer) override { forget_peer(peer); }

    void stop_taking() override
    {
        std::lock_guard<std::mutex> lk(in_->mu);
        in_->taking = false;
    }

    void close() override
    {
        if (closed_)
            return;
        closed_ = true;
        {
            std::lock_guard<std::mutex> lk(M_eps_mutex);
            M_eps->erase(this);
        }
        std::deque<Item> unread;
        std::vector<std::string> peers;
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            in_->taking = false;
            unread.swap(in_->items);
            for (auto &kv : in_->peers)
                peers.push_back(kv.first);
            in_->peers.clear();
        }
        if (owner_ == getpid() && b_)
        {
            if (sub_ && takes_)
                take_pending();  // not taking: calls among them are refused
            if (sub_)
                natsSubscription_Unsubscribe(sub_);
            for (auto &it : unread)
                if (it.kind == Item::frame)
                    refuse_call(b_, *in_, it.f);
            // a server that answered everything it took leaves; its callers
            // of calls it passed on wait for whoever has them now
            heartbeat(role_ == EndpointRole::server ? "bye" : "gone");
            natsConnection_FlushTimeout(b_->nc, 1000);
            for (auto &p : peers)
                unwatch_peer(p);
        }
        if (owner_ == getpid())
            free_spent();
        else
            spent_.clear();  // a forked child leaves the library alone
        if (sub_ && owner_ == getpid())
            natsSubscription_Destroy(sub_);  // an async one's inbox goes with the completion callback
        sub_ = nullptr;
        if (reg_)
            loop_->remove(reg_);
        reg_ = 0;
        if (own_loop_)
            own_loop_->close();
    }

    // Ticker thread: heartbeat, and peers that went silent or left.
    void tick(bool beat)
    {
        if (beat)
            heartbeat("");
        std::vector<std::pair<std::string, PeerState>> gone;
        std::vector<std::string> idle;
        int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            for (auto it = in_->peers.begin(); it != in_->peers.end();)
            {
                PeerState st = peer_state(it->first);
                if (st != PeerState::alive)
                    gone.emplace_back(it->first, st);
                else if (now - it->second > PEER_IDLE_MS)
                    idle.push_back(it->first);
                else
                {
                    ++it;
                    continue;
                }
                it = in_->peers.erase(it);
            }
            std::erase_if(sent_, [now](const auto &kv) { return now - kv.second > NOTICE_WINDOW_MS; });
        }
        for (auto &[peer, st] : gone)
        {
            ORV_LOG(G_orv_debug, st == PeerState::left ? log_debug : log_info, "[%s]: peer [%s] %s", id_.c_str(),
                    peer.c_str(),
                    st == PeerState::left     ? "left"
                    : st == PeerState::closed ? "closed"
                    : st == PeerState::absent ? "is not listening"
                                              : "went silent");
            unwatch_peer(peer);
            in_->push(Item{st == PeerState::left ? Item::left : Item::closed, Frame(), peer});
        }
        for (auto &p : idle)
            unwatch_peer(p);
    }

    void disconnected()
    {
        std::vector<std::string> peers;
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            for (auto &kv : in_->peers)
                peers.push_back(kv.first);
            in_->peers.clear();
        }
        for (auto &p : peers)
        {
            unwatch_peer(p);
            in_->push(Item{Item::closed, Frame(), p});
        }
    }

private:
    bool open_inbox_fd()
    {
        in_->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (in_->efd < 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot create its event descriptor: %s", id_.c_str(),
                            strerror(errno));
            return false;
        }
        reg_ = loop_->add(
            in_->efd, EPOLLIN, [this](int, uint32_t) { drain(); }, this);
        if (!reg_)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot register in its loop: %s", id_.c_str(), strerror(errno));
            return false;
        }
        return true;
    }

    // The waiting thread takes the messages itself (see open). What the
    // ticker finds (peers closed or gone) waits in the inbox and is seen
    // at least every TAKE_SLICE_MS.
    int wait_taking(int timeout_ms, FrameSink &sink)
    {
        if (closed_ || !sub_)
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return -1;
        }
        int64_t until = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
        int events = hand_over(sink);
        for (;;)
        {
            int64_t left = until < 0 ? TAKE_SLICE_MS : until - now_ms();
            int slice = events ? 0 : (int)std::clamp<int64_t>(left, 0, TAKE_SLICE_MS);
            if (slice > 0 && spent_.size() >= SPENT_BATCH)
                free_spent();  // while the thread would wait anyway
            natsMsg *m = nullptr;
            natsStatus s = natsSubscription_NextMsg(&m, sub_, slice);
            if (s == NATS_OK)
            {
                Item it{Item::frame, Frame(), std::string()};
                bool took = take_message(*in_, m, it);
                spend(m);
                if (took)
                {
                    events++;
                    sink.on_frame(std::move(it.f));
                }
                continue;  // and whatever else is there already
            }
            if (s == NATS_NO_RESPONDERS)
            {
                nobody_listened();
                continue;
            }
            if (s == NATS_SLOW_CONSUMER)
            {
                // as the delivery thread's would be: said, and the wait goes on
                ORV_LOG(G_orv_debug, log_error, "[%s]: NATS: %s (messages may have been dropped)", id_.c_str(),
                        nats_text(s));
                continue;
            }
            if (s != NATS_TIMEOUT)
            {
                orv_tpset_error(TPESYSTEM, "endpoint [%s]: cannot take a message: %s", id_.c_str(), nats_text(s));
                return -1;
            }
            if (slice > 0)
                free_spent();  // idle
            events += hand_over(sink);
            if (events || (until >= 0 && now_ms() >= until))
                return events;
        }
    }

    // What waits in the inbox, to the sink.
    int hand_over(FrameSink &sink)
    {
        std::deque<Item> items;
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            items.swap(in_->items);
        }
        for (auto &it : items)
            deliver(it, sink);
        return (int)items.size();
    }

    static void deliver(Item &it, FrameSink &sink)
    {
        if (it.kind == Item::frame)
            sink.on_frame(std::move(it.f));
        else if (it.kind == Item::closed)
            sink.on_peer_closed(it.peer);
        else
            sink.on_peer_left(it.peer);
    }

    void take_pending()
    {
        for (;;)
        {
            natsMsg *m = nullptr;
            natsStatus s = natsSubscription_NextMsg(&m, sub_, 0);
            if (s == NATS_NO_RESPONDERS || s == NATS_SLOW_CONSUMER)
                continue;
            if (s != NATS_OK)
                return;
            Item it{Item::frame, Frame(), std::string()};
            take_message(*in_, m, it);
            natsMsg_Destroy(m);
        }
    }

    // Messages taken are freed in batches when the thread is about to wait
    // (the library hands freed messages to its collector thread, a wake-up
    // the caller of wait need not wait for); a large one at once.
    void spend(natsMsg *m)
    {
        if (natsMsg_GetDataLength(m) > SPENT_KEEP_MAX || spent_.size() >= SPENT_MAX)
            natsMsg_Destroy(m);
        else
            spent_.push_back(m);
    }
    void free_spent()
    {
        for (natsMsg *m : spent_)
            natsMsg_Destroy(m);
        spent_.clear();
    }

    // The library says that one of our sends found nobody listening,
    // without saying which (a synchronous subscription gets no message for
    // that): probes find the one, the heartbeats of the others clear them.
    void nobody_listened()
    {
        std::vector<std::string> suspects;
        int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            for (auto it = sent_.begin(); it != sent_.end();)
                if (now - it->second > NOTICE_WINDOW_MS)
                    it = sent_.erase(it);
                else
                    suspects.push_back((it++)->first);
        }
        ORV_LOG(G_orv_debug, log_info, "[%s]: nobody listens at one of the %zu endpoints it sent to lately",
                id_.c_str(), suspects.size());
        for (auto &p : suspects)
        {
            peer_suspect(p);
            probe_peer(p);
        }
    }

    void heartbeat(const char *what)
    {
        if (b_ && bus_connected())
            natsConnection_PublishString(b_->nc, b_->hb_subject(id_).c_str(), what);
    }

    void forget_peer(const std::string &peer)
    {
        bool had;
        {
            std::lock_guard<std::mutex> lk(in_->mu);
            had = in_->peers.erase(peer) > 0;
        }
        if (had)
            unwatch_peer(peer);
    }

    // On the loop's thread: hand what waits to the sink of the running wait.
    void drain()
    {
        uint64_t v;
        (void)!::read(in_->efd, &v, sizeof v);
        if (sink_)
            events_ += hand_over(*sink_);
    }

    std::string id_;
    EndpointRole role_;
    pid_t owner_;
    EventLoop *loop_;
    std::unique_ptr<EventLoop> own_loop_;
    std::shared_ptr<Inbox> in_;
    Bus *b_ = nullptr;
    std::string subject_;
    natsSubscription *sub_ = nullptr;
    bool takes_ = false;                             // the waiting thread takes the messages (see open)
    std::vector<natsMsg *> spent_;                   // messages taken, to free before the next wait
    std::unordered_map<std::string, int64_t> sent_;  // peer -> last sent to, when takes_ (under in_->mu)
    EventLoop::Id reg_ = 0;
    std::atomic<bool> closed_{false};
    FrameSink *sink_ = nullptr;
    int events_ = 0;
};

}  // namespace

std::unique_ptr<Endpoint> open_nats_endpoint(EndpointRole role, const std::string &epid, EventLoop *loop)
{
    auto ep = std::make_unique<NatsEndpoint>(role, epid, loop);
    if (!ep->open())
    {
        KeepTpError keep;
        ep->close();
        return nullptr;
    }
    return ep;
}

void for_each_nats_endpoint(const std::function<void(Endpoint &)> &fn)
{
    std::vector<NatsEndpoint *> eps;
    {
        std::lock_guard<std::mutex> lk(M_eps_mutex);
        eps.assign(M_eps->begin(), M_eps->end());
    }
    for (auto *e : eps)
        fn(*e);
}

void endpoints_disconnected()
{
    std::lock_guard<std::mutex> lk(M_eps_mutex);
    for (auto *e : *M_eps)
        e->disconnected();
}

void endpoints_tick(bool heartbeat)
{
    // under the lock: an endpoint closing meanwhile waits for its tick
    std::lock_guard<std::mutex> lk(M_eps_mutex);
    for (auto *e : *M_eps)
        e->tick(heartbeat);
}

}  // namespace orv::atmi::natsnet
