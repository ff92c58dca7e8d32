// peer_auth.hpp - who may talk to an endpoint: the peer's user (socket
// credentials) and the hello that names the peer's endpoint.
//
// - Every connection, accepted or opened, must have a peer of our own user;
//   otherwise it is closed (logged with both uids).
// - A hello decides where replies to the named endpoint go, so it is taken
//   only as the first naming of a connection that the sender opened, and only
//   when the named endpoint id is the sending process's own ("s<pid>" or
//   "c<pid>-<n>" with its pid, as the credentials tell).
#pragma once

#include <string>
#include <sys/types.h>

namespace orv::atmi::unixsock {

// Does endpoint id `epid` belong to process `pid` (its exact decimal form)?
// A socket file proves nothing: a peer is named only when this holds.
bool peer_owns(const std::string &epid, pid_t pid);

// The peer of `fd` runs as our user; `pid` receives its pid. false (logged,
// `what` and `who` name the connection) otherwise.
bool peer_is_our_user(int fd, const char *what, const std::string &who, pid_t &pid);

// Why a hello claiming endpoint `claimed` on a connection from process
// `peer_pid`, already named `current` ("" if not), is refused; null when it
// is taken.
const char *hello_refusal(const std::string &claimed, const std::string &current, pid_t peer_pid);

}  // namespace orv::atmi::unixsock
