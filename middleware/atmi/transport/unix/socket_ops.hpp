// socket_ops.hpp - the operating-system mechanics of the Unix backend:
// socket addresses, listening, connecting with retry, accepting, peer
// credentials. No protocol and no policy here.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace orv::atmi::unixsock {

// A listening, non-blocking socket bound at `path` (a stale socket file there
// is replaced). The descriptor, or -1 with errno set.
int listen_at(const std::string &path);

// Connect a non-blocking socket to `path`. A full listen backlog (the peer
// does not accept) is retried until give_up_ms (now_ms() clock) unless
// `once`. The descriptor, or -1 with errno set (EAGAIN: still full;
// ECONNREFUSED/ENOENT: nobody listens).
int connect_to(const std::string &path, int64_t give_up_ms, bool once);

// Accept one connection, non-blocking. The descriptor, or -1 with errno set
// (EAGAIN when none waits; EMFILE/ENFILE when out of descriptors).
int accept_one(int lfd);

// Let the socket hold at least `bytes` unsent (as far as the system allows;
// a failure only costs speed).
void raise_send_buffer(int fd, int bytes);

// The credentials of the process at the other end; false with errno set.
bool peer_credentials(int fd, uid_t &uid, pid_t &pid);

}  // namespace orv::atmi::unixsock
