// server_main.cpp - _tmstartserver: the whole life of a server process, from
// opening its endpoint and the init hooks, through the main loop over the
// endpoint, the user's descriptors and callbacks, to the graceful shutdown.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <vector>

#include <atmisrv.h>
#include <orv/std/env_int.hpp>
#include <orv/std/progname.hpp>
#include <orv/atmi/events.hpp>
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/transport.hpp>

#include "admin.hpp"
#include "caller_route.hpp"
#include "conv_service.hpp"
#include "deferred.hpp"
#include "dispatch.hpp"
#include "dispatch_pool.hpp"
#include "poller_ext.hpp"
#include "server_state.hpp"
#include "service_table.hpp"
#include "shutdown_signals.hpp"

using namespace orv::srv;
namespace atmi = orv::atmi;

namespace {

constexpr int MAX_THREADS = 256;
// How long a stopping server still takes requests after withdrawing its
// services: longer than callers trust their cached provider lists.
constexpr int64_t DRAIN_MS = 2 * atmi::PROVIDER_CACHE_MS;

// ORV_THREADS: the number of dispatch threads, 1..256 (default 1).
bool dispatch_threads(int &out)
{
    out = 1;
    long n = 1;
    std::string why;
    if (!orv::env_long("ORV_THREADS", 1, MAX_THREADS, 1, n, why))
    {
        orv_tpset_error(TPEINVAL, "%s (the number of dispatch threads)", why.c_str());
        return false;
    }
    if (n > 1 && !_tmbuilt_with_thread_option)
    {
        ORV_LOGO(log_warn,
                 "ORV_THREADS=%ld ignored: this server is not built for several "
                 "dispatch threads",
                 n);
        n = 1;
    }
    out = static_cast<int>(n);
    return true;
}

// Collects what one wait of the endpoint brings; served after the wait.
// Conversation frames go to their conversations at once: the service that
// waits for them may be the next frame served.
struct Collector : atmi::FrameSink
{
    explicit Collector(bool pooled) : pumped(!pooled) {}
    bool pumped;
    std::vector<atmi::Frame> frames;
    void on_frame(atmi::Frame &&f) override
    {
        if (!conv_take_frame(f, pumped))
            frames.push_back(std::move(f));
    }
    void on_peer_closed(const std::string &peer) override { conv_peer_closed(peer); }
};

class MainLoop
{
public:
    MainLoop(int argc, char **argv, tmsvrargs_t *args) : argc_(argc), argv_(argv), args_(args) {}
    int run();

private:
    bool open();
    bool start_services();
    int wait_and_serve(int timeout_ms);
    void serve(atmi::Frame &f);
    void serve_backlog();
    void withdraw_services();
    void drain();
    void close();

