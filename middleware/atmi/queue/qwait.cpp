// qwait.cpp - waiting for an enqueue in another process: an inotify watch on
// the space's wake-up file, which every enqueue writes after its commit.
#include "queue/qspace.hpp"

#include <orv/atmi/interrupt.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orv::atmi::queue {

// Lets a thread sleep until a queue space's wake-up file is modified or a time limit passes. arm()
// sets the inotify watch and wait() polls it. A watch reports only later changes, so arm before
// looking for a message, or an enqueue in between goes unnoticed.
Waiter::Waiter() = default;

Waiter::~Waiter()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Waiter::arm(const std::string &dir, const char *space, TPQCTL *ctl)
{
    if (fd_ < 0)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
        {
            set_diag(ctl, QMEOS, "waiting on queue space [%s]: inotify: %s", space, strerror(errno));
            return false;
        }
    }
    std::string path = dir + "/." + space + ".wake";
    if (inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_DONT_FOLLOW) < 0)
    {
        set_diag(ctl, QMEOS, "waiting on queue space [%s]: cannot watch %s: %s", space, path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int Waiter::fd() const { return fd_; }

bool Waiter::wait(int64_t deadline_ms, int stop_fd)
{
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = stop_fd >= 0 ? 2 : 1;
    int timeout = -1;
    if (deadline_ms)
    {
        int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return false;
        // The one-hour cap keeps the cast in range: with 5000000 ms left, the poll gets at most
        // 3600000, so false can come before the deadline.
        timeout = left > 3600000 ? 3600000 : (int)left;
    }
    int rc = poll(p, n, interrupt_slice(timeout));
    if (rc <= 0 || (p[0].revents & POLLIN) == 0)
        return false;
    char buf[4096];
    // Drains queued events, since leftovers would end the next poll at once; the non-blocking
    // descriptor ends the loop.
    while (read(fd_, buf, sizeof buf) > 0)
    {}
    return true;
}

}  // namespace orv::atmi::queue
