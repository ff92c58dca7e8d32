// peer_entry.cpp - reading and writing the registry entries of peers.
#include "transport/peer_entry.hpp"

#include <orv/std/env_int.hpp>
#include <orv/std/kv_lines.hpp>

#include <climits>
#include <unistd.h>

namespace orv::atmi {

// Turns registry entry lines into a PeerInfo and back; services are appended one per svc line, so
// pi should start with an empty list.
void parse_peer_entry(const std::string &text, PeerInfo &pi)
{
    kv_each(text, [&](std::string_view k, std::string_view v) {
        long n = 0;
        if (k == "pid")
            pi.pid = parse_long(v, 1, LONG_MAX, n) ? n : 0;
        else if (k == "node")
            pi.node = parse_long(v, NODEID_MIN, NODEID_MAX, n) ? (int)n : 0;
        else if (k == "prog")
            pi.prog = v;
        else if (k == "svc")
            pi.services.emplace_back(v);
    });
}

std::string peer_entry_text(const std::string &prog, int node, const std::set<std::string> &services)
{
    std::string c;
    kv_put(c, "pid", getpid());
    kv_put(c, "prog", prog);
    // Without a node the services are left out too, so a provider's entry is just its pid and prog
    // lines.
    if (node > 0)
    {
        kv_put(c, "node", node);
        for (auto &s : services)
            kv_put(c, "svc", s);
    }
    return c;
}

}  // namespace orv::atmi
