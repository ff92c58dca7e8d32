// unix_endpoint.cpp - endpoints over Unix stream sockets: a listening socket
// in the domain, a cache of connections used in both directions, framing on
// the streams, and one epoll set that the owner waits on.
#include "transport/unix/unix_transport.hpp"
#include <orv/atmi/tperror.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace orv::atmi::unixsock {

namespace {

constexpr size_t READ_CHUNK = 16384;
constexpr size_t KEEP_BUFFER = 1u << 20;    // larger read buffers are given back when empty
constexpr int64_t CONNECT_WAIT_MS = 30000;  // connect to a busy peer without a deadline

// Read buffer of one connection: bytes [pos, len) are not yet parsed.
struct ReadBuf
{
    std::unique_ptr<char[]> data;
    size_t cap = 0, len = 0, pos = 0;

    // Room for at least `want` more bytes at the end.
    void reserve_more(size_t want)
    {
        if (pos == len)
            pos = len = 0;
        if (cap - len >= want)
            return;
        if (pos > 0)
        {
            memmove(data.get(), data.get() + pos, len - pos);
            len -= pos;
            pos = 0;
            if (cap - len >= want)
                return;
        }
        size_t ncap = cap ? cap : READ_CHUNK;
        while (ncap - len < want)
            ncap *= 2;
        std::unique_ptr<char[]> n(new char[ncap]);
        if (len)
            memcpy(n.get(), data.get(), len);
        data = std::move(n);
        cap = ncap;
    }
    void shrink_if_idle()
    {
        if (pos == len && cap > KEEP_BUFFER)
        {
            data.reset();
            cap = len = pos = 0;
        }
    }
};

struct Conn
{
    int fd = -1;
    std::string peer;       // endpoint id of the other side, once known
    pid_t peer_pid = 0;     // the process at the other end (its credentials)
    std::mutex wmu;         // one frame at a time on the stream
    ReadBuf rb;             // touched by the waiting thread (and a blocked client send)
    size_t need = 0;        // length of the frame being assembled, when known
    bool dead = false;      // guarded by the endpoint's mutex
    bool said_bye = false;  // the peer closes on purpose
    ~Conn()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
using ConnPtr = std::shared_ptr<Conn>;

// The peer's uid must be ours; `pid`, when given, receives the peer's pid.
bool same_user(int fd, const char *what, const std::string &who, pid_t *pid = nullptr)
{
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) != 0)
    {
        ORV_LOG(G_orv_debug, log_error, "%s [%s]: cannot read peer credentials: %s", what, who.c_str(),
                strerror(errno));
        return false;
    }
    if (cr.uid != geteuid())
    {
        ORV_LOG(G_orv_debug, log_error,
                "%s [%s]: peer process %ld runs as uid %ld, not as this user (uid %ld); connection refused", what,
                who.c_str(), (long)cr.pid, (long)cr.uid, (long)geteuid());
        return false;
    }
    if (pid)
        *pid = cr.pid;
    return true;
}

// Does endpoint id `epid` belong to process `pid`?
bool epid_of_pid(const std::string &epid, pid_t pid) { return pid > 0 && epid_pid(epid) == (long)pid; }

class UnixEndpoint;

std::mutex M_eps_mutex;
std::set<UnixEndpoint *> *M_eps = new std::set<UnixEndpoint *>;
pthread_once_t M_atfork_once = PTHREAD_ONCE_INIT;

