// nats_transport.hpp - what the NATS implementation of the transport shares
// between its endpoint and registry halves; nothing outside the transport
// includes it. Endpoint ids name their node ("n<node>-s<pid>",
// "n<node>-c<pid>-<n>"), so they are unique in a domain over many hosts.
#pragma once

#include <orv/atmi/transport.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orv::atmi::natsnet {

// Subscribe endpoint `epid` to its subject, registered into `loop` (its own
// loop when null). Null with tperrno set.
std::unique_ptr<Endpoint> open_nats_endpoint(EndpointRole role, const std::string &epid, EventLoop *loop);

// Every endpoint open in this process.
void for_each_nats_endpoint(const std::function<void(Endpoint &)> &fn);

// The periodic work of every open endpoint (the transport's ticker thread):
// publish its heartbeat, and report peers that went silent or left.
void endpoints_tick(bool heartbeat);

// The connection broke: what was in flight to or from any peer may be lost,
// so every endpoint reports each of its peers closed (their calls fail at
// once rather than at their time-out).
void endpoints_disconnected();

}  // namespace orv::atmi::natsnet
