// service_turns.hpp - which dispatch thread runs the next request, for a
// server whose services all run under one lock of the whole process (an
// interpreter's). Several threads queueing for that lock gain nothing while
// a service computes, and every hand-off of the lock to a thread that sleeps
// on it leaves the lock idle until that thread wakes. So one thread at a
// time holds the turn (the runner): it takes the backlog's requests one
// after another, on its own thread, each with its own context as ever. A
// request runs beside the runner only when a check finds the runner's thread
// blocked (its service sleeps, waits for I/O or for another service: it let
// the lock go), or once it has waited FAIR_WAIT_NS, so that a long computing
// service cannot hold the rest up. Checks are paced by what recent requests
// spent: soon after the start while they mostly waited, after about their
// CPU time while they computed.
//
// Turns are taken only while recent requests took no longer than queueing
// for the lock explains; services that mostly wait run side by side at once.
//
// Contract: every member but open/close is called with the request lead's
// mutex held; "the calling thread" is a serving thread. A timer, in the
// endpoint's loop and waited on by the watcher (request_lead.hpp), ends
// their waits when the runner is due for a check.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include <orv/atmi/event_loop.hpp>

namespace orv::srv {

class ServiceTurns
{
public:
    // Longest wait of a request in the backlog while the runner computes.
    static constexpr int64_t FAIR_WAIT_NS = 10'000'000;

    ServiceTurns() = default;
    ServiceTurns(const ServiceTurns &) = delete;
    ServiceTurns &operator=(const ServiceTurns &) = delete;

    // The timer, in the endpoint's loop; false with errno.
    bool open(orv::atmi::EventLoop &ep_loop);
    void close();

    // Turns are taken only when enabled (the server's services share one
    // lock), among `threads` serving threads.
    void enable(bool on, int threads);
    bool enabled() const { return enabled_; }

    // The calling thread holds the turn.
    bool is_runner() const;
    // Nobody holds the turn.
    bool free() const { return !active_; }
    // The calling thread takes the turn (or keeps it) and starts a request.
    void run_begin();
    // The calling thread starts serving a request / has ended the one it
    // served (none: nothing): what recent requests spent, on the CPU and in all.
    void request_begin();
    void request_end();
    // Whether recent requests took no longer than queueing for the lock
    // would explain: only then turns are taken. Services that mostly wait
    // run side by side at once.
    bool computing() const;
    // The runner lets the turn go.
    void release();

    // The backlog's first request changed: it arrived at `since_ns`
    // (mono_ns()), or the backlog is empty (since_ns < 0); `parked`: the
    // runner holds the lead, so its request is checked also with an empty
    // backlog. Sets the timer.
    void front_changed(int64_t since_ns, bool parked);
    // Whether the backlog's first request, there since `since_ns`, is to run
    // beside the runner now. When it is not, the timer is set for its next
    // check.
    bool overdue(int64_t since_ns);

    // For the watcher, on the timer: whether the runner's request waits (or
    // has run FAIR_WAIT_NS), so that somebody else is to read the endpoint.
    // When it does not, the timer is set for the next check.
    bool runner_waits();
    // The timer's descriptor, for the watcher to wait on, and the watcher
    // took what it signalled.
    int timer_fd() const { return timer_fd_; }
    void timer_taken();

    static int64_t mono_ns();

private:
    int64_t bound_ns() const;
    bool runner_computing();
    void arm(int64_t at_ns);

    orv::atmi::EventLoop *loop_ = nullptr;
    orv::atmi::EventLoop::Id timer_reg_ = 0;
    int timer_fd_ = -1;
    int64_t armed_at_ = -1;           // when the timer fires, -1: not set
    std::atomic<bool> fired_{false};  // it fired since (set without the lead's mutex)

    bool enabled_ = false;
    int threads_ = 1;
    bool active_ = false;  // a runner holds the turn
    pid_t runner_tid_ = 0;
    int64_t run_start_ = 0;  // its request's start (mono_ns)
    pid_t stat_tid_ = 0;     // whose scheduler state stat_fd_ reads
    int stat_fd_ = -1;
    int64_t avg_cpu_ = 0;         // CPU time of the runner's recent requests
    int64_t avg_wall_ = 0;        // and their wall time
    int64_t next_check_ = -1;     // when the runner is checked next
    int64_t blocked_until_ = -1;  // a check found it waiting: trusted until then
};

}  // namespace orv::srv
