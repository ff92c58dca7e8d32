// request_lead.cpp - leader/follower over the server endpoint, the backlog
// and the standby thread (see request_lead.hpp); what the lead holder does
// with each frame it reads.
#include "request_lead.hpp"

#include <cerrno>
#include <sys/epoll.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include <atmi.h>
#include <orvstd.h>

#include "admin.hpp"
#include "caller_route.hpp"
#include "conv_service.hpp"
#include "deferred.hpp"
#include "dispatch.hpp"
#include "server_state.hpp"
#include "shutdown_signals.hpp"

namespace orv::srv {

namespace {

// How long every serving thread may be busy before the standby reads.
constexpr int64_t STANDBY_AFTER_MS = 20;
// A watcher looks again at least this often, whatever woke it or not.
constexpr int WATCH_BACKSTOP_MS = 100;
// Checks of a held lead before the standby sleeps until woken.
constexpr int STANDBY_NAPS = 50;

using orv::atmi::Frame;

// What the lead holder reads: quick frames are answered on the spot (no
// Python, no waiting), requests are collected for the backlog.
struct RouteSink : orv::atmi::FrameSink
{
    // first, when given, takes the first request (the one the reader serves
    // itself, without a way through the backlog); the rest go to requests
    explicit RouteSink(Frame *first = nullptr) : first(first) {}
    Frame *first;
    bool got_first = false;
    std::vector<Frame> requests;
    void on_frame(Frame &&f) override
    {
        if (conv_take_frame(f))
            return;
        switch (f.h.kind)
        {
        case orv::atmi::FK_CALL:
        case orv::atmi::FK_CONV_CONNECT:
            if (request_expired(f))
                return;
            if (first && !got_first)
            {
                *first = std::move(f);
                got_first = true;
            }
            else
                requests.push_back(std::move(f));
            return;
        case orv::atmi::FK_ADMIN_STATUS:
        case orv::atmi::FK_ADMIN_STOP: handle_admin(f); return;
        case orv::atmi::FK_WATCH: caller_confirmed(*server_endpoint(), f); return;
        case orv::atmi::FK_REPLY:
        case orv::atmi::FK_FORWARDED: deferred_relay(f); return;  // answered by another server
        default:
            ORV_LOGO(log_warn, "server endpoint: frame of kind %u from [%s] is not served here; dropped", f.h.kind,
                     f.peer.c_str());
        }
    }
    void on_peer_closed(const std::string &peer) override { conv_peer_closed(peer); }
};

}  // namespace

namespace {

// Makes an eventfd readable, ending whatever waits on it.
void post_event(int fd)
{
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t rc = write(fd, &one, sizeof one);
    (void)rc;
}

// Takes what post_event gave, so that the next wait blocks again.
void drain(int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0)
    {}
}

}  // namespace

RequestLead &request_lead()
{
    static RequestLead *l = new RequestLead();  // outlives static destructors
    return *l;
}

bool RequestLead::open(orv::atmi::Endpoint &ep, orv::atmi::EventLoop &ep_loop)
{
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        return false;
    wake_reg_ = ep_loop.add(wake_fd_, EPOLLIN, [](int fd, uint32_t) { drain(fd); });
    if (!wake_reg_)
    {
        int e = errno;
        ::close(wake_fd_);
        wake_fd_ = -1;
        errno = e;
        return false;
    }
    watch_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch_fd_ < 0 || !turns_.open(ep_loop))
    {
        int e = errno;
        if (watch_fd_ >= 0)
            ::close(watch_fd_);
        watch_fd_ = -1;
        ep_loop.remove(wake_reg_);
        wake_reg_ = 0;
        ::close(wake_fd_);
        wake_fd_ = -1;
        errno = e;
        return false;
    }
    ep_ = &ep;
    ep_loop_ = &ep_loop;
    {
        std::lock_guard<std::mutex> lk(mu_);
        holder_ = Holder::none;
        backlog_.clear();
        followers_ = 0;
        vacant_since_ = orv::atmi::now_ms();
        urgent_ = reserved_ = standby_asleep_ = stopping_ = quit_ = watching_ = false;
    }
    standby_ = std::thread(&RequestLead::standby_run, this);
    return true;
}

void RequestLead::close()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        quit_ = stopping_ = true;
    }
    standby_cv_.notify_all();
    follow_cv_.notify_all();
    wake_holder();
    wake_watcher();
    if (standby_.joinable())
        standby_.join();
    turns_.close();
    if (ep_loop_ && wake_reg_)
        ep_loop_->remove(wake_reg_);
    wake_reg_ = 0;
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
    wake_fd_ = -1;
    if (watch_fd_ >= 0)
        ::close(watch_fd_);
    watch_fd_ = -1;
    ep_ = nullptr;
    ep_loop_ = nullptr;
}

void RequestLead::wake_holder() { post_event(wake_fd_); }

void RequestLead::wake_watcher() { post_event(watch_fd_); }

