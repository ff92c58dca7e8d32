// advertise.cpp - tpadvertise_full and tpunadvertise: the service table of
// this server kept in step with the domain's registry.
#include <cstring>

#include <atmisrv.h>
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/transport.hpp>

#include "server_state.hpp"
#include "service_table.hpp"

using namespace orv::srv;

// Adds and removes services in two places that must agree: this server's own table and the
// domain's registry. tpadvertise_full checks the names and the function, then the phase, and only
// then enters the service in the table and after that in the registry. tpunadvertise removes it in
// the same order, table first. Both hold the server state's mutex from the phase check to the end,
// so their changes cannot interleave.
extern "C" int tpadvertise_full(char *svcname, void (*p_func)(TPSVCINFO *), char *fname)
{
    ServerState &s = server_state();
    if (!svcname || !*svcname)
    {
        orv_tpset_error(TPEINVAL, "tpadvertise: the service name is empty");
        return -1;
    }
    if (strlen(svcname) > XATMI_SERVICE_NAME_LENGTH)
    {
        orv_tpset_error(TPEINVAL, "tpadvertise: service name [%.64s...] is longer than %d characters", svcname,
                        XATMI_SERVICE_NAME_LENGTH);
        return -1;
    }
    if (!orv::atmi::check_service_name(svcname, "tpadvertise"))
        return -1;
    // A missing function name defaults to the service name, which has passed the length check
    // already.
    if (!fname || !*fname)
        fname = svcname;
    if (strlen(fname) > XATMI_SERVICE_NAME_LENGTH)
    {
        orv_tpset_error(TPEINVAL, "tpadvertise: function name [%.64s...] is longer than %d characters", fname,
                        XATMI_SERVICE_NAME_LENGTH);
        return -1;
    }
    if (!p_func)
    {
        orv_tpset_error(TPEINVAL, "tpadvertise: no service function given for [%s]", svcname);
        return -1;
    }

    std::lock_guard<std::mutex> lk(s.mutex);
    Phase ph = s.phase.load();
    // Services may be added before the server runs, in phase starting, but no longer once it is
    // stopping.
    if (ph != Phase::starting && ph != Phase::running)
    {
        orv_tpset_error(TPEPROTO, "tpadvertise: [%s]: %s", svcname,
                        ph == Phase::none ? "no server runs in this process" : "the server is shutting down");
        return -1;
    }
    ServiceEntry e{svcname, fname, p_func};
    // The table comes first because it can refuse a duplicate, or one service too many, before the
    // registry is touched.
    int err = service_table().add(e);
    if (err == TPEMATCH)
    {
        orv_tpset_error(TPEMATCH, "tpadvertise: service [%s] is already advertised", svcname);
        return -1;
    }
    if (err == TPELIMIT)
    {
        orv_tpset_error(TPELIMIT, "tpadvertise: [%s]: a server advertises at most %zu services", svcname, MAX_SERVICES);
        return -1;
    }
    if (orv::atmi::transport().advertise(*s.endpoint, svcname) != 0)
    {
        orv::atmi::KeepTpError keep;
        // The registry refused, so the entry just added is taken back; otherwise the table would
        // list a service that was not registered.
        service_table().remove(svcname);
        return -1;
    }
    ORV_LOGO(log_debug, "advertised [%s] as function [%s]", svcname, fname);
    return 0;
}

extern "C" int tpunadvertise(char *svcname)
{
    ServerState &s = server_state();
    if (!svcname || !*svcname)
    {
        orv_tpset_error(TPEINVAL, "tpunadvertise: the service name is empty");
        return -1;
    }
    std::lock_guard<std::mutex> lk(s.mutex);
    Phase ph = s.phase.load();
    // Unlike tpadvertise_full, this is allowed while stopping; only a process without a server is
    // refused.
    if (ph == Phase::none)
    {
        orv_tpset_error(TPEPROTO, "tpunadvertise: [%.64s]: no server runs in this process", svcname);
        return -1;
    }
    if (!service_table().remove(svcname))
    {
        orv_tpset_error(TPENOENT, "tpunadvertise: service [%.64s] is not advertised by this server", svcname);
        return -1;
    }
    // while stopping the registry entries are gone already
    if (ph != Phase::stopping && orv::atmi::transport().unadvertise(*s.endpoint, svcname) != 0)
        return -1;
    ORV_LOGO(log_debug, "unadvertised [%s]", svcname);
    return 0;
}
