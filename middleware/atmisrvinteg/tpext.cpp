// tpext.cpp - the poller extension interface: user descriptors watched by the
// server's main loop, a periodic callback and a before-poll callback.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>

#include <atmisrv.h>

#include "poller_ext.hpp"
#include "server_state.hpp"

using namespace orv::srv;

namespace {

// The mutex guards every field but any_callback, which is written under it and read without it.
struct ExtState
{
    std::mutex mutex;
    std::map<int, orv::atmi::EventLoop::Id> user_fds;
    int (*b4poll)(void) = nullptr;
    int (*periodic)(void) = nullptr;
    int period_secs = 0;
    int64_t period_next_ms = 0;
    // whether either callback is set: the loop's rounds look here without the lock
    std::atomic<bool> any_callback{false};
};

ExtState &ext()
{
    // Allocated once and never freed, so it stays usable while static objects are destroyed at
    // process exit.
    static ExtState *e = new ExtState();
    return *e;
}

// Under the mutex, after a callback was set or removed.
void callbacks_changed() { ext().any_callback = ext().b4poll || ext().periodic; }

bool poller_available(const char *what)
{
    Phase ph = server_state().phase.load();
    if (ph == Phase::none || !server_state().loop.is_open())
    {
        orv_tpset_error(TPEPROTO, "%s: no server main loop runs in this process", what);
        return false;
    }
    return true;
}

}  // namespace

namespace orv::srv {

void run_b4poll_callback()
{
    if (!ext().any_callback.load(std::memory_order_acquire))
        return;
    int (*cb)(void);
    {
        // The pointer is copied under the lock and called without it: the callback may then set or
        // remove callbacks itself, which would deadlock on this non-recursive mutex. A callback
        // removed by another thread just after the copy can therefore still run once.
        std::lock_guard<std::mutex> lk(ext().mutex);
        cb = ext().b4poll;
    }
    if (cb && cb() < 0)
        ORV_LOGO(log_warn, "the before-poll callback reported failure");
}

// Gives the milliseconds until the callback is due, or -1 when none is set, so the caller can
// bound its wait. With a period of 5 s first seen at now = 1000, the due time becomes 6000 and
// 5000 is returned; a round at 6200 runs the callback and sets 11200.
int run_period_callback_if_due(int64_t now)
{
    if (!ext().any_callback.load(std::memory_order_acquire))
        return -1;
    int (*cb)(void);
    {
        std::lock_guard<std::mutex> lk(ext().mutex);
        ExtState &e = ext();
        if (!e.periodic)
            return -1;
        if (e.period_next_ms == 0)
            e.period_next_ms = now + e.period_secs * 1000LL;
        if (now < e.period_next_ms)
            return static_cast<int>(e.period_next_ms - now);
        // Counted from now and not from the missed due time, so a late round causes one call, not
        // a burst. It is set before the call, so that a callback registering itself anew keeps the
        // fresh start that gives it.
        e.period_next_ms = now + e.period_secs * 1000LL;
        cb = e.periodic;
    }
    if (cb() < 0)
        ORV_LOGO(log_warn, "the periodic callback reported failure");
    // The callback ran without the lock and may have removed itself or changed the period, so both
    // are read again.
    std::lock_guard<std::mutex> lk(ext().mutex);
    if (!ext().periodic)
        return -1;
    return ext().period_secs * 1000;
}

void forget_user_fds()
{
    std::map<int, orv::atmi::EventLoop::Id> fds;
    {
        std::lock_guard<std::mutex> lk(ext().mutex);
        // Emptying the map under the lock leaves no entry that tpext_delpollerfd could remove a
        // second time; the loop's registrations are then ended from the local copy.
        fds.swap(ext().user_fds);
    }
    for (auto &kv : fds)
        server_state().loop.remove(kv.second);
}

}  // namespace orv::srv