// The lead is let go (lk held).
void RequestLead::release(std::unique_lock<std::mutex> &)
{
    holder_ = Holder::none;
    vacant_since_ = orv::atmi::now_ms();
    if (reserved_)
        follow_cv_.notify_all();
}

void RequestLead::take_turns(bool on, int threads)
{
    std::lock_guard<std::mutex> lk(mu_);
    turns_.enable(on, threads);
}

void RequestLead::queue(std::vector<Frame> &frames)
{
    if (frames.empty())
        return;
    bool was_empty = backlog_.empty();
    int64_t now = turns_.enabled() ? ServiceTurns::mono_ns() : 0;
    for (auto &f : frames)
        backlog_.push_back(Waiting{std::move(f), now});
    if (was_empty)
        turns_.front_changed(now, holder_ == Holder::parked);
}

void RequestLead::pop_front(Frame &out)
{
    out = std::move(backlog_.front().f);
    backlog_.pop_front();
    turns_.front_changed(backlog_.empty() ? -1 : backlog_.front().since_ns, holder_ == Holder::parked);
}

// Whether the calling thread serves the backlog's first request now (then
// in *out).
bool RequestLead::take_ready(Frame &out)
{
    if (backlog_.empty())
        return false;
    if (!turns_.enabled())
    {
        pop_front(out);
        return true;
    }
    if (stopping_ || !turns_.computing())
        ;
    else if (turns_.is_runner() || turns_.free())
        turns_.run_begin();
    else if (!turns_.overdue(backlog_.front().since_ns))
        return false;
    // else it runs beside the runner
    turns_.request_begin();
    pop_front(out);
    return true;
}

// With turns, the calling thread goes to serve: the lead to a follower, or
// the standby times the vacancy.
void RequestLead::lead_wanted()
{
    if (holder_ != Holder::none)
        return;
    if (followers_ > 0)
        follow_cv_.notify_one();
    else if (standby_asleep_)
        standby_cv_.notify_one();
}

// The lead goes to the runner, which reads the endpoint between its
// requests; a watcher checks the runner meanwhile (lk held).
void RequestLead::park()
{
    holder_ = Holder::parked;
    vacant_since_ = orv::atmi::now_ms();  // the standby times a lead nobody watches
    turns_.front_changed(backlog_.empty() ? -1 : backlog_.front().since_ns, true);
    if (!watching_ && followers_ > 0)
        follow_cv_.notify_one();  // to watch
}

// The runner between two requests, with the lead parked: what arrived
// meanwhile into the backlog (lk held on entry and exit).
void RequestLead::runner_reads(std::unique_lock<std::mutex> &lk)
{
    if (reserved_ || stopping_)
    {
        release(lk);
        return;
    }
    holder_ = Holder::serving;
    lk.unlock();
    RouteSink sink;
    int rc = ep_->wait(0, sink);
    lk.lock();
    queue(sink.requests);
    if (rc < 0 || reserved_)
    {
        // a lead holder that waits tells the failure, or the main thread takes the lead
        release(lk);
        return;
    }
    park();
}

// While the lead is parked: waits for the runner's checks; returns when
// this thread took the lead from a runner that waits, or is wanted elsewhere
// (lk held on entry and exit).
void RequestLead::watch(std::unique_lock<std::mutex> &lk)
{
    watching_ = true;
    while (holder_ == Holder::parked && !stopping_ && !reserved_ && !quit_)
    {
        lk.unlock();
        pollfd p[2] = {{turns_.timer_fd(), POLLIN, 0}, {watch_fd_, POLLIN, 0}};
        poll(p, 2, WATCH_BACKSTOP_MS);
        drain(watch_fd_);
        lk.lock();
        turns_.timer_taken();
        if (holder_ == Holder::parked && turns_.runner_waits())
        {
            release(lk);  // this thread leads
            break;
        }
    }
    watching_ = false;
}

