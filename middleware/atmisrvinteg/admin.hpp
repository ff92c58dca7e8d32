// admin.hpp - what a server answers to orvadmin: its status as key=value
// lines, and the graceful stop.
#pragma once

#include <string>

#include <orv/atmi/transport.hpp>

namespace orv::srv {

// The status text of this server: "pid=", "prog=", "epid=", "threads=",
// "phase=", "started_ms=", "requests=", "dropped=", "in_flight=" lines, then
// one "svc=" line per advertised service.
std::string status_text();

// Answers an FK_ADMIN_STATUS or FK_ADMIN_STOP frame (main thread).
void handle_admin(const orv::atmi::Frame &f);

}  // namespace orv::srv
