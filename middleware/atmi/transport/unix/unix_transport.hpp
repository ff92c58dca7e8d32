// unix_transport.hpp - what the Unix-socket implementation of the transport
// shares between its endpoint and registry halves; nothing outside the
// transport includes it. The endpoint is built from socket_ops (mechanics),
// connection (buffers, framing, outgoing queue), peer_auth (who may talk to
// us) and limits (what a process may hold).
#pragma once

#include <orv/atmi/transport.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orv::atmi::unixsock {

// Path of the listening socket of endpoint `epid` ("" when the domain is
// unusable, tperrno set).
std::string socket_path(const std::string &epid);

// Create the listening endpoint `epid` (a stale socket file of the same name
// is replaced), registered into `loop` (its own loop when null). Null with
// tperrno set.
std::unique_ptr<Endpoint> open_listening(EndpointRole role, const std::string &epid, EventLoop *loop);

// What a connect to endpoint `epid` finds: its owner's listener (or another
// process's: *listener_pid, when given, says whose), a socket file nobody
// listens at any more (its owner died), no socket file, or something else
// (e.g. a full backlog: somebody is there).
enum class EndpointProbe
{
    listening,
    refused,
    missing,
    unknown
};
EndpointProbe probe_endpoint(const std::string &epid, long *listener_pid = nullptr);

// Does anything listen at endpoint `epid`? (A refused or missing socket is
// "no"; anything else, e.g. a full backlog, counts as "yes".)
bool endpoint_alive(const std::string &epid);

// Every endpoint open in this process, for clean-up at exit.
void for_each_endpoint(const std::function<void(Endpoint &)> &fn);

}  // namespace orv::atmi::unixsock
