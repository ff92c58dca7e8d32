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
// Contract: every member but open/close is called with the request lead's
// mutex held; "the calling thread" is a serving thread. A timer in the
// endpoint's loop ends the lead holder's wait when the backlog's first
// request is due for a check.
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

    // Turns are taken only when enabled (the server's services share one lock).
    void enable(bool on);
    bool enabled() const { return enabled_; }

    // The calling thread holds the turn.
    bool is_runner() const;
    // Nobody holds the turn.
    bool free() const { return !active_; }
    // The calling thread takes the turn (or keeps it) and starts a request.
    void run_begin();
    // The runner's request has ended (the runner still holds the turn).
    void run_end();
    // The runner lets the turn go.
    void release();

    // The backlog's first request changed: it arrived at `since_ns`
    // (mono_ns()), or the backlog is empty (since_ns < 0). Sets the timer.
    void front_changed(int64_t since_ns);
    // Whether the backlog's first request, there since `since_ns`, is to run
    // beside the runner now. When it is not, the timer is set for its next
    // check.
    bool overdue(int64_t since_ns);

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
    bool active_ = false;  // a runner holds the turn
    pid_t runner_tid_ = 0;
    int64_t run_start_ = 0;  // its request's start (mono_ns)
    int64_t run_cpu_ = 0;    // the runner's CPU time then
    pid_t stat_tid_ = 0;     // whose scheduler state stat_fd_ reads
    int stat_fd_ = -1;
    int64_t avg_cpu_ = 0;      // CPU time of the runner's recent requests
    int64_t avg_wall_ = 0;     // and their wall time
    int64_t next_check_ = -1;  // when the first request is checked next
};

}  // namespace orv::srv
