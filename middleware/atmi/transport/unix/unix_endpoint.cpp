// unix_endpoint.cpp - endpoints over Unix stream sockets: a listening socket
// in the domain and a cache of connections used in both directions, all
// registered in the endpoint's event loop; server sends queued per
// connection and written out by the loop; the housekeeping timer that drops
// peers which do not read, idle half-open connections, and ends the accept
// back-off.
#include "transport/unix/connection.hpp"
#include "transport/unix/limits.hpp"
#include "transport/unix/peer_auth.hpp"
#include "transport/unix/socket_ops.hpp"
#include "transport/unix/unix_transport.hpp"
#include <orv/atmi/tperror.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace orv::atmi::unixsock {

namespace {

constexpr int64_t CONNECT_WAIT_MS = 30000;  // connect to a busy peer without a deadline
constexpr int64_t SEND_WAIT_MS = 30000;     // a queued frame without a deadline
constexpr int64_t CLOSE_FLUSH_MS = 2000;    // what a closing server still gives slow readers
constexpr int64_t ACCEPT_BACKOFF_MS = 200;  // pause of accepting when out of descriptors
constexpr int64_t LOG_INTERVAL_MS = 10000;  // one line per kind of refusal and interval
constexpr uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP;

LogOnce M_log_fds(LOG_INTERVAL_MS);
LogOnce M_log_conns(LOG_INTERVAL_MS);
LogOnce M_log_mem(LOG_INTERVAL_MS);

const char *name_of(const Conn &c) { return c.peer.empty() ? "unnamed peer" : c.peer.c_str(); }

class UnixEndpoint;

std::mutex M_eps_mutex;
std::set<UnixEndpoint *> *M_eps = new std::set<UnixEndpoint *>;
std::atomic<uint64_t> M_ep_serial{0};

// The connection this thread sent on last: the next send to the same peer
// (a server's next answer, a client's next call) finds it again without the
// endpoint's lock and map while no connection of that endpoint has come or
// gone since. `gone` once the thread's destructors took it.
struct LastPeer
{
    uint64_t ep = 0;   // the endpoint's serial
    uint64_t gen = 0;  // its peers_gen_ when looked up
    std::string to;
    std::weak_ptr<Conn> conn;
    ~LastPeer();
};
thread_local LastPeer t_last_peer;
thread_local bool t_last_peer_gone = false;
LastPeer::~LastPeer() { t_last_peer_gone = true; }
pthread_once_t M_atfork_once = PTHREAD_ONCE_INIT;

class UnixEndpoint final : public Endpoint
{
public:
    UnixEndpoint(EndpointRole role, std::string id, EventLoop *loop)
        : id_(std::move(id)), role_(role), owner_(getpid()), loop_(loop), serial_(++M_ep_serial)
    {
        if (!loop_)
        {
            own_loop_ = std::make_unique<EventLoop>();
            loop_ = own_loop_.get();
        }
    }

    ~UnixEndpoint() override
    {
        close();
        std::lock_guard<std::mutex> lk(M_eps_mutex);
        M_eps->erase(this);
    }

