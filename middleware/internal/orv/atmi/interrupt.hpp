// interrupt.hpp - a process's check for a user's interrupt (Ctrl-C, set with
// orv_set_interrupt_check in atmi.h), which every blocking wait polls: a wait
// sleeps at most INTERRUPT_POLL_MS between checks while a check is set, and
// a call whose check says so ends with TPGOTSIG.
#pragma once

namespace orv::atmi {

constexpr int INTERRUPT_POLL_MS = 50;

// timeout_ms (-1: none, 0: a poll) cut to the polling interval when a check is set
int interrupt_slice(int timeout_ms);

// True, with tperrno TPGOTSIG and `what` in its reason, when the check says
// that the waiting call must end.
bool interrupt_requested(const char *what);

// interrupt_requested after a wait of a blocking call: always when the wait
// came back empty (its slice ran out, or a signal cut it short), else at most
// once per INTERRUPT_POLL_MS on this thread. A wait that delivered frames has
// usually ended the call, and the check can be dear (in Python it takes the
// interpreter lock); frames that keep coming cannot hide an interrupt longer
// than the polling interval.
bool interrupt_after_wait(bool got_frames, const char *what);

}  // namespace orv::atmi
