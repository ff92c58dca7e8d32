// interrupt.cpp - the process's interrupt check polled by blocking waits (see
// orv/atmi/interrupt.hpp).
#include <atmi.h>
#include <orv/atmi/interrupt.hpp>
#include <orv/atmi/transport.hpp>

#include <atomic>

namespace {

// Null until a check is installed, and then waits keep their full time-out. With one, blocking
// waits run in slices of at most INTERRUPT_POLL_MS and the check is called between them.
std::atomic<orv_interrupt_check_t> M_check{nullptr};
thread_local int64_t t_last_check_ms = 0;

}  // namespace

extern "C" void orv_set_interrupt_check(orv_interrupt_check_t check) { M_check.store(check); }

namespace orv::atmi {

int interrupt_slice(int timeout_ms)
{
    if (timeout_ms == 0 || M_check.load(std::memory_order_relaxed) == nullptr)
        return timeout_ms;
    // A negative time-out counts as longer than one slice, so a caller must loop for the rest.
    return (timeout_ms < 0 || timeout_ms > INTERRUPT_POLL_MS) ? INTERRUPT_POLL_MS : timeout_ms;
}

bool interrupt_requested(const char *what)
{
    orv_interrupt_check_t check = M_check.load(std::memory_order_acquire);
    if (check == nullptr || check() == 0)
        return false;
    orv_tpset_error(TPGOTSIG, "%s: interrupted", what);
    return true;
}

bool interrupt_after_wait(bool got_frames, const char *what)
{
    if (M_check.load(std::memory_order_relaxed) == nullptr)
        return false;
    int64_t now = now_ms();
    // An empty wait is checked at once; steady traffic is checked once per interval in each
    // thread.
    if (got_frames && now - t_last_check_ms < INTERRUPT_POLL_MS)
        return false;
    t_last_check_ms = now;
    return interrupt_requested(what);
}

}  // namespace orv::atmi
