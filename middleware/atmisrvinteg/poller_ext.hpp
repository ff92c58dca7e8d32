// poller_ext.hpp - what servers hook into their main loop (the tpext_*
// calls): descriptors of their own, a periodic and a before-poll callback.
#pragma once

#include <cstdint>

namespace orv::srv {

// Runs the before-poll callback, if any (main loop, before each wait).
void run_b4poll_callback();
// Runs the periodic callback when it is due; returns the ms until it is due
// next, or -1 when there is none.
int run_period_callback_if_due(int64_t now_ms);
// Removes every user descriptor from the main loop (at server end).
void forget_user_fds();

}  // namespace orv::srv