    int argc_;
    char **argv_;
    tmsvrargs_t *args_;
    ShutdownSignals signals_;
    atmi::EventLoop::Id signals_reg_ = 0;
    DispatchPool pool_;
    bool pooled_ = false;
};

bool MainLoop::open()
{
    ServerState &s = server_state();
    if (!dispatch_threads(s.threads))
        return false;
    s.prog = orv::progname();
    s.requests_served = 0;
    s.requests_dropped = 0;
    s.shutdown_requested = false;
    if (!signals_.install())
    {
        orv_tpset_error(TPEOS, "server start: cannot install the signal handlers: %s", strerror(errno));
        return false;
    }
    if (!s.loop.open())
    {
        orv_tpset_error(TPEOS, "server start: cannot create the event loop: %s", strerror(errno));
        return false;
    }
    std::unique_ptr<atmi::Endpoint> ep =
        atmi::transport().open_endpoint(atmi::EndpointRole::server, s.prog.c_str(), &s.loop);
    if (!ep)
        return false;
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.endpoint = std::move(ep);
    }
    atmi::set_server_notify_endpoint(s.endpoint.get());
    atmi::set_server_main_thread(true);
    signals_reg_ = s.loop.add(
        signals_.fd(), EPOLLIN,
        [this](int, uint32_t) {
            int sig = signals_.take();
            if (sig)
                request_shutdown(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal");
        },
        &server_fds_group);
    if (!signals_reg_)
    {
        orv_tpset_error(TPEOS, "server start: cannot watch the shutdown signals: %s", strerror(errno));
        return false;
    }
    return true;
}

// The table's services, the init hook, the dispatch threads.
bool MainLoop::start_services()
{
    for (tmdsptchtbl_t *e = args_->svctab; e && (e->svcnm || e->funcnm || e->p_func); e++)
        if (e->svcnm && *e->svcnm && tpadvertise_full(e->svcnm, e->p_func, e->funcnm) != 0)
            return false;
    if (args_->p_tpsvrinit)
    {
        int rc = args_->p_tpsvrinit(argc_, argv_);
        if (rc != 0)
        {
            orv_tpset_error(TPESYSTEM, "server start: tpsvrinit failed (%d): the server stops", rc);
            return false;
        }
    }
    ServerState &s = server_state();
    if (s.threads > 1)
    {
        if (!pool_.start(s.threads, args_->p_tpsvrthrinit, args_->p_tpsvrthrdone, argc_, argv_))
        {
            orv_tpset_error(TPESYSTEM, "server start: tpsvrthrinit failed in a dispatch thread");
            if (args_->p_tpsvrdone)
                args_->p_tpsvrdone();
            return false;
        }
        pooled_ = true;
    }
    return true;
}

// One round of the loop (endpoint, signals, user descriptors), then the
// requests it brought; -1 when the wait failed.
int MainLoop::wait_and_serve(int timeout_ms)
{
    Collector c(pooled_);
    int rc = server_state().endpoint->wait(timeout_ms, c);
    for (auto &f : c.frames)
        serve(f);
    serve_backlog();
    return rc;
}

// What conversing services read from the endpoint while they waited.
void MainLoop::serve_backlog()
{
    atmi::Frame f;
    while (conv_backlog_take(f))
        serve(f);
}

void MainLoop::serve(atmi::Frame &f)
{
    switch (f.h.kind)
    {
    case atmi::FK_CALL:
    case atmi::FK_CONV_CONNECT:
        if (request_expired(f))
            return;
        if (pooled_)
            pool_.submit(std::move(f));
        else
            dispatch_request(f);
        return;
    case atmi::FK_ADMIN_STATUS:
    case atmi::FK_ADMIN_STOP: handle_admin(f); return;
    case atmi::FK_WATCH: caller_confirmed(*server_state().endpoint, f); return;
    case atmi::FK_REPLY:
    case atmi::FK_FORWARDED: deferred_relay(f); return;  // answered by another server

    default:
        ORV_LOGO(log_warn, "server endpoint: frame of kind %u from [%s] is not served here; dropped", f.h.kind,
                 f.peer.c_str());
    }
}

// Takes the services out of the registry, so that no caller picks this
// server any more; the table stays for requests already on their way.
void MainLoop::withdraw_services()
{
    ServerState &s = server_state();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.phase = Phase::stopping;
    atmi::subscription_remove_all(s.endpoint->id());  // no more events to us
    for (auto &e : service_table().snapshot())
        if (atmi::transport().unadvertise(*s.endpoint, e.svc.c_str()) != 0)
            ORV_LOGO(log_warn, "cannot withdraw [%s]: %s", e.svc.c_str(), tpstrerror(tperrno));
}

// Serves requests that were sent before the services were withdrawn: for
// as long as callers may still pick this server from what they cached, then
// whatever reached the endpoint before it stopped taking requests. A caller
// whose request did not get in is refused at the send and tries another
// provider, so no request is lost and none is run twice.
void MainLoop::drain()
{
    ServerState &s = server_state();
    int64_t until = atmi::now_ms() + DRAIN_MS;
    for (int64_t left; (left = until - atmi::now_ms()) > 0;)
        if (wait_and_serve(static_cast<int>(left)) < 0)
            break;
    s.endpoint->stop_taking();
    while (wait_and_serve(0) > 0)
        ;
}

void MainLoop::close()
{
    ServerState &s = server_state();
    forget_user_fds();
    s.loop.remove(signals_reg_);
    signals_reg_ = 0;
    atmi::set_server_notify_endpoint(nullptr);
    std::unique_ptr<atmi::Endpoint> ep;
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        if (s.endpoint)
        {
            atmi::subscription_remove_all(s.endpoint->id());
            atmi::transport().withdraw(*s.endpoint);
        }
        ep = std::move(s.endpoint);
        service_table().clear();
        s.phase = Phase::none;
    }
    if (ep)
        ep->close();
    ep.reset();
    s.loop.close();
    atmi::set_server_main_thread(false);
    signals_.uninstall();
    s.shutdown_requested = false;
}

int MainLoop::run()
{
    ServerState &s = server_state();
    if (!open() || !start_services())
    {
        {
            atmi::KeepTpError keep;
            if (pooled_)
                pool_.stop();
            close();
        }
        if (tperrno == 0)
            orv_tpset_error(TPESYSTEM, "the server could not start");
        return -1;
    }
    s.started_ms = atmi::wall_ms();
    s.phase = Phase::running;
    ORV_LOGO(log_info, "server [%s] running, %zu services, %d dispatch thread(s)", s.prog.c_str(),
             service_table().size(), s.threads);

    while (!s.shutdown_requested.load())
    {
        run_b4poll_callback();
        if (s.shutdown_requested.load())
            break;
        int timeout = run_period_callback_if_due(atmi::now_ms());
        if (wait_and_serve(timeout) < 0)
        {
            ORV_LOGO(log_error, "server main loop: %s", tpstrerror(tperrno));
            break;
        }
    }

    ORV_LOGO(log_info, "server [%s] stopping: %d request(s) in flight", s.prog.c_str(), s.in_flight.load());
    withdraw_services();
    s.loop.mute(&server_fds_group);  // the drain waits on the endpoint alone
    drain();
    if (pooled_)
        pool_.stop();
    if (args_->p_tpsvrdone)
        args_->p_tpsvrdone();
    close();
    ORV_LOGO(log_info, "server stopped after %llu request(s)",
             static_cast<unsigned long long>(s.requests_served.load()));
    return 0;
}

}  // namespace

extern "C" int _tmstartserver(int argc, char **argv, tmsvrargs_t *args)
{
    if (!args || !args->svctab)
    {
        orv_tpset_error(TPEINVAL, "_tmstartserver: no start arguments or no dispatch table");
        return -1;
    }
    ServerState &s = server_state();
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        if (s.phase.load() != Phase::none)
        {
            orv_tpset_error(TPEPROTO, "_tmstartserver: a server runs in this process already");
            return -1;
        }
        s.phase = Phase::starting;
    }
    orv::atmi::tperror_state().set(0);
    MainLoop loop(argc, argv, args);
    return loop.run();
}