    bool open()
    {
        path_ = socket_path(id_);
        if (path_.empty())
            return false;
        if (!loop_->open())
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot create its poll set: %s", id_.c_str(), strerror(errno));
            return false;
        }
        tfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (tfd_ < 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot create its timer: %s", id_.c_str(), strerror(errno));
            return false;
        }
        lfd_ = listen_at(path_);
        if (lfd_ < 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot listen at [%s]: %s", id_.c_str(), path_.c_str(),
                            strerror(errno));
            return false;
        }
        bound_ = true;
        lreg_ = loop_->add(
            lfd_, EPOLLIN, [this](int, uint32_t) { accept_all(); }, this);
        treg_ = loop_->add(
            tfd_, EPOLLIN, [this](int, uint32_t) { on_timer(); }, this);
        if (!lreg_ || !treg_)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot register in its loop: %s", id_.c_str(), strerror(errno));
            return false;
        }
        std::lock_guard<std::mutex> lk(M_eps_mutex);
        M_eps->insert(this);
        ORV_LOG(G_orv_debug, log_debug, "endpoint [%s] listening at [%s]", id_.c_str(), path_.c_str());
        return true;
    }

    const std::string &id() const override { return id_; }
    EndpointRole role() const override { return role_; }
    EventLoop &loop() override { return *loop_; }

    int send(const std::string &to, const std::string &frame, int64_t deadline_ms, long flags) override
    {
        return send(to, frame, std::string_view(), deadline_ms, flags);
    }

    int send(const std::string &to, const std::string &frame, std::string_view tail, int64_t deadline_ms,
             long flags) override
    {
        return send(to, frame, tail, nullptr, deadline_ms, flags);
    }

    int send(const std::string &to, const std::string &frame, std::string_view tail, std::shared_ptr<const void> keep,
             int64_t deadline_ms, long flags) override
    {
        for (int attempt = 0; attempt < 2; attempt++)
        {
            bool fresh = false;
            ConnPtr c = conn_to(to, fresh, deadline_ms, flags);
            if (!c)
                return -1;
            size_t written = 0;
            int rc = role_ == EndpointRole::server ? queue_frame(c, frame, tail, keep, deadline_ms, flags, written)
                                                   : write_frame(c, frame, tail, deadline_ms, flags, written);
            if (rc == 0)
                return 0;
            if (rc == 1 && written == 0 && !fresh)
                continue;  // a cached connection the peer had closed: connect anew once
            if (rc == 1)
                orv_tpset_error(TPENOENT, "endpoint [%s] closed the connection while a message was sent to it",
                                to.c_str());
            return -1;
        }
        orv_tpset_error(TPENOENT, "endpoint [%s] does not take messages", to.c_str());
        return -1;
    }

    int wait(int timeout_ms, FrameSink &sink) override
    {
        if (!loop_->is_open() || tfd_ < 0)
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return -1;
        }
        sink_ = &sink;
        events_ = 0;
        parse_pending();
        int n = loop_->run_once(events_ ? 0 : timeout_ms);
        sink_ = nullptr;
        if (n < 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: waiting failed: %s", id_.c_str(), strerror(errno));
            return -1;
        }
        return events_;
    }

    void drop_peer(const std::string &peer) override
    {
        ConnPtr c;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = by_peer_.find(peer);
            if (it == by_peer_.end())
                return;
            c = it->second;
        }
        kill_conn(c);
    }

    void stop_taking() override
    {
        std::vector<ConnPtr> all;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (lfd_ < 0)
                return;
            // Connects that got in before the socket file went are taken:
            // closing the listening socket would reset them, requests unread.
            if (bound_ && owner_ == getpid())
                unlink(path_.c_str());
            bound_ = false;
        }
        accept_all();
        {
            std::lock_guard<std::mutex> lk(mu_);
            loop_->remove(lreg_);
            lreg_ = 0;
            if (lfd_ >= 0)
                ::close(lfd_);
            lfd_ = -1;
            taking_ = false;
            for (auto &kv : conns_)
            {
                // Peers' sends fail from now on (EPIPE), so every byte that
                // made it is in the socket now and is read here at once.
                ::shutdown(kv.second->fd, SHUT_RD);
                std::lock_guard<std::mutex> wl(kv.second->wmu);
                set_events(*kv.second);
                all.push_back(kv.second);
            }
        }
        for (auto &c : all)
            drain_into_buffer(c);
        pending_ = true;
    }

    void close() override
    {
        std::vector<ConnPtr> all;
        std::string bye;
        if (role_ == EndpointRole::server && owner_ == getpid())
        {
            flush_before_close();
            FrameHead h;
            h.kind = FK_BYE;
            frame_encode(h, nullptr, 0, bye);
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (auto &kv : conns_)
            {
                Conn &c = *kv.second;
                // Best effort: only where no frame is half written and the
                // socket takes it at once, and not where requests wait
                // unread (their callers are to hear of the close at once).
                // Reads are shut first, so that no request slips in after
                // the check and is then taken for answered.
                ::shutdown(c.fd, SHUT_RD);
                int unread = 0;
                if (ioctl(c.fd, FIONREAD, &unread) != 0)
                    unread = 1;
                if (!bye.empty() && !unread && c.rx_idle() && c.wmu.try_lock())
                {
                    if (c.outq.empty())
                        (void)!::send(c.fd, bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    c.wmu.unlock();
                }
                c.dead = true;
                loop_->remove(c.reg);
                ::shutdown(c.fd, SHUT_RDWR);
                all.push_back(kv.second);
            }
            conns_.clear();
            by_peer_.clear();
            peers_changed();
            loop_->remove(lreg_);
            loop_->remove(treg_);
            lreg_ = treg_ = 0;
            if (lfd_ >= 0)
                ::close(lfd_);
            if (tfd_ >= 0)
                ::close(tfd_);
            lfd_ = tfd_ = -1;
            if (bound_ && owner_ == getpid())
                unlink(path_.c_str());
            bound_ = false;
        }
        if (own_loop_)
            own_loop_->close();
    }

    // In a forked child: drop every descriptor without touching the files,
    // which belong to the parent. The mutex is held by the fork handler.
    void abandon_in_child()
    {
        for (auto &kv : conns_)
        {
            ::close(kv.second->fd);
            kv.second->fd = -1;
            kv.second->accepted = false;  // the parent's count
            kv.second->dead = true;
            // Connections may be locked by threads that do not exist here:
            // they are leaked rather than destroyed.
            new ConnPtr(kv.second);
        }
        conns_.clear();
        by_peer_.clear();
        peers_changed();
        if (lfd_ >= 0)
            ::close(lfd_);
        if (tfd_ >= 0)
            ::close(tfd_);
        lfd_ = tfd_ = -1;
        lreg_ = treg_ = 0;
        bound_ = false;
        loop_->forget_after_fork();
    }

    std::mutex mu_;  // conns_, by_peer_, descriptors, taking_

private:
    // ---- connections ------------------------------------------------------------

    // Caller holds c.wmu: reads while taking, writes while frames wait.
    void set_events(Conn &c)
    {
        if (c.reg)
            loop_->modify(c.reg, (taking_ ? READ_EVENTS : 0) | (c.outq.empty() ? 0 : EPOLLOUT));
    }

    bool add_conn(const ConnPtr &c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (tfd_ < 0)
            return false;
        if (!taking_)
            ::shutdown(c->fd, SHUT_RD);  // opened to send only (an answer)
        std::weak_ptr<Conn> w = c;
        c->reg = loop_->add(
            c->fd, taking_ ? READ_EVENTS : 0,
            [this, w](int, uint32_t ev) {
                if (ConnPtr p = w.lock())
                    on_conn_event(p, ev);
            },
            this);
        if (!c->reg)
        {
            ORV_LOG(G_orv_debug, log_error, "endpoint [%s]: cannot register a connection: %s", id_.c_str(),
                    strerror(errno));
            return false;
        }
        conns_[c->fd] = c;
        if (!c->peer.empty())
        {
            by_peer_[c->peer] = c;
            peers_changed();
        }
        return true;
    }

    // Remove a connection; true when this call removed it (report it once).
    bool kill_conn(const ConnPtr &c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (c->dead)
            return false;
        c->dead = true;
        loop_->remove(c->reg);
        c->reg = 0;
        ::shutdown(c->fd, SHUT_RDWR);
        conns_.erase(c->fd);
        auto it = by_peer_.find(c->peer);
        if (it != by_peer_.end() && it->second == c)
        {
            by_peer_.erase(it);
            peers_changed();
        }
        return true;
    }

    // A client's send found the connection unusable: further sends take a
    // new one, while this one stays until the next wait has read what came
    // on it and reports its end (calls that went over it fail then).
    void retire(const ConnPtr &c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = by_peer_.find(c->peer);
        if (it != by_peer_.end() && it->second == c)
        {
            by_peer_.erase(it);
            peers_changed();
        }
    }

    // Remove and tell the sink of the waiting thread.
    int kill_and_report(const ConnPtr &c)
    {
        if (!kill_conn(c))
            return 0;
        if (sink_)
        {
            if (c->said_bye)
                sink_->on_peer_left(c->peer);
            else
                sink_->on_peer_closed(c->peer);
        }
        events_++;
        return 1;
    }

    std::vector<ConnPtr> snapshot()
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<ConnPtr> v;
        v.reserve(conns_.size());
        for (auto &kv : conns_)
            v.push_back(kv.second);
        return v;
    }

    void on_conn_event(const ConnPtr &c, uint32_t ev)
    {
        if (ev & EPOLLOUT)
            flush_ready(c);
        if (c->dead || !(ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return;
        if (taking_)
        {
            guarded(c, &UnixEndpoint::read_conn);
            return;
        }
        // Stopping: what arrived is in the buffer already (stop_taking), and
        // the connection stays for the answers; an ended one wakes no one.
        std::lock_guard<std::mutex> wl(c->wmu);
        if (c->outq.empty() && c->reg)
        {
            loop_->remove(c->reg);
            c->reg = 0;
        }
    }

    // ---- accepting --------------------------------------------------------------

    void accept_all()
    {
        for (;;)
        {
            int fd = lfd_ >= 0 ? accept_one(lfd_) : -1;
            if (fd < 0)
            {
                if (lfd_ >= 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    accept_failed(errno);
                return;
            }
            if (!conn_slot_take())
            {
                ::close(fd);
                uint64_t skipped = 0;
                if (M_log_conns.due(skipped))
                    ORV_LOG(G_orv_debug, log_error,
                            "endpoint [%s]: connection refused: this process has %ld connections open, the most "
                            "ORV_MAX_CONNS allows (%llu more refused since the last line)",
                            id_.c_str(), limits().max_conns, (unsigned long long)skipped);
                continue;
            }
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            c->accepted = true;
            if (!peer_is_our_user(fd, "endpoint", id_, c->peer_pid))
                continue;
            c->last_rx = now_ms();
            if (!add_conn(c))
                return;
            arm_by(c->last_rx + limits().idle_timeout_ms);  // its hello is due
            ORV_LOG(G_orv_debug, log_dump, "endpoint [%s]: accepted connection fd %d", id_.c_str(), fd);
        }
    }

    // Out of descriptors (or another accept failure): stop watching the
    // listening socket for a while instead of waking on it at once again;
    // connects wait in the backlog meanwhile.
    void accept_failed(int err)
    {
        uint64_t skipped = 0;
        if (M_log_fds.due(skipped))
            ORV_LOG(G_orv_debug, log_error,
                    "endpoint [%s]: cannot accept a connection: %s; accepting again in %lld ms, the connected peers "
                    "are served meanwhile (%llu more failures since the last line)",
                    id_.c_str(), strerror(err), (long long)ACCEPT_BACKOFF_MS, (unsigned long long)skipped);
        std::lock_guard<std::mutex> lk(mu_);
        if (!lreg_)
            return;
        loop_->modify(lreg_, 0);
        accept_resume_ = now_ms() + ACCEPT_BACKOFF_MS;
        arm_by(accept_resume_);
    }

    // ---- the housekeeping timer -------------------------------------------------

    // Make sure the timer fires by `at` (now_ms() clock).
    void arm_by(int64_t at)
    {
        std::lock_guard<std::mutex> lk(tmu_);
        if (tfd_ < 0 || (armed_at_ && armed_at_ <= at))
            return;
        armed_at_ = at;
        itimerspec its{};
        its.it_value.tv_sec = at / 1000;
        its.it_value.tv_nsec = (at % 1000) * 1000000;
        timerfd_settime(tfd_, TFD_TIMER_ABSTIME, &its, nullptr);
    }

    void on_timer()
    {
        uint64_t ticks;
        (void)!read(tfd_, &ticks, sizeof ticks);
        {
            std::lock_guard<std::mutex> lk(tmu_);
            armed_at_ = 0;
        }
        const int64_t now = now_ms();
        int64_t next = 0;
        auto later = [&](int64_t t) { next = next == 0 || t < next ? t : next; };
        for (auto &c : snapshot())
        {
            if (const char *why = overdue(*c, now, later))
            {
                ORV_LOG(G_orv_debug, log_error, "endpoint [%s]: %s; closing that connection", id_.c_str(), why);
                kill_and_report(c);
            }
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (accept_resume_ && now >= accept_resume_ && lreg_)
            {
                accept_resume_ = 0;
                loop_->modify(lreg_, EPOLLIN);
            }
            else if (accept_resume_)
                later(accept_resume_);
        }
        if (next)
            arm_by(next);
    }

    // Why connection c is to be dropped now, or null (then `later` learns
    // when to look at it again, if ever).
    template <typename Later>
    const char *overdue(Conn &c, int64_t now, Later &&later)
    {
        thread_local char why[200];
        {
            std::lock_guard<std::mutex> wl(c.wmu);
            if (!c.outq.empty())
            {
                if (c.outq.front().deadline_ms <= now)
                {
                    snprintf(why, sizeof why, "[%s] has not read what was sent to it in time (%zu bytes wait)",
                             name_of(c), c.outq_bytes);
                    return why;
                }
                later(c.outq.front().deadline_ms);
            }
        }
        if (!c.accepted || (!c.peer.empty() && c.rx_idle()))
            return nullptr;
        int64_t due = c.last_rx + limits().idle_timeout_ms;
        if (due > now)
        {
            later(due);
            return nullptr;
        }
        if (c.peer.empty())
            snprintf(why, sizeof why, "process %ld connected but sent no hello within ORV_IDLE_TIMEOUT (%lld s)",
                     (long)c.peer_pid, (long long)limits().idle_timeout_ms / 1000);
        else
            snprintf(why, sizeof why,
                     "[%s] sent nothing for ORV_IDLE_TIMEOUT (%lld s) in the middle of a message (%zu of %zu bytes)",
                     name_of(c), (long long)limits().idle_timeout_ms / 1000, c.rx_held(), c.need);
        return why;
    }

    // ---- sending ----------------------------------------------------------------

    // Cached connection to `to`, or a new one (announced with a hello frame).
    ConnPtr conn_to(const std::string &to, bool &fresh, int64_t deadline_ms, long flags)
    {
        LastPeer *last = t_last_peer_gone ? nullptr : &t_last_peer;
        if (last && last->ep == serial_ && last->gen == peers_gen_.load(std::memory_order_acquire) && last->to == to)
            if (ConnPtr c = last->conn.lock())
                return c;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = by_peer_.find(to);
            if (it != by_peer_.end())
            {
                if (last)
                {
                    last->ep = serial_;
                    last->gen = peers_gen_.load(std::memory_order_relaxed);
                    last->to = to;
                    last->conn = it->second;
                }
                return it->second;
            }
            if (tfd_ < 0)
            {
                orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
                return nullptr;
            }
        }
        if (!valid_epid(to))
        {
            orv_tpset_error(TPEINVAL, "[%.*s] is not an endpoint id", (int)std::min<size_t>(to.size(), 64), to.c_str());
            return nullptr;
        }
        std::string path = socket_path(to);
        if (path.empty())
            return nullptr;
        const int64_t give_up = deadline_ms ? deadline_ms : now_ms() + CONNECT_WAIT_MS;
        int fd = connect_to(path, give_up, (flags & TPNOBLOCK) != 0);
        if (fd < 0)
        {
            int e = errno;
            if (e == EAGAIN)
                orv_tpset_error((flags & TPNOBLOCK) ? TPEBLOCK : TPETIME,
                                "endpoint [%s] does not take connections (its backlog is full)", to.c_str());
            else if (e == ECONNREFUSED || e == ENOENT)
            {
                ORV_LOG(G_orv_debug, log_debug, "endpoint [%s] is gone (%s)", to.c_str(), strerror(e));
                orv_tpset_error(TPENOENT, "nobody listens at endpoint [%s]", to.c_str());
            }
            else
                orv_tpset_error(TPEOS, "cannot connect to endpoint [%s]: %s", to.c_str(), strerror(e));
            return nullptr;
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        c->peer = to;
        if (!peer_is_our_user(fd, "connect to endpoint", to, c->peer_pid))
        {
            orv_tpset_error(TPEOS, "endpoint [%s] belongs to another user", to.c_str());
            return nullptr;
        }
        std::string hello;
        FrameHead h;
        h.kind = FK_HELLO;
        h.reply_to = id_;
        frame_encode(h, nullptr, 0, hello);
        // A new socket's buffer takes this small frame at once.
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != (ssize_t)hello.size())
        {
            orv_tpset_error(TPENOENT, "endpoint [%s] closed the connection at once", to.c_str());
            return nullptr;
        }
        if (!add_conn(c))
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return nullptr;
        }
        fresh = true;
        ORV_LOG(G_orv_debug, log_debug, "endpoint [%s]: connected to [%s]", id_.c_str(), to.c_str());
        return c;
    }

    // The result of a send that write_parts stopped with `rc` (errno `e`):
    // 1 for a peer that went away, else -1 with tperrno set (1: a TPNOBLOCK
    // frame that could not start).
    static int send_failed(const Conn &c, int rc, int e)
    {
        if (rc == -1)
            return 1;
        if (rc == 1)
            orv_tpset_error(TPEBLOCK, "sending to [%s] would have to wait (TPNOBLOCK)", c.peer.c_str());
        else
            orv_tpset_error(TPEOS, "sending to [%s]: %s", c.peer.c_str(), strerror(e));
        return -1;
    }

    // A server's send: what the socket does not take now waits in the
    // connection's queue for the loop. 0 done (or queued); 1 the peer closed
    // the connection (`written` bytes went out); -1 failure, tperrno set.
    int queue_frame(const ConnPtr &c, const std::string &frame, std::string_view tail,
                    const std::shared_ptr<const void> &keep, int64_t deadline_ms, long flags, size_t &written)
    {
        std::unique_lock<std::mutex> wl(c->wmu);
        if (c->dead)
            return 1;
        if (c->outq.empty())
        {
            int rc = write_parts(c->fd, frame, tail, written);
            if (rc == 0)
                return 0;
            if (rc < 0)
            {
                int e = errno;
                wl.unlock();
                kill_conn(c);
                return send_failed(*c, rc, e);
            }
        }
        if ((flags & TPNOBLOCK) && written == 0)
            return send_failed(*c, 1, 0);
        size_t rest = frame.size() + tail.size() - written;
        if (!c->outq.empty() && c->outq_bytes + rest > limits().sendq_max)
        {
            size_t queued = c->outq_bytes;
            wl.unlock();
            ORV_LOG(G_orv_debug, log_error,
                    "endpoint [%s]: [%s] does not read: %zu bytes wait for it, the most ORV_SENDQ_MAX allows; closing "
                    "that connection",
                    id_.c_str(), c->peer.c_str(), queued);
            kill_conn(c);
            orv_tpset_error(TPESYSTEM, "[%s] does not read what is sent to it; its connection was closed",
                            c->peer.c_str());
            return -1;
        }
        OutFrame of;
        if (keep && !tail.empty())
        {
            // the tail stays where it is; only what is left of the head is copied
            size_t in_tail = written > frame.size() ? written - frame.size() : 0;
            if (written < frame.size())
                of.data.assign(frame.data() + written, frame.size() - written);
            of.tail = tail.substr(in_tail);
            of.keep = keep;
        }
        else
        {
            if (rest >= FrameBody::FRAME_INPLACE_MIN && !of.data.make_block(rest))
            {
                wl.unlock();
                kill_conn(c);
                orv_tpset_error(TPEOS, "out of memory for %zu bytes queued to [%s]", rest, c->peer.c_str());
                return -1;
            }
            copy_rest(frame, tail, written, of.data, rest);
        }
        of.deadline_ms = deadline_ms ? deadline_ms : now_ms() + SEND_WAIT_MS;
        int64_t due = of.deadline_ms;
        bool first = c->outq.empty();
        c->outq.push_back(std::move(of));
        c->outq_bytes += rest;
        if (first)
            set_events(*c);
        wl.unlock();
        if (first)
            arm_by(due);
        return 0;
    }

    // What of head + tail is not written yet, into `to` (a block of `rest`
    // bytes, or a small body).
    static void copy_rest(const std::string &head, std::string_view tail, size_t written, FrameBody &to, size_t rest)
    {
        std::string small;
        char *dst = to.in_block() ? to.data() : nullptr;
        if (!dst)
        {
            small.resize(rest);
            dst = small.data();
        }
        if (written < head.size())
        {
            size_t n = head.size() - written;
            memcpy(dst, head.data() + written, n);
            if (!tail.empty())
                memcpy(dst + n, tail.data(), tail.size());
        }
        else if (rest)
            memcpy(dst, tail.data() + (written - head.size()), rest);
        if (!to.in_block())
            to.assign(small.data(), small.size());
    }

    // The loop found the socket writable: go on with the queue.
    void flush_ready(const ConnPtr &c)
    {
        std::unique_lock<std::mutex> wl(c->wmu);
        int rc = flush_queue(*c);
        if (rc >= 0)
        {
            if (rc == 0)
                set_events(*c);
            return;
        }
        wl.unlock();
        ORV_LOG(G_orv_debug, log_debug, "endpoint [%s]: [%s] went away with frames queued for it", id_.c_str(),
                name_of(*c));
        if (taking_)
            kill_and_report(c);
        else
        {
            std::lock_guard<std::mutex> wl2(c->wmu);
            c->outq.clear();
            c->outq_bytes = 0;
            set_events(*c);
        }
    }

    // A closing server gives what it queued a bounded time to go out.
    void flush_before_close()
    {
        const int64_t until = now_ms() + CLOSE_FLUSH_MS;
        for (;;)
        {
            std::vector<ConnPtr> waiting;
            std::vector<pollfd> pfds;
            for (auto &c : snapshot())
            {
                std::lock_guard<std::mutex> wl(c->wmu);
                if (!c->outq.empty() && flush_queue(*c) == 1)
                {
                    waiting.push_back(c);
                    pfds.push_back(pollfd{c->fd, POLLOUT, 0});
                }
            }
            int64_t left = until - now_ms();
            if (waiting.empty() || left <= 0)
                return;
            poll(pfds.data(), pfds.size(), (int)left);
        }
    }

    // A client's send: 0 written; 1 the peer closed the connection
    // (`written` bytes went out); -1 other failure, tperrno set.
    int write_frame(const ConnPtr &c, const std::string &frame, std::string_view tail, int64_t deadline_ms, long flags,
                    size_t &written)
    {
        std::lock_guard<std::mutex> wl(c->wmu);
        bool reading = true;
        for (;;)
        {
            int rc = write_parts(c->fd, frame, tail, written);
            if (rc == 0)
                return 0;
            if (rc < 0)
            {
                int e = errno;
                retire(c);
                return send_failed(*c, rc, e);
            }
            if ((flags & TPNOBLOCK) && written == 0)
                return send_failed(*c, 1, 0);
            int ms = -1;
            if (deadline_ms)
            {
                int64_t rem = deadline_ms - now_ms();
                if (rem <= 0)
                {
                    if (written)
                    {
                        ::shutdown(c->fd, SHUT_WR);  // half a frame: the stream is unusable
                        retire(c);
                    }
                    orv_tpset_error(TPETIME, "time-out while sending to [%s]", c->peer.c_str());
                    return -1;
                }
                ms = (int)std::min<int64_t>(rem, 1 << 30);
            }
            pollfd pf{c->fd, (short)(POLLOUT | (reading ? POLLIN : 0)), 0};
            int pr = poll(&pf, 1, ms);
            if (pr > 0 && (pf.revents & POLLIN))
                reading = drain_into_buffer(c);
        }
    }

    // ---- receiving --------------------------------------------------------------

    // Bytes read while a send was blocked are parsed here: the loop will not
    // report them again.
    void parse_pending()
    {
        if (!pending_)
            return;
        pending_ = false;
        for (auto &c : snapshot())
            guarded(c, &UnixEndpoint::parse_conn);
    }

    // Reading or parsing one connection; when memory runs out, only that
    // connection is closed (and reported) and its buffer given back.
    void guarded(const ConnPtr &c, int (UnixEndpoint::*step)(const ConnPtr &))
    {
        try
        {
            (this->*step)(c);
        }
        catch (const std::bad_alloc &)
        {
            size_t had = c->rx_held(), need = c->need;
            c->rx_release();  // given back first: the log line needs memory too
            ORV_LOG(G_orv_debug, log_error,
                    "endpoint [%s]: out of memory with %zu bytes of a message of %zu from [%s] buffered; closing "
                    "that connection",
                    id_.c_str(), had, need, name_of(*c));
            kill_and_report(c);
        }
    }

    // While a client's send blocks: keep reading, so that a peer that is
    // itself blocked writing to us can go on. Parsed at the next wait.
    // false when no more may be buffered: the rest stays in the socket for
    // the next wait, which closes the connection if it still cannot be.
    bool drain_into_buffer(const ConnPtr &c)
    {
        for (;;)
        {
            size_t before = c->rx_held();
            ReadResult r;
            try
            {
                r = read_some(*c);
            }
            catch (const std::bad_alloc &)
            {
                return false;
            }
            if (c->rx_held() != before)
                pending_ = true;
            if (r == ReadResult::refused)
                return false;
            if (r == ReadResult::closed)
            {
                pending_ = true;  // the close is seen by the next read
                return false;
            }
            if (r == ReadResult::drained)
                return true;
        }
    }

    // Read what is there and hand over complete frames.
    int read_conn(const ConnPtr &c)
    {
        bool closed = false;
        for (;;)
        {
            ReadResult r = read_some(*c);
            if (r == ReadResult::refused)
            {
                recv_memory_refused(*c);
                return kill_and_report(c);
            }
            if (r == ReadResult::closed)
            {
                closed = true;
                break;
            }
            c->last_rx = now_ms();
            if (parse_conn(c) < 0)
                return 0;
            if (r == ReadResult::drained)
                break;  // the loop reports the next arrival
        }
        c->rb.shrink_if_idle();
        if (closed)
        {
            if (!c->rx_idle())
                ORV_LOG(G_orv_debug, log_error, "endpoint [%s]: [%s] closed the connection in the middle of a message",
                        id_.c_str(), name_of(*c));
            ORV_LOG(G_orv_debug, log_debug, "endpoint [%s]: connection from [%s] closed%s", id_.c_str(),
                    c->peer.c_str(), c->said_bye ? " after a goodbye" : "");
            return kill_and_report(c);
        }
        if (c->accepted && !c->rx_idle())
            arm_by(c->last_rx + limits().idle_timeout_ms);  // an unfinished message must go on
        return 0;
    }

    void recv_memory_refused(Conn &c)
    {
        uint64_t skipped = 0;
        if (M_log_mem.due(skipped))
            ORV_LOG(G_orv_debug, log_error,
                    "endpoint [%s]: messages being received hold %zu bytes in this process, the most "
                    "ORV_RECV_MEM_MAX allows; closing the connection from [%s] with %zu of %zu bytes of a message "
                    "(%llu more since the last line)",
                    id_.c_str(), recv_mem_held(), name_of(c), c.rx_held(), c.need, (unsigned long long)skipped);
        c.rx_release();
    }

    // Hand over every complete frame in the buffer; -1 after a malformed one
    // or a refused hello (the connection is closed and that is reported).
    int parse_conn(const ConnPtr &c)
    {
        for (;;)
        {
            Frame f;
            std::string why;
            long used = next_frame(*c, f, why);
            if (used == 0)
                return 0;
            if (used == -2)
            {
                recv_memory_refused(*c);
                kill_and_report(c);
                return -1;
            }
            if (used < 0)
            {
                ORV_LOG(G_orv_debug, log_error,
                        "endpoint [%s]: malformed message from [%s] (%s); closing that connection", id_.c_str(),
                        name_of(*c), why.c_str());
                kill_and_report(c);
                return -1;
            }
            if (f.h.kind == FK_BYE)
            {
                c->said_bye = true;
                continue;
            }
            if (f.h.kind == FK_HELLO)
            {
                if (!take_hello(c, f.h.reply_to))
                    return -1;
                continue;
            }
            if (c->peer_proved < 0)
                c->peer_proved = peer_owns(c->peer, c->peer_pid);  // the peer is named once
            if (c->peer_proved)
                f.peer = c->peer;
            sink_->on_frame(std::move(f));
            events_++;
            if (c->dead)
                return 0;
        }
    }

    // A refused hello closes the connection, reported unnamed: the real
    // owner's calls are not failed.
    bool take_hello(const ConnPtr &c, const std::string &claimed)
    {
        if (const char *refused = hello_refusal(claimed, c->peer, c->peer_pid))
        {
            ORV_LOG(G_orv_debug, log_error,
                    "endpoint [%s]: process %ld sent a hello claiming endpoint [%s] %s%s%s%s; closing that connection",
                    id_.c_str(), (long)c->peer_pid, claimed.c_str(), refused, c->peer.empty() ? "" : " [",
                    c->peer.c_str(), c->peer.empty() ? "" : "]");
            kill_and_report(c);
            return false;
        }
        std::lock_guard<std::mutex> lk(mu_);
        c->peer = claimed;
        c->peer_proved = -1;
        if (!c->dead)
            by_peer_[c->peer] = c;
        return true;
    }

    std::string id_;
    EndpointRole role_;
    pid_t owner_;
    std::unique_ptr<EventLoop> own_loop_;
    EventLoop *loop_;
    std::string path_;
    int lfd_ = -1, tfd_ = -1;
    EventLoop::Id lreg_ = 0, treg_ = 0;
    bool bound_ = false;
    bool pending_ = false;            // bytes buffered by a blocked send await parsing
    std::atomic<bool> taking_{true};  // false after stop_taking (set under mu_)
    int64_t accept_resume_ = 0;       // accepting paused until then (guarded by mu_)
    std::mutex tmu_;                  // armed_at_
    int64_t armed_at_ = 0;            // when the timer fires next, 0 = not armed
    FrameSink *sink_ = nullptr;       // of the wait in progress
    int events_ = 0;                  // frames and closes it reported
    std::unordered_map<int, ConnPtr> conns_;
    std::unordered_map<std::string, ConnPtr> by_peer_;
    const uint64_t serial_;               // tells endpoints apart in t_last_peer
    std::atomic<uint64_t> peers_gen_{0};  // moves (under mu_) whenever by_peer_ changes

    // Caller holds mu_.
    void peers_changed()
    {
        peers_gen_.store(peers_gen_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
};

void atfork_prepare()
{
    M_eps_mutex.lock();
    for (auto *e : *M_eps)
        e->mu_.lock();
}
void atfork_parent()
{
    for (auto *e : *M_eps)
        e->mu_.unlock();
    M_eps_mutex.unlock();
}
void atfork_child()
{
    for (auto *e : *M_eps)
    {
        e->abandon_in_child();
        e->mu_.unlock();
    }
    M_eps->clear();
    M_eps_mutex.unlock();
}
void install_atfork() { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

}  // namespace

std::string socket_path(const std::string &epid) { return domain_path("ep/" + epid); }

std::unique_ptr<Endpoint> open_listening(EndpointRole role, const std::string &epid, EventLoop *loop)
{
    pthread_once(&M_atfork_once, install_atfork);
    auto ep = std::make_unique<UnixEndpoint>(role, epid, loop);
    if (!ep->open())
    {
        KeepTpError keep;
        ep.reset();
        return nullptr;
    }
    return ep;
}

EndpointProbe probe_endpoint(const std::string &epid, long *listener_pid)
{
    if (!valid_epid(epid))
        return EndpointProbe::missing;
    std::string path = socket_path(epid);
    if (path.empty())
        return EndpointProbe::unknown;
    int fd = connect_to(path, 0, true);
    if (fd < 0)
        return errno == ECONNREFUSED ? EndpointProbe::refused
               : errno == ENOENT     ? EndpointProbe::missing
                                     : EndpointProbe::unknown;  // e.g. a full backlog: somebody is there
    uid_t uid = 0;
    pid_t pid = 0;
    if (peer_credentials(fd, uid, pid) && listener_pid)
        *listener_pid = pid;
    ::close(fd);
    return EndpointProbe::listening;
}

bool endpoint_alive(const std::string &epid)
{
    EndpointProbe p = probe_endpoint(epid);
    return p == EndpointProbe::listening || p == EndpointProbe::unknown;
}

void for_each_endpoint(const std::function<void(Endpoint &)> &fn)
{
    // Held throughout, so no endpoint is destroyed under fn.
    std::lock_guard<std::mutex> lk(M_eps_mutex);
    for (auto *e : *M_eps)
        fn(*e);
}

}  // namespace orv::atmi::unixsock
