// peer_auth.cpp - the peer checks of the Unix backend (see peer_auth.hpp).
#include "transport/unix/peer_auth.hpp"

#include "transport/unix/socket_ops.hpp"

#include <orvstd.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orv::atmi::unixsock {

namespace {

// Does endpoint id `epid` ("s<pid>" or "c<pid>-<n>") belong to process `pid`?
// The digits must be exactly the pid's decimal form: no other spelling of it.
bool epid_of_pid(const std::string &epid, pid_t pid)
{
    if (pid <= 0 || epid.size() < 2)
        return false;
    const std::string p = std::to_string((long)pid);
    if (epid[0] == 's')
        return epid.compare(1, std::string::npos, p) == 0;
    if (epid[0] != 'c' || epid.compare(1, p.size(), p) != 0)
        return false;
    size_t dash = 1 + p.size();
    if (dash + 1 >= epid.size() || epid[dash] != '-')
        return false;
    for (size_t i = dash + 1; i < epid.size(); i++)
        if (epid[i] < '0' || epid[i] > '9')
            return false;
    return true;
}

}  // namespace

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
    if (claimed.empty())
        return "without an endpoint id";
    if (!current.empty())
        return "on a connection already named";
    if (!epid_of_pid(claimed, peer_pid))
        return "that is not its own";
    return nullptr;
}

}  // namespace orv::atmi::unixsock
