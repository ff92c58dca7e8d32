// caller_route.hpp - where a server's answers to a request go: to the
// endpoint that the request's connection proved in its hello; for a request
// that another server passed on (its reply address names someone else), to
// that caller only once it has confirmed the call over its own connection.
// So a forged request cannot aim an answer at a bystander.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <orv/atmi/transport.hpp>

namespace orv::srv {

// Send `frame`, an answer (reply or forward notice) to request `req` that
// arrived from `peer`, blocking until until_ms at most. An answer to a caller
// that has not confirmed yet is held (until until_ms) and sent when it does.
// `tail`, when given, is the end of the frame, sent from where it is (an
// answer that is held keeps a copy); `keep`, when given, holds what it
// points into, and the endpoint may keep it until the tail is written.
void send_to_caller(orv::atmi::Endpoint &ep, const orv::atmi::FrameHead &req, const std::string &peer,
                    const std::string &frame, int64_t until_ms, std::string_view tail = {},
                    const std::shared_ptr<const void> &keep = nullptr);

// A watch frame: its sender waits for call (cd, seq); answers held for it
// go out now, later ones at once.
void caller_confirmed(orv::atmi::Endpoint &ep, const orv::atmi::Frame &watch);

}  // namespace orv::srv