class UnixEndpoint final : public Endpoint
{
public:
    UnixEndpoint(EndpointRole role, std::string id) : id_(std::move(id)), role_(role), owner_(getpid()) {}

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
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (epfd_ < 0 || lfd_ < 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot create socket: %s", id_.c_str(), strerror(errno));
            return false;
        }
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
        unlink(path_.c_str());  // a stale socket of a dead process with our id
        if (bind(lfd_, (sockaddr *)&sa, sizeof sa) != 0 || listen(lfd_, SOMAXCONN) != 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: cannot listen at [%s]: %s", id_.c_str(), path_.c_str(),
                            strerror(errno));
            return false;
        }
        bound_ = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (uint32_t)lfd_;  // upper half 0: ours in a shared set
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, lfd_, &ev) != 0)
        {
            orv_tpset_error(TPEOS, "endpoint [%s]: epoll: %s", id_.c_str(), strerror(errno));
            return false;
        }
        std::lock_guard<std::mutex> lk(M_eps_mutex);
        M_eps->insert(this);
        ORV_LOG(G_orv_debug, log_debug, "endpoint [%s] listening at [%s]", id_.c_str(), path_.c_str());
        return true;
    }

    const std::string &id() const override { return id_; }
    EndpointRole role() const override { return role_; }
    int poll_fd() const override { return epfd_; }

    int send(const std::string &to, const std::string &frame, int64_t deadline_ms, long flags) override
    {
        for (int attempt = 0; attempt < 2; attempt++)
        {
            bool fresh = false;
            ConnPtr c = conn_to(to, fresh, deadline_ms, flags);
            if (!c)
                return -1;
            size_t written = 0;
            int rc = write_frame(c, frame, deadline_ms, flags, written);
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
        int events = parse_pending(sink);
        if (events)
            timeout_ms = 0;
        if (epfd_ < 0)
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return -1;
        }
        epoll_event evs[64];
        int n = epoll_wait(epfd_, evs, 64, timeout_ms);
        if (n < 0)
        {
            if (errno == EINTR)
                return events;
            orv_tpset_error(TPEOS, "endpoint [%s]: epoll_wait: %s", id_.c_str(), strerror(errno));
            return -1;
        }
        for (int i = 0; i < n; i++)
            events += handle(evs[i].data.u64, sink);
        return events;
    }

    int take_event(uint64_t data, uint32_t, FrameSink &sink) override
    {
        return parse_pending(sink) + handle(data, sink);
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
            if (lfd_ >= 0)
                ::close(lfd_);
            lfd_ = -1;
            taking_ = false;
            for (auto &kv : conns_)
            {
                // Peers' sends fail from now on (EPIPE), so every byte that
                // made it is in the socket now and is read here at once.
                ::shutdown(kv.second->fd, SHUT_RD);
                if (epfd_ >= 0)
                    epoll_ctl(epfd_, EPOLL_CTL_DEL, kv.second->fd, nullptr);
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
            FrameHead h;
            h.kind = FK_BYE;
            frame_encode(h, nullptr, 0, bye);
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (auto &kv : conns_)
            {
                // Best effort: only where no frame is half written and the
                // socket takes it at once, and not where requests wait
                // unread (their callers are to hear of the close at once).
                // Reads are shut first, so that no request slips in after
                // the check and is then taken for answered.
                ::shutdown(kv.second->fd, SHUT_RD);
                int unread = 0;
                if (ioctl(kv.second->fd, FIONREAD, &unread) != 0)
                    unread = 1;
                if (!bye.empty() && !unread && kv.second->rb.len == kv.second->rb.pos && kv.second->wmu.try_lock())
                {
                    (void)!::send(kv.second->fd, bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    kv.second->wmu.unlock();
                }
                kv.second->dead = true;
                ::shutdown(kv.second->fd, SHUT_RDWR);
                all.push_back(kv.second);
            }
            conns_.clear();
            by_peer_.clear();
            if (lfd_ >= 0)
                ::close(lfd_);
            lfd_ = -1;
            if (epfd_ >= 0)
                ::close(epfd_);
            epfd_ = -1;
            if (bound_ && owner_ == getpid())
                unlink(path_.c_str());
            bound_ = false;
        }
    }

    // In a forked child: drop every descriptor without touching the files,
    // which belong to the parent. The mutex is held by the fork handler.
    void abandon_in_child()
    {
        for (auto &kv : conns_)
        {
            ::close(kv.second->fd);
            kv.second->fd = -1;
            kv.second->dead = true;
            // Connections may be locked by threads that do not exist here:
            // they are leaked rather than destroyed.
            new ConnPtr(kv.second);
        }
        conns_.clear();
        by_peer_.clear();
        if (lfd_ >= 0)
            ::close(lfd_);
        if (epfd_ >= 0)
            ::close(epfd_);
        lfd_ = epfd_ = -1;
        bound_ = false;
    }

    std::mutex mu_;  // conns_, by_peer_, descriptors

private:
    // Bytes read while a send was blocked are parsed here: epoll will not
    // report them again.
    int parse_pending(FrameSink &sink)
    {
        if (!pending_)
            return 0;
        pending_ = false;
        int events = 0;
        for (auto &c : snapshot())
            events += guarded(c, sink, &UnixEndpoint::parse_conn);
        return events;
    }

    // One ready entry of our epoll set.
    int handle(uint64_t data, FrameSink &sink)
    {
        if (data >> 32)
            return 0;  // a descriptor of the owner's, who shares the set
        int fd = (int)data;
        if (fd == lfd_)
        {
            accept_all();
            return 0;
        }
        ConnPtr c = by_fd(fd);
        return c ? guarded(c, sink, &UnixEndpoint::read_conn) : 0;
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

    ConnPtr by_fd(int fd)
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = conns_.find(fd);
        return it == conns_.end() ? nullptr : it->second;
    }

    bool add_conn(const ConnPtr &c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (epfd_ < 0)
            return false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = (uint32_t)c->fd;
        if (!taking_)
            ::shutdown(c->fd, SHUT_RD);  // opened to send only (an answer)
        else if (epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev) != 0)
        {
            ORV_LOG(G_orv_debug, log_error, "endpoint [%s]: epoll add: %s", id_.c_str(), strerror(errno));
            return false;
        }
        conns_[c->fd] = c;
        if (!c->peer.empty())
            by_peer_[c->peer] = c;
        return true;
    }

    // Remove a connection; true when this call removed it (report it once).
    bool kill_conn(const ConnPtr &c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (c->dead)
            return false;
        c->dead = true;
        if (epfd_ >= 0)
            epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
        ::shutdown(c->fd, SHUT_RDWR);
        conns_.erase(c->fd);
        auto it = by_peer_.find(c->peer);
        if (it != by_peer_.end() && it->second == c)
            by_peer_.erase(it);
        return true;
    }

    void accept_all()
    {
        for (;;)
        {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
            {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    ORV_LOG(G_orv_debug, log_error, "endpoint [%s]: accept: %s", id_.c_str(), strerror(errno));
                return;
            }
            pid_t pid = 0;
            if (!same_user(fd, "endpoint", id_, &pid))
            {
                ::close(fd);
                continue;
            }
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            c->peer_pid = pid;
            if (!add_conn(c))
                return;
            ORV_LOG(G_orv_debug, log_dump, "endpoint [%s]: accepted connection fd %d", id_.c_str(), fd);
        }
    }

    // Cached connection to `to`, or a new one (announced with a hello frame).
    ConnPtr conn_to(const std::string &to, bool &fresh, int64_t deadline_ms, long flags)
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = by_peer_.find(to);
            if (it != by_peer_.end())
                return it->second;
            if (epfd_ < 0)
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
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            orv_tpset_error(TPEOS, "socket: %s", strerror(errno));
            return nullptr;
        }
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        // A full listen backlog (a peer that does not accept) makes connect
        // fail with EAGAIN; it is tried again until the deadline.
        const int64_t give_up = deadline_ms ? deadline_ms : now_ms() + CONNECT_WAIT_MS;
        int rc;
        for (;;)
        {
            rc = connect(fd, (sockaddr *)&sa, sizeof sa);
            if (rc == 0 || (errno != EINTR && errno != EAGAIN))
                break;
            if (errno == EAGAIN && ((flags & TPNOBLOCK) || now_ms() >= give_up))
                break;
            if (errno == EAGAIN)
                usleep(1000);
        }
        if (rc != 0)
        {
            int e = errno;
            ::close(fd);
            if (e == EAGAIN)
            {
                orv_tpset_error((flags & TPNOBLOCK) ? TPEBLOCK : TPETIME,
                                "endpoint [%s] does not take connections (its backlog is full)", to.c_str());
                return nullptr;
            }
            if (e == ECONNREFUSED || e == ENOENT)
            {
                ORV_LOG(G_orv_debug, log_debug, "endpoint [%s] is gone (%s)", to.c_str(), strerror(e));
                orv_tpset_error(TPENOENT, "nobody listens at endpoint [%s]", to.c_str());
            }
            else
                orv_tpset_error(TPEOS, "cannot connect to endpoint [%s]: %s", to.c_str(), strerror(e));
            return nullptr;
        }
        pid_t peer_pid = 0;
        if (!same_user(fd, "connect to endpoint", to, &peer_pid))
        {
            ::close(fd);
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
            ::close(fd);
            orv_tpset_error(TPENOENT, "endpoint [%s] closed the connection at once", to.c_str());
            return nullptr;
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        c->peer = to;
        c->peer_pid = peer_pid;
        if (!add_conn(c))
        {
            orv_tpset_error(TPESYSTEM, "endpoint [%s] is closed", id_.c_str());
            return nullptr;
        }
        fresh = true;
        ORV_LOG(G_orv_debug, log_debug, "endpoint [%s]: connected to [%s]", id_.c_str(), to.c_str());
        return c;
    }

    // 0 written; 1 the peer closed the connection (`written` bytes went out);
    // -1 other failure, tperrno set.
    int write_frame(const ConnPtr &c, const std::string &frame, int64_t deadline_ms, long flags, size_t &written)
    {
        std::lock_guard<std::mutex> wl(c->wmu);
        bool reading = role_ == EndpointRole::client;
        const char *p = frame.data();
        size_t left = frame.size();
        while (left)
        {
            ssize_t n = ::send(c->fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                p += n;
                left -= (size_t)n;
                written += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if ((flags & TPNOBLOCK) && written == 0)
                {
                    orv_tpset_error(TPEBLOCK, "sending to [%s] would block", c->peer.c_str());
                    return -1;
                }
                int ms = -1;
                if (deadline_ms)
                {
                    int64_t rem = deadline_ms - now_ms();
                    if (rem <= 0)
                    {
                        if (written)
                            kill_conn(c);  // half a frame: the stream is unusable
                        orv_tpset_error(TPETIME, "time-out while sending to [%s]", c->peer.c_str());
                        return -1;
                    }
                    ms = (int)std::min<int64_t>(rem, 1 << 30);
                }
                pollfd pf{c->fd, (short)(POLLOUT | (reading ? POLLIN : 0)), 0};
                int pr = poll(&pf, 1, ms);
                if (pr > 0 && (pf.revents & POLLIN))
                    reading = drain_into_buffer(c);
                continue;
            }
            kill_conn(c);
            if (n < 0 && errno != EPIPE && errno != ECONNRESET)
            {
                orv_tpset_error(TPEOS, "sending to [%s]: %s", c->peer.c_str(), strerror(errno));
                return -1;
            }
            return 1;
        }
        return 0;
    }

    // Reading or parsing one connection; when memory runs out, only that
    // connection is closed (and reported) and its buffer given back.
    int guarded(const ConnPtr &c, FrameSink &sink, int (UnixEndpoint::*step)(const ConnPtr &, FrameSink &))
    {
        try
        {
            return (this->*step)(c, sink);
        }
        catch (const std::bad_alloc &)
        {
            size_t had = c->rb.len - c->rb.pos, need = c->need;
            c->rb = ReadBuf();  // given back first: the log line needs memory too
            c->need = 0;
            ORV_LOG(G_orv_debug, log_error,
                    "endpoint [%s]: out of memory with %zu bytes of a message of %zu from [%s] buffered; closing "
                    "that connection",
                    id_.c_str(), had, need, c->peer.empty() ? "unnamed peer" : c->peer.c_str());
            if (!kill_conn(c))
                return 0;
            sink.on_peer_closed(c->peer);
            return 1;
        }
    }

    // While a client's send blocks: keep reading, so that a peer that is
    // itself blocked writing to us can go on. Parsed at the next wait.
    // false when memory ran out: the rest stays in the socket for the next
    // wait, which closes the connection if it still cannot be buffered.
    bool drain_into_buffer(const ConnPtr &c)
    {
        for (;;)
        {
            try
            {
                c->rb.reserve_more(READ_CHUNK);
            }
            catch (const std::bad_alloc &)
            {
                return false;
            }
            ssize_t n = recv(c->fd, c->rb.data.get() + c->rb.len, c->rb.cap - c->rb.len, MSG_DONTWAIT);
            if (n > 0)
            {
                c->rb.len += (size_t)n;
                pending_ = true;
                continue;
            }
            if (n == 0)
                pending_ = true;  // the close is seen by the next read
            return true;
        }
    }

    // Read what is there and hand over complete frames. Returns events reported.
    int read_conn(const ConnPtr &c, FrameSink &sink)
    {
        int events = 0;
        bool closed = false;
        for (;;)
        {
            // The buffer grows with what arrives, at most doubling per read:
            // the length a peer claims costs nothing until it sends it.
            size_t want = READ_CHUNK;
            size_t have = c->rb.len - c->rb.pos;
            if (c->need > have)
                want = std::max(want, std::min(c->need - have, have));
            c->rb.reserve_more(want);
            size_t room = c->rb.cap - c->rb.len;
            ssize_t n = recv(c->fd, c->rb.data.get() + c->rb.len, room, MSG_DONTWAIT);
            if (n > 0)
            {
                c->rb.len += (size_t)n;
                int ev = parse_conn(c, sink);
                if (ev < 0)
                    return events + 1;
                events += ev;
                if ((size_t)n < room)
                    break;  // drained; epoll reports the next arrival
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            closed = true;
            break;
        }
        c->rb.shrink_if_idle();
        if (closed)
        {
            if (c->rb.len != c->rb.pos)
                ORV_LOG(G_orv_debug, log_error, "endpoint [%s]: [%s] closed the connection in the middle of a message",
                        id_.c_str(), c->peer.c_str());
            if (kill_conn(c))
            {
                ORV_LOG(G_orv_debug, log_debug, "endpoint [%s]: connection from [%s] closed%s", id_.c_str(),
                        c->peer.c_str(), c->said_bye ? " after a goodbye" : "");
                if (c->said_bye)
                    sink.on_peer_left(c->peer);
                else
                    sink.on_peer_closed(c->peer);
                events++;
            }
        }
        return events;
    }

    // Hand over every complete frame in the buffer; -1 after a malformed one
    // (the connection is closed and that is reported).
    int parse_conn(const ConnPtr &c, FrameSink &sink)
    {
        int events = 0;
        while (c->rb.len > c->rb.pos)
        {
            Frame f;
            std::string why;
            size_t need = 0;
            long used = frame_decode(c->rb.data.get() + c->rb.pos, c->rb.len - c->rb.pos, f, why, &need);
            if (used == 0)
            {
                c->need = need;
                break;
            }
            if (used < 0)
            {
                ORV_LOG(G_orv_debug, log_error,
                        "endpoint [%s]: malformed message from [%s] (%s); closing that connection", id_.c_str(),
                        c->peer.empty() ? "unnamed peer" : c->peer.c_str(), why.c_str());
                c->rb.pos = c->rb.len = 0;
                if (kill_conn(c))
                    sink.on_peer_closed(c->peer);
                return -1;
            }
            c->rb.pos += (size_t)used;
            c->need = 0;
            if (f.h.kind == FK_BYE)
            {
                c->said_bye = true;
                continue;
            }
            if (f.h.kind == FK_HELLO)
            {
                // A hello decides where replies to the named endpoint go, so
                // only the process that owns that endpoint may send it, and
                // only once, on a connection it opened. A refused connection
                // is reported unnamed: the real owner's calls are not failed.
                const char *refused = nullptr;
                if (f.h.reply_to.empty())
                    refused = "without an endpoint id";
                else if (!c->peer.empty())
                    refused = "on a connection already named";
                else if (!epid_of_pid(f.h.reply_to, c->peer_pid))
                    refused = "that is not its own";
                if (refused)
                {
                    ORV_LOG(G_orv_debug, log_error,
                            "endpoint [%s]: process %ld sent a hello claiming endpoint [%s] %s%s%s%s; closing that "
                            "connection",
                            id_.c_str(), (long)c->peer_pid, f.h.reply_to.c_str(), refused, c->peer.empty() ? "" : " [",
                            c->peer.c_str(), c->peer.empty() ? "" : "]");
                    if (kill_conn(c))
                        sink.on_peer_closed(c->peer);
                    return -1;
                }
                std::lock_guard<std::mutex> lk(mu_);
                c->peer = f.h.reply_to;
                if (!c->dead)
                    by_peer_[c->peer] = c;
                continue;
            }
            // A socket file proves nothing: a peer is named only when the
            // process at the other end owns that endpoint id.
            if (epid_of_pid(c->peer, c->peer_pid))
                f.peer = c->peer;
            sink.on_frame(std::move(f));
            events++;
            if (c->dead)
                return events;
        }
        return events;
    }

    std::string id_;
    EndpointRole role_;
    pid_t owner_;
    std::string path_;
    int lfd_ = -1, epfd_ = -1;
    bool bound_ = false;
    bool pending_ = false;  // bytes buffered by a blocked send await parsing
    bool taking_ = true;    // false after stop_taking (guarded by mu_)
    std::unordered_map<int, ConnPtr> conns_;
    std::unordered_map<std::string, ConnPtr> by_peer_;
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

std::unique_ptr<Endpoint> open_listening(EndpointRole role, const std::string &epid)
{
    pthread_once(&M_atfork_once, install_atfork);
    auto ep = std::make_unique<UnixEndpoint>(role, epid);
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return EndpointProbe::unknown;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int rc = connect(fd, (sockaddr *)&sa, sizeof sa);
    int e = errno;
    EndpointProbe r = EndpointProbe::unknown;  // e.g. a full backlog: somebody is there
    if (rc == 0)
    {
        ucred cr{};
        socklen_t l = sizeof cr;
        r = EndpointProbe::listening;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && listener_pid)
            *listener_pid = cr.pid;
    }
    else if (e == ECONNREFUSED)
        r = EndpointProbe::refused;
    else if (e == ENOENT)
        r = EndpointProbe::missing;
    ::close(fd);
    return r;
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
