// admin.cpp - the server's side of orvadmin: status and graceful stop.
#include "admin.hpp"

#include <orv/std/kv_lines.hpp>

#include <unistd.h>

#include "conv_service.hpp"
#include "server_state.hpp"
#include "service_table.hpp"

namespace orv::srv {

namespace {
// Answers administrative frames: handle_admin drops a request whose deadline has passed, builds a
// status text or asks for shutdown, and sends the reply to the peer of the connection. status_text
// gathers the server's fields, counters, services and conv entries as key and value lines.
// phase_name supplies the word for the phase, with "none" for a value not listed.
const char *phase_name(Phase p)
{
    switch (p)
    {
    case Phase::starting: return "starting";
    case Phase::running: return "running";
    case Phase::stopping: return "stopping";
    default: return "none";
    }
}
}  // namespace

std::string status_text()
{
    ServerState &s = server_state();
    std::string t;
    kv_put(t, "pid", getpid());
    kv_put(t, "prog", s.prog);
    kv_put(t, "epid", s.endpoint ? s.endpoint->id() : std::string());
    kv_put(t, "threads", s.threads);
    kv_put(t, "phase", phase_name(s.phase.load()));
    kv_put(t, "started_ms", s.started_ms);
    // The counters are loaded one after another, so under load they need not agree with each other
    // to the unit.
    kv_put(t, "requests", s.requests_served.load());
    kv_put(t, "dropped", s.requests_dropped.load());
    kv_put(t, "in_flight", s.in_flight.load());
    for (auto &e : service_table().snapshot())
        kv_put(t, "svc", e.svc);
    for (auto &c : conv_list())
        kv_put(t, "conv", c);
    return t;
}

void handle_admin(const orv::atmi::Frame &f)
{
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!ep)
        return;
    if (f.h.deadline_ms && orv::atmi::now_ms() > f.h.deadline_ms)
    {
        ORV_LOGO(log_warn, "admin request of kind %u from [%s] came too late; ignored", f.h.kind, f.peer.c_str());
        return;
    }
    orv::atmi::FrameHead h;
    // cd and seq are copied back so that the asker can match the reply to its request.
    h.cd = f.h.cd;
    h.seq = f.h.seq;
    std::string body;
    if (f.h.kind == orv::atmi::FK_ADMIN_STATUS)
    {
        h.kind = orv::atmi::FK_ADMIN_STATUS_REPLY;
        body = status_text();
    }
    else
    {
        // Every kind other than FK_ADMIN_STATUS ends here as a stop, so callers must pass in just
        // the two admin requests.
        h.kind = orv::atmi::FK_ADMIN_STOP_REPLY;
        request_shutdown("orvadmin stop");
    }
    // Answered to the endpoint that asked (proved by its hello), whatever
    // address the request names.
    const std::string &to = f.peer;
    if (to.empty())
    {
        ORV_LOGO(log_warn, "admin request of kind %u on a connection that did not name itself: not answered", f.h.kind);
        return;
    }
    std::string frame;
    // The reply gets five seconds; a failure is logged and not retried.
    if (!orv::atmi::frame_encode(h, body.data(), body.size(), frame) ||
        ep->send(to, frame, orv::atmi::now_ms() + 5000, 0) != 0)
        ORV_LOGO(log_warn, "admin reply to [%s] not delivered: %s", to.c_str(), tpstrerror(tperrno));
}

}  // namespace orv::srv