RequestLead::Next RequestLead::next(Frame &out, const Round &round)
{
    std::unique_lock<std::mutex> lk(mu_);
    turns_.request_end();
    if (turns_.is_runner())
    {
        // with nothing waiting, the runner lets the turn go and leads with
        // one blocking wait, which reads whatever came meanwhile too
        if (holder_ == Holder::parked && !backlog_.empty())
            runner_reads(lk);
        if (backlog_.empty() || !turns_.computing())
        {
            turns_.release();
            if (holder_ == Holder::parked)
                release(lk);  // this thread leads now, like any other
        }
    }
    for (;;)
    {
        if (take_ready(out))
        {
            if (turns_.enabled() && turns_.computing())
                lead_wanted();
            return Next::request;
        }
        if (stopping_)
            return Next::stopped;
        if (holder_ == Holder::none && !reserved_)
        {
            holder_ = Holder::serving;
            urgent_ = false;
            // without turns the first request read is this thread's to serve
            bool direct = !turns_.enabled();
            lk.unlock();
            RouteSink sink(direct ? &out : nullptr);
            int rc = round(sink);
            lk.lock();
            if (sink.got_first && (rc < 0 || !backlog_.empty()))
            {
                // what waited first goes first
                sink.requests.insert(sink.requests.begin(), std::move(out));
                sink.got_first = false;
            }
            queue(sink.requests);
            release(lk);
            if (rc < 0)
                return Next::failed;
            if (turns_.enabled() && turns_.computing())
                return after_round(out);
            if (!sink.got_first && !take_ready(out))
                return Next::nothing;  // this thread leads again at once
            // the lead, and what else arrived, to followers; with none, the
            // standby times how long the lead stays free
            int wake = std::min(followers_, static_cast<int>(backlog_.size()) + 1);
            for (int i = 0; i < wake; i++)
                follow_cv_.notify_one();
            if (wake == 0 && standby_asleep_)
                standby_cv_.notify_one();
            return Next::request;
        }
        if (holder_ == Holder::parked && !watching_ && turns_.enabled())
        {
            watch(lk);
            continue;
        }
        if (holder_ == Holder::standby)
            wake_holder();  // it lets go at once, a serving thread is free
        followers_++;
        follow_cv_.wait(lk);
        followers_--;
    }
}

// With turns, what the lead holder does with what its round read (lk held,
// the lead let go): it becomes the runner and keeps the lead parked with
// it, or serves a request beside the runner, or leaves the requests to the
// runner and parks the lead with it.
RequestLead::Next RequestLead::after_round(Frame &out)
{
    if (backlog_.empty() || stopping_ || reserved_)
    {
        if (!take_ready(out))
            return Next::nothing;
        lead_wanted();
        return Next::request;
    }
    if (turns_.free())
    {
        take_ready(out);
        park();
        return Next::request;
    }
    if (take_ready(out))
    {
        lead_wanted();
        return Next::request;
    }
    park();
    return Next::nothing;  // this thread watches
}

void RequestLead::conversing()
{
    std::unique_lock<std::mutex> lk(mu_);
    if (holder_ == Holder::parked)
    {
        // nobody reads while the runner serves: its conversation's frames must be read
        release(lk);
        if (watching_)
            wake_watcher();
        else if (followers_ > 0)
            follow_cv_.notify_one();
    }
    if (holder_ == Holder::none && followers_ == 0 && !watching_)
    {
        urgent_ = true;
        standby_cv_.notify_one();
    }
}

void RequestLead::final_rounds()
{
    std::unique_lock<std::mutex> lk(mu_);
    reserved_ = true;
    if (holder_ == Holder::parked)
        holder_ = Holder::none;  // nobody waits on the endpoint: the main thread reads now
    if (watching_)
        wake_watcher();
    while (holder_ != Holder::none)
    {
        wake_holder();
        follow_cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    holder_ = Holder::main;
    lk.unlock();
    RouteSink sink;
    ep_->stop_taking();
    while (ep_->wait(0, sink) > 0)
        ;
    lk.lock();
    queue(sink.requests);
    stopping_ = true;
    reserved_ = false;
    holder_ = Holder::none;
    follow_cv_.notify_all();
    standby_cv_.notify_all();
}

// Leads until a serving thread is free again (lk held on entry and exit).
void RequestLead::standby_lead(std::unique_lock<std::mutex> &lk)
{
    holder_ = Holder::standby;
    urgent_ = false;
    while (followers_ == 0 && !reserved_ && !stopping_)
    {
        lk.unlock();
        RouteSink sink;
        int rc = ep_->wait(-1, sink);
        lk.lock();
        queue(sink.requests);
        if (rc < 0)
        {
            ORV_LOGO(log_error, "standby reader: %s", tpstrerror(tperrno));
            break;
        }
    }
    release(lk);
    follow_cv_.notify_all();
}

void RequestLead::standby_run()
{
    block_shutdown_signals();
    std::unique_lock<std::mutex> lk(mu_);
    int naps = 0;
    while (!quit_)
    {
        bool vacant = (holder_ == Holder::none || (holder_ == Holder::parked && !watching_ && followers_ == 0)) &&
                      !reserved_ && !stopping_;
        if (vacant && (urgent_ || orv::atmi::now_ms() - vacant_since_ >= STANDBY_AFTER_MS))
        {
            naps = 0;
            standby_lead(lk);
            continue;
        }
        if (vacant)
        {
            // timing this vacancy
            auto until =
                std::chrono::steady_clock::time_point(std::chrono::milliseconds(vacant_since_ + STANDBY_AFTER_MS));
            standby_cv_.wait_until(lk, until);
            continue;
        }
        if (naps++ < STANDBY_NAPS)
        {
            standby_cv_.wait_for(lk, std::chrono::milliseconds(STANDBY_AFTER_MS));
            continue;
        }
        // idle for a while: sleep until the lead is let go with nobody to take it
        standby_asleep_ = true;
        standby_cv_.wait(lk);
        standby_asleep_ = false;
        naps = 0;
    }
}

}  // namespace orv::srv
