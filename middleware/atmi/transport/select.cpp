// select.cpp - which transport the process uses: NATS when ORV_NATS_URL is
// set, else Unix sockets. Decided once, on first use. And what every
// transport does alike on top of its own operations.
#include "transport/backends.hpp"

#include <cstdlib>

namespace orv::atmi {

bool Transport::lookup(const char *svc, std::vector<std::string> &out)
{
    auto p = providers(svc);
    if (!p)
        return false;
    out = *p;
    return true;
}

Transport &transport()
{
    static Transport *t = [] {
        const char *url = getenv("ORV_NATS_URL");
        return url && *url ? natsnet::make_transport() : unixsock::make_transport();
    }();
    return *t;
}

}  // namespace orv::atmi