extern "C" int tpext_addpollerfd(int fd, unsigned int events, void *ptr1,
                                 int (*p_pollevent)(int fd, unsigned int events, void *ptr1))
{
    if (fd < 0 || !p_pollevent)
    {
        orv_tpset_error(TPEINVAL, "tpext_addpollerfd: %s", fd < 0 ? "the descriptor is negative" : "no callback given");
        return -1;
    }
    if (!poller_available("tpext_addpollerfd"))
        return -1;
    // Held from the duplicate check to the map entry, so two threads cannot both register the same
    // descriptor.
    std::lock_guard<std::mutex> lk(ext().mutex);
    if (ext().user_fds.count(fd))
    {
        orv_tpset_error(TPEMATCH, "tpext_addpollerfd: descriptor %d is watched already", fd);
        return -1;
    }
    // The loop's callback keeps ptr1 as a bare pointer, so the caller must keep its target alive
    // until the descriptor is removed. A negative result is only logged; the descriptor stays
    // watched.
    orv::atmi::EventLoop::Id id = server_state().loop.add(
        fd, events,
        [p_pollevent, ptr1](int f, uint32_t ev) {
            if (p_pollevent(f, ev, ptr1) < 0)
                ORV_LOGO(log_warn, "the callback of descriptor %d reported failure", f);
        },
        &server_fds_group);
    if (!id)
    {
        int err = errno;
        // EBADF means the caller passed a descriptor that is not open, hence an argument error;
        // other failures count as the system's.
        orv_tpset_error(err == EBADF ? TPEINVAL : TPEOS, "tpext_addpollerfd: descriptor %d: %s", fd, strerror(err));
        return -1;
    }
    ext().user_fds[fd] = id;
    return 0;
}

extern "C" int tpext_delpollerfd(int fd)
{
    if (!poller_available("tpext_delpollerfd"))
        return -1;
    std::lock_guard<std::mutex> lk(ext().mutex);
    auto it = ext().user_fds.find(fd);
    if (it == ext().user_fds.end())
    {
        orv_tpset_error(TPEMATCH, "tpext_delpollerfd: descriptor %d is not watched", fd);
        return -1;
    }
    server_state().loop.remove(it->second);
    ext().user_fds.erase(it);
    return 0;
}

extern "C" int tpext_addperiodcb(int secs, int (*p_periodcb)(void))
{
    if (secs <= 0 || !p_periodcb)
    {
        orv_tpset_error(TPEINVAL, "tpext_addperiodcb: %s",
                        secs <= 0 ? "the period must be at least one second" : "no callback given");
        return -1;
    }
    // There is one slot, so a new callback replaces the former one. No running loop is required,
    // unlike for descriptors, so this also works before the loop opens.
    std::lock_guard<std::mutex> lk(ext().mutex);
    ext().periodic = p_periodcb;
    ext().period_secs = secs;
    ext().period_next_ms = 0;  // counted from the next round of the loop
    callbacks_changed();
    return 0;
}

extern "C" int tpext_delperiodcb(void)
{
    // Succeeds also when no callback is set, and does not wait for a call already under way.
    std::lock_guard<std::mutex> lk(ext().mutex);
    ext().periodic = nullptr;
    ext().period_secs = 0;
    callbacks_changed();
    return 0;
}

extern "C" int tpext_addb4pollcb(int (*p_b4pollcb)(void))
{
    if (!p_b4pollcb)
    {
        orv_tpset_error(TPEINVAL, "tpext_addb4pollcb: no callback given");
        return -1;
    }
    std::lock_guard<std::mutex> lk(ext().mutex);
    ext().b4poll = p_b4pollcb;
    callbacks_changed();
    return 0;
}

extern "C" int tpext_delb4pollcb(void)
{
    std::lock_guard<std::mutex> lk(ext().mutex);
    ext().b4poll = nullptr;
    callbacks_changed();
    return 0;
}

extern "C" const char *orv_epoll_mode(void) { return "epoll"; }
