// shutdown_signals.hpp - SIGTERM and SIGINT turned into a readable descriptor
// for the server's poller, for as long as a server runs; the handlers that
// were installed before (the interpreter's, for instance) come back after.
#pragma once

#include <csignal>

namespace orv::srv {

class ShutdownSignals
{
public:
    ShutdownSignals() = default;
    ShutdownSignals(const ShutdownSignals &) = delete;
    ShutdownSignals &operator=(const ShutdownSignals &) = delete;
    ~ShutdownSignals() { uninstall(); }

    // installs the handlers; false with errno set on failure
    bool install();
    void uninstall();
    // becomes readable when a shutdown signal arrived (or wake() was called)
    int fd() const;
    // the number of the last signal received, 0 for none; clears the descriptor
    int take();
    // makes fd() readable from any thread (used for other shutdown requests)
    static void wake();

private:
    bool installed_ = false;
    struct sigaction old_term_
    {};
    struct sigaction old_int_
    {};
};

// blocks the shutdown signals in the calling thread (dispatch threads), so
// that they are delivered to the main thread
void block_shutdown_signals();

}  // namespace orv::srv
