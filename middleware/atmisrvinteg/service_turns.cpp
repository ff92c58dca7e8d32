// service_turns.cpp - the runner's turn, the check of its thread's state and
// the timer of the backlog's first request (see service_turns.hpp).
#include "service_turns.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace orv::srv {

namespace {

// Bounds of the wait before a check: below, the timer would fire far more
// often than requests end; above, a service that waits would hold up the
// others for about as long as the lock's own switch interval.
constexpr int64_t MIN_BOUND_NS = 20'000;
constexpr int64_t MAX_BOUND_NS = 2'000'000;

thread_local bool t_runner = false;

// The request the calling thread serves: when it started, on both clocks.
struct RequestMarks
{
    int64_t wall = 0, cpu = 0;
    bool open = false;
};
thread_local RequestMarks t_request;

int64_t ns_of(const timespec &ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

int64_t own_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ns_of(ts);
}

}  // namespace

int64_t ServiceTurns::mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ns_of(ts);
}

bool ServiceTurns::open(orv::atmi::EventLoop &ep_loop)
{
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0)
        return false;
    timer_reg_ = ep_loop.add(timer_fd_, EPOLLIN, [this](int, uint32_t) { timer_taken(); });
    if (!timer_reg_)
    {
        int e = errno;
        ::close(timer_fd_);
        timer_fd_ = -1;
        errno = e;
        return false;
    }
    loop_ = &ep_loop;
    armed_at_ = next_check_ = -1;
    active_ = false;
    avg_cpu_ = avg_wall_ = 0;
    return true;
}

void ServiceTurns::close()
{
    if (loop_ && timer_reg_)
        loop_->remove(timer_reg_);
    timer_reg_ = 0;
    if (timer_fd_ >= 0)
        ::close(timer_fd_);
    timer_fd_ = -1;
    loop_ = nullptr;
    if (stat_fd_ >= 0)
        ::close(stat_fd_);
    stat_fd_ = -1;
    stat_tid_ = 0;
    enabled_ = active_ = false;
}

void ServiceTurns::enable(bool on, int threads)
{
    enabled_ = on;
    threads_ = threads;
}

bool ServiceTurns::is_runner() const { return t_runner; }

void ServiceTurns::run_begin()
{
    if (!t_runner)
    {
        t_runner = true;
        active_ = true;
        runner_tid_ = gettid();
    }
    run_start_ = mono_ns();
    blocked_until_ = -1;
}

void ServiceTurns::request_begin()
{
    t_request.wall = mono_ns();
    t_request.cpu = own_cpu_ns();
    t_request.open = true;
}

void ServiceTurns::request_end()
{
    if (!t_request.open)
        return;
    t_request.open = false;
    int64_t used = own_cpu_ns() - t_request.cpu;
    int64_t took = mono_ns() - t_request.wall;
    avg_cpu_ = avg_cpu_ == 0 ? used : avg_cpu_ + (used - avg_cpu_) / 8;
    avg_wall_ = avg_wall_ == 0 ? took : avg_wall_ + (took - avg_wall_) / 8;
}

// Requests that queue for the lock behind the others' take up to about
// `threads_` times their CPU time; only those that take longer wait for
// something else.
bool ServiceTurns::computing() const { return avg_wall_ <= avg_cpu_ * (threads_ + 1); }

void ServiceTurns::release()
{
    t_runner = false;
    active_ = false;
}

// How long after a request started the runner is checked: while recent
// requests computed about all their time, only once this one has run longer
// than they did; else about when this one is to start waiting.
int64_t ServiceTurns::bound_ns() const
{
    bool busy = avg_wall_ * 4 <= avg_cpu_ * 5;
    return std::clamp(busy ? avg_cpu_ * 3 / 2 : avg_cpu_ / 2, MIN_BOUND_NS, MAX_BOUND_NS);
}

void ServiceTurns::front_changed(int64_t since_ns, bool parked)
{
    if (!enabled_)
        return;
    next_check_ = !active_ || (since_ns < 0 && !parked) ? -1 : std::max(since_ns, run_start_) + bound_ns();
    arm(next_check_);
}

bool ServiceTurns::runner_waits()
{
    if (!active_)
        return true;
    int64_t now = mono_ns();
    if (next_check_ < 0 || now < next_check_)
        return false;
    if (!runner_computing())
    {
        blocked_until_ = now + bound_ns();
        return true;
    }
    if (now - run_start_ >= FAIR_WAIT_NS)
        return true;
    next_check_ = now + bound_ns();
    arm(next_check_);
    return false;
}

void ServiceTurns::timer_taken()
{
    uint64_t n;
    while (read(timer_fd_, &n, sizeof n) > 0)
    {}
    fired_ = true;
}

bool ServiceTurns::overdue(int64_t since_ns)
{
    if (!active_)
        return true;
    int64_t now = mono_ns();
    if (now < blocked_until_)
        return true;
    if (next_check_ >= 0 && now < next_check_)
        return false;
    if (now - since_ns >= FAIR_WAIT_NS)
        return true;
    if (!runner_computing())
    {
        blocked_until_ = now + bound_ns();
        return true;
    }
    next_check_ = std::min(now + bound_ns(), since_ns + FAIR_WAIT_NS);
    arm(next_check_);
    return false;
}

// Whether the runner's thread is running or ready to run, not blocked: a
// service that let the lock go to wait (sleep, I/O, another service) is
// blocked, one that computes is not, also while the system runs something
// else for a moment. Its scheduler state says so at once, where its CPU
// time would take a while to tell.
bool ServiceTurns::runner_computing()
{
    if (stat_tid_ != runner_tid_)
    {
        if (stat_fd_ >= 0)
            ::close(stat_fd_);
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%ld/stat", static_cast<long>(runner_tid_));
        stat_fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        stat_tid_ = runner_tid_;
    }
    char buf[256];
    ssize_t n = stat_fd_ >= 0 ? pread(stat_fd_, buf, sizeof buf - 1, 0) : -1;
    if (n <= 0)
        return false;  // unknown: the request runs beside it, as without turns
    buf[n] = 0;
    // "tid (name) S ...": the name may hold anything, so from its last ')'
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] == 'R';
}

void ServiceTurns::arm(int64_t at_ns)
{
    if (timer_fd_ < 0)
        return;
    bool fired = fired_.exchange(false);
    if (at_ns == armed_at_ && !fired)
        return;
    itimerspec it{};
    if (at_ns >= 0)
    {
        it.it_value.tv_sec = at_ns / 1'000'000'000;
        it.it_value.tv_nsec = at_ns % 1'000'000'000;
        if (it.it_value.tv_sec == 0 && it.it_value.tv_nsec == 0)
            it.it_value.tv_nsec = 1;  // zero would disarm it
    }
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &it, nullptr);
    armed_at_ = at_ns;
}

}  // namespace orv::srv
