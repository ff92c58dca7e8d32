// subscribe.cpp - tpsubscribe and tpunsubscribe: a server's event
// subscriptions, entered in the domain's registry under its endpoint and
// removed with it when the server stops.
#include <atmisrv.h>
#include <orv/atmi/events.hpp>

#include "server_state.hpp"

using namespace orv::srv;

namespace {

constexpr long SUBSCRIBE_FLAGS = TPNOTRAN | TPSIGRSTRT | TPNOTIME;

// The endpoint of a server that may still subscribe, or null with TPEPROTO.
orv::atmi::Endpoint *subscribing_server(const char *what)
{
    ServerState &s = server_state();
    Phase ph = s.phase.load();
    if (ph != Phase::starting && ph != Phase::running)
    {
        orv_tpset_error(TPEPROTO, "%s: %s", what,
                        ph == Phase::none ? "only a server subscribes to events" : "the server is shutting down");
        return nullptr;
    }
    return server_endpoint();
}

}  // namespace

extern "C" long tpsubscribe(char *eventexpr, char *filter, TPEVCTL *ctl, long flags)
{
    if (flags & ~SUBSCRIBE_FLAGS)
    {
        orv_tpset_error(TPEINVAL, "tpsubscribe: flags 0x%lx are not valid here", flags & ~SUBSCRIBE_FLAGS);
        return -1;
    }
    if (!ctl)
    {
        orv_tpset_error(TPEINVAL, "tpsubscribe: a TPEVCTL naming the service (TPEVSERVICE) is required");
        return -1;
    }
    std::lock_guard<std::mutex> lk(server_state().mutex);
    orv::atmi::Endpoint *ep = subscribing_server("tpsubscribe");
    if (!ep)
        return -1;
    long id = orv::atmi::subscription_add(ep->id(), eventexpr, filter, *ctl);
    if (id > 0)
        tperrno = 0;
    return id;
}

extern "C" int tpunsubscribe(long subscription, long flags)
{
    if (flags & ~(TPSIGRSTRT | TPNOTIME))
    {
        orv_tpset_error(TPEINVAL, "tpunsubscribe: flags 0x%lx are not valid here", flags & ~(TPSIGRSTRT | TPNOTIME));
        return -1;
    }
    std::lock_guard<std::mutex> lk(server_state().mutex);
    orv::atmi::Endpoint *ep = subscribing_server("tpunsubscribe");
    if (!ep)
        return -1;
    if (orv::atmi::subscription_remove(ep->id(), subscription) != 0)
        return -1;
    tperrno = 0;
    return 0;
}
