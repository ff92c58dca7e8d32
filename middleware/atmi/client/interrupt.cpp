// interrupt.cpp - the process's interrupt check polled by blocking waits (see
// orv/atmi/interrupt.hpp).
#include <atmi.h>
#include <orv/atmi/interrupt.hpp>

#include <atomic>

namespace {

std::atomic<orv_interrupt_check_t> M_check{nullptr};

}  // namespace

extern "C" void orv_set_interrupt_check(orv_interrupt_check_t check) { M_check.store(check); }

namespace orv::atmi {

int interrupt_slice(int timeout_ms)
{
    if (timeout_ms == 0 || M_check.load(std::memory_order_relaxed) == nullptr)
        return timeout_ms;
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

}  // namespace orv::atmi
