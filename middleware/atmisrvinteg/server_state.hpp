// server_state.hpp - the state of the one server that runs in a process:
// its event loop, endpoint, life-cycle phase and the figures orvadmin shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <orv/atmi/event_loop.hpp>
#include <orv/atmi/transport.hpp>

namespace orv::srv {

enum class Phase
{
    none,      // no server runs in this process
    starting,  // endpoint open, init hooks running
    running,   // taking requests
    stopping,  // shutdown requested: services withdrawn, in-flight finishing
};

struct ServerState
{
    std::mutex mutex;  // guards phase changes and endpoint replacement
    std::atomic<Phase> phase{Phase::none};
    // The main loop, run by the main thread only: the shutdown signals and
    // the user's descriptors (tpext_addpollerfd), both in group
    // &server_fds_group. Declared before the endpoint, so it outlives it.
    orv::atmi::EventLoop loop;
    // The endpoint's descriptors: run by whichever thread holds the lead
    // (request_lead.hpp); while the main thread does, the main loop is nested
    // in it, so that a request costs one wait.
    orv::atmi::EventLoop ep_loop;
    std::unique_ptr<orv::atmi::Endpoint> endpoint;
    std::string prog;
    int threads = 1;
    int64_t started_ms = 0;  // wall clock, for people
    std::atomic<uint64_t> requests_served{0};
    std::atomic<uint64_t> requests_dropped{0};
    std::atomic<int> in_flight{0};
    // set by a signal handler path, tpexit, TPEXIT or orvadmin stop
    std::atomic<bool> shutdown_requested{false};
    std::atomic<int> shutdown_signal{0};
    std::atomic<const char *> shutdown_why{nullptr};  // the first request's reason, for the user log
};

ServerState &server_state();

// The loop registration group of the server's own descriptors (signals,
// the user's): muted while a stopping server waits for its endpoint alone.
extern const char server_fds_group;

// The endpoint of the running server, or null outside a server. Valid while
// the phase is not none; the server closes it only after its dispatch
// threads have ended.
orv::atmi::Endpoint *server_endpoint();

// Asks the main loop to shut down gracefully (any thread).
void request_shutdown(const char *why);

}  // namespace orv::srv
