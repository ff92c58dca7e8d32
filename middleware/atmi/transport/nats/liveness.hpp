// liveness.hpp - which peers are alive, from their heartbeats: every open
// endpoint publishes one every HEARTBEAT_MS on its heartbeat subject, and a
// process listens to the heartbeats of the peers it talks with. A peer whose
// heartbeat stopped for PEER_DEAD_MS is gone (its process or host vanished,
// or the connection to it broke); one that said "bye" or "gone" left. A
// peer the NATS server finds nobody listening at is absent at once.
#pragma once

#include <cstdint>
#include <string>

namespace orv::atmi::natsnet {

constexpr int64_t HEARTBEAT_MS = 250;
constexpr int64_t PEER_DEAD_MS = 1200;

enum class PeerState
{
    alive,
    silent,  // no heartbeat for PEER_DEAD_MS
    absent,  // the NATS server found nobody listening at it
    left,    // a server that closed after answering everything
    closed,  // an endpoint that closed otherwise
};

// Listen to `epid`'s heartbeats (once per peer; counted, see unwatch). A
// peer watched anew counts as heard from now.
void watch_peer(const std::string &epid);
void unwatch_peer(const std::string &epid);

PeerState peer_state(const std::string &epid);

// Nobody listens at `epid` (the NATS server said so): absent, until its
// heartbeat says otherwise.
void peer_absent(const std::string &epid);

// Perhaps nobody listens at `epid` (the server said so of one of several
// peers, without saying which): absent unless a heartbeat of it comes
// within SUSPECT_MS, a few heartbeats, well before it would count as silent.
constexpr int64_t SUSPECT_MS = 800;
void peer_suspect(const std::string &epid);

// Ask the NATS server whether anyone listens at `epid`: an empty message
// that a live endpoint drops unseen (is_probe), and whose "no responders"
// notice, when nobody listens, comes back to this process naming `epid`,
// which is absent then.
void probe_peer(const std::string &epid);
// Is a message with this reply subject and length a probe?
bool is_probe(const char *reply, size_t len);

// Gone for sure: closed or left, or silent or absent while this process's
// connection was up all along (its own disconnection makes every peer
// silent, and right after a NATS server restart a peer may not be listening
// again yet). A send to it is refused as to a stale endpoint.
bool peer_known_gone(const std::string &epid);

// After a reconnection every watched peer counts as heard from now.
void peers_heard_now();

}  // namespace orv::atmi::natsnet
