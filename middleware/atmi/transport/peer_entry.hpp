// peer_entry.hpp - the text of a registry entry of a server, client or
// provider ("pid=", "prog=", "node=", "svc=" lines), shared by every backend.
#pragma once

#include <orv/atmi/transport.hpp>

#include <set>
#include <string>

namespace orv::atmi {

// Fill pi from an entry's lines; a pid or node that is not a number stays 0,
// so the entry reads as one of a process that is gone.
void parse_peer_entry(const std::string &text, PeerInfo &pi);

// The entry of this process: pid, program name and, when node > 0, node and
// the services.
std::string peer_entry_text(const std::string &prog, int node = 0, const std::set<std::string> &services = {});

}  // namespace orv::atmi
