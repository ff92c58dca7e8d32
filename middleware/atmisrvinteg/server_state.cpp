// server_state.cpp - the process's server state and the shutdown request.
#include "server_state.hpp"

#include <orvstd.h>

#include "shutdown_signals.hpp"

namespace orv::srv {

const char server_fds_group = 0;

ServerState &server_state()
{
    static ServerState *s = new ServerState();  // outlives static destructors
    return *s;
}

orv::atmi::Endpoint *server_endpoint()
{
    ServerState &s = server_state();
    if (s.phase.load() == Phase::none)
        return nullptr;
    return s.endpoint.get();
}

void request_shutdown(const char *why)
{
    ServerState &s = server_state();
    if (!s.shutdown_requested.exchange(true))
        ORV_LOGO(log_info, "server shutdown requested: %s", why);
    ShutdownSignals::wake();
}

}  // namespace orv::srv
