// shutdown_signals.cpp - self-notifying descriptor for SIGTERM/SIGINT.
#include "shutdown_signals.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orv::srv {

namespace {
// process-wide because a signal handler can reach nothing else; only one
// server runs per process
std::atomic<int> S_event_fd{-1};
// The signal's number travels here and the wake-up through the descriptor; a handler may write a
// volatile sig_atomic_t without a lock.
volatile sig_atomic_t S_last_signal = 0;

extern "C" void on_shutdown_signal(int sig)
{
    // The write below may change errno, and the interrupted code may be just about to read it, so
    // the handler puts it back.
    int saved = errno;
    S_last_signal = sig;
    int fd = S_event_fd.load(std::memory_order_relaxed);
    if (fd >= 0)
    {
        uint64_t one = 1;
        ssize_t rc = write(fd, &one, sizeof one);
        (void)rc;
    }
    errno = saved;
}
}  // namespace

bool ShutdownSignals::install()
{
    if (installed_)
        return true;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return false;
    S_last_signal = 0;
    // Published before the handlers go in, so that the very first signal already finds a
    // descriptor to write to.
    S_event_fd.store(fd);
    struct sigaction sa
    {};
    sa.sa_handler = on_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &sa, &old_term_) != 0 || sigaction(SIGINT, &sa, &old_int_) != 0)
    {
        int e = errno;
        sigaction(SIGTERM, &old_term_, nullptr);
        S_event_fd.store(-1);
        close(fd);
        errno = e;
        return false;
    }
    installed_ = true;
    return true;
}

void ShutdownSignals::uninstall()
{
    if (!installed_)
        return;
    // The former handlers return before the descriptor is closed, so a later signal goes to them
    // and not to a handler with nowhere to write.
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    int fd = S_event_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    installed_ = false;
}

int ShutdownSignals::fd() const { return S_event_fd.load(); }

int ShutdownSignals::take()
{
    int fd = S_event_fd.load();
    uint64_t v;
    // One read takes the eventfd's whole count, however many signals were added up; the next fails
    // with EAGAIN, as the descriptor does not block, and ends the loop.
    if (fd >= 0)
        while (read(fd, &v, sizeof v) > 0)
        {}
    // The number is not reset here: after wake() alone it is 0, or still that of a signal taken
    // earlier.
    return S_last_signal;
}

void ShutdownSignals::wake()
{
    int fd = S_event_fd.load();
    if (fd >= 0)
    {
        uint64_t one = 1;
        ssize_t rc = write(fd, &one, sizeof one);
        (void)rc;
    }
}

void block_shutdown_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace orv::srv
