// select.cpp - which transport the process uses: NATS when ORV_NATS_URL is
// set, else Unix sockets. Decided once, on first use.
#include "transport/backends.hpp"

#include <cstdlib>

namespace orv::atmi {

Transport &transport()
{
    static Transport *t = [] {
        const char *url = getenv("ORV_NATS_URL");
        return url && *url ? natsnet::make_transport() : unixsock::make_transport();
    }();
    return *t;
}

}  // namespace orv::atmi
