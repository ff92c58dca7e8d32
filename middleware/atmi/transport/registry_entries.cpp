// registry_entries.cpp - the plain registry directories of other subsystems
// (e.g. event subscriptions), kept by whichever transport the process uses,
// and the liveness test of an entry's owner.
#include <orv/atmi/transport.hpp>

#include <cerrno>
#include <signal.h>

namespace orv::atmi {

bool registry_put(const std::string &dir, const std::string &name, const std::string &content)
{
    return transport().put_entry(dir, name, content);
}

bool registry_remove(const std::string &dir, const std::string &name) { return transport().remove_entry(dir, name); }

std::vector<std::pair<std::string, std::string>> registry_read_all(const std::string &dir)
{
    return transport().read_entries(dir);
}

int64_t registry_stamp(const std::string &dir) { return transport().entries_stamp(dir); }

bool process_gone(long pid) { return pid <= 0 || (kill((pid_t)pid, 0) != 0 && errno == ESRCH); }

bool endpoint_owner_gone(const std::string &epid, long pid)
{
    int node = epid_node(epid);
    if (node && node != node_id())
        return false;
    return process_gone(pid);
}

}  // namespace orv::atmi
