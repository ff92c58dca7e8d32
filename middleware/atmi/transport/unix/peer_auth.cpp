// peer_auth.cpp - the peer checks of the Unix backend (see peer_auth.hpp).
#include "transport/unix/peer_auth.hpp"

#include "transport/unix/socket_ops.hpp"

#include <orv/atmi/transport.hpp>

#include <orvstd.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orv::atmi::unixsock {

// Decides whom a connection may speak for. The peer's uid must equal our effective uid; the pid
// learned with it is what a hello's claimed endpoint id is later measured against. A pid of 0 or
// less owns no id, so an unset pid matches nothing.
bool peer_owns(const std::string &epid, pid_t pid) { return pid > 0 && epid_pid(epid) == (long)pid; }

bool peer_is_our_user(int fd, const char *what, const std::string &who, pid_t &pid)
{
    uid_t uid = 0;
    if (!peer_credentials(fd, uid, pid))
    {
        ORV_LOG(G_orv_debug, log_error, "%s [%s]: cannot read peer credentials: %s", what, who.c_str(),
                strerror(errno));
        return false;
    }
    if (uid != geteuid())
    {
        ORV_LOG(G_orv_debug, log_error,
                "%s [%s]: peer process %ld runs as uid %ld, not as this user (uid %ld); connection refused", what,
                who.c_str(), (long)pid, (long)uid, (long)geteuid());
        return false;
    }
    return true;
}

const char *hello_refusal(const std::string &claimed, const std::string &current, pid_t peer_pid)
{
    // A connection that has a name keeps it: the second test refuses a new hello even when the
    // claimed id belongs to the same process.
    if (claimed.empty())
        return "without an endpoint id";
    if (!current.empty())
        return "on a connection already named";
    if (!peer_owns(claimed, peer_pid))
        return "that is not its own";
    return nullptr;
}

}  // namespace orv::atmi::unixsock
