// server_main.cpp - _tmstartserver: the whole life of a server process, from
// opening its endpoint and the init hooks, through the main loop over the
// endpoint, the user's descriptors and callbacks, to the graceful shutdown.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

#include <atmisrv.h>
#include <orv/std/env_int.hpp>
#include <orv/std/progname.hpp>
#include <orv/atmi/events.hpp>
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/transport.hpp>

#include "dispatch.hpp"
#include "dispatch_pool.hpp"
#include "request_lead.hpp"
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

// The user log's record of a server that serves: pid, program, services.
void log_started(const ServerState &s)
{
    std::string svcs;
    for (auto &e : service_table().snapshot())
        svcs += (svcs.empty() ? "" : ",") + e.svc;
    userlog("server [%s] started: pid %ld, services [%s]", s.prog.c_str(), static_cast<long>(getpid()), svcs.c_str());
}

class MainLoop
{
public:
    MainLoop(int argc, char **argv, tmsvrargs_t *args) : argc_(argc), argv_(argv), args_(args) {}
    int run();

private:
    bool open();
    bool start_services();
    int round(atmi::FrameSink &sink, int timeout_ms, bool callbacks);
    RequestLead::Next serve_next(int timeout_ms, bool callbacks);
    bool main_round();
    void withdraw_services();
    void drain();
    void close();

    int argc_;
    char **argv_;
    tmsvrargs_t *args_;
    ShutdownSignals signals_;
    void main_loop_ready();

    atmi::EventLoop::Id signals_reg_ = 0;
    atmi::EventLoop::Id nest_reg_ = 0;   // the main loop in the endpoint's loop
    std::atomic<bool> in_round_{false};  // the main thread waits on the endpoint
    std::atomic<bool> nest_off_{false};  // another lead holder saw the main loop ready
    bool main_due_ = false;              // the main loop has something for this round
    DispatchPool pool_;
    bool pooled_ = false;  // dispatch threads serve; else the main thread does
    bool lead_open_ = false;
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
    if (!s.loop.open() || !s.ep_loop.open())
    {
        orv_tpset_error(TPEOS, "server start: cannot create the event loop: %s", strerror(errno));
        return false;
    }
    std::unique_ptr<atmi::Endpoint> ep =
        atmi::transport().open_endpoint(atmi::EndpointRole::server, s.prog.c_str(), &s.ep_loop);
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
    if (!request_lead().open(*s.endpoint, s.ep_loop))
    {
        orv_tpset_error(TPEOS, "server start: cannot start the standby reader: %s", strerror(errno));
        return false;
    }
    lead_open_ = true;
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
            userlog("server [%s] (pid %ld) stopped: tpsvrinit failed (%d)", server_state().prog.c_str(),
                    static_cast<long>(getpid()), rc);
            orv_tpset_error(TPESYSTEM, "server start: tpsvrinit failed (%d): the server stops", rc);
            return false;
        }
    }
    ServerState &s = server_state();
    if (s.threads > 1)
    {
        pooled_ = true;
        request_lead().take_turns(args_->flags & ORV_SVRARGS_ONE_LOCK, s.threads);
        if (!pool_.start(s.threads, args_->p_tpsvrthrinit, args_->p_tpsvrthrdone, argc_, argv_))
        {
            orv_tpset_error(TPESYSTEM, "server start: tpsvrthrinit failed in a dispatch thread");
            pool_.join();
            if (args_->p_tpsvrdone)
                args_->p_tpsvrdone();
            return false;
        }
        return true;
    }
    // The main thread serves: while it holds the lead, it waits on the
    // endpoint's loop, into which the main loop is nested, so that a request
    // costs one wait and the user's descriptors and the signals are still
    // served on the way.
    nest_reg_ = s.ep_loop.add(s.loop.poll_fd(), EPOLLIN, [this](int, uint32_t) { main_loop_ready(); });
    if (!nest_reg_)
    {
        orv_tpset_error(TPEOS, "server start: cannot watch the main loop: %s", strerror(errno));
        if (args_->p_tpsvrdone)
            args_->p_tpsvrdone();
        return false;
    }
    return true;
}

// One round of the main loop (signals, user descriptors and, when the main
// thread serves, the endpoint into `sink`); callbacks: the before-poll and
// periodic callbacks run too. -1 when the wait failed.
int MainLoop::round(atmi::FrameSink &sink, int timeout_ms, bool callbacks)
{
    ServerState &s = server_state();
    if (callbacks)
    {
        run_b4poll_callback();
        if (s.shutdown_requested.load())
            return 0;
        int due = run_period_callback_if_due(atmi::now_ms());
        if (due >= 0 && (timeout_ms < 0 || due < timeout_ms))
            timeout_ms = due;
    }
    if (!pooled_)
    {
        if (nest_off_.exchange(false))
            s.ep_loop.modify(nest_reg_, EPOLLIN);
        main_due_ = false;
        in_round_ = true;
        int rc = s.endpoint->wait(timeout_ms, sink);
        in_round_ = false;
        if (rc < 0 || !main_due_)
            return rc;
        // the user's callbacks run outside the endpoint's wait, as they would
        // between two waits
    }
    if (s.loop.run_once(pooled_ ? timeout_ms : 0) < 0)
    {
        orv_tpset_error(TPEOS, "server main loop: waiting failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

// The main loop's descriptors are ready. Only the main thread serves them: a
// standby reader that leads meanwhile takes them out of its wait until the
// main thread leads again, which it is waiting for anyway.
void MainLoop::main_loop_ready()
{
    if (in_round_.load(std::memory_order_relaxed))
    {
        main_due_ = true;
        return;
    }
    server_state().ep_loop.modify(nest_reg_, 0);
    nest_off_ = true;
}

// The main thread as the server's only dispatch thread: serves the next
// request, leading the endpoint through one round of its loop when nothing
// waits.
RequestLead::Next MainLoop::serve_next(int timeout_ms, bool callbacks)
{
    atmi::Frame f;
    // captures that fit std::function's own room: no allocation per request
    auto r = request_lead().next(
        f, [this, timeout_ms, callbacks](atmi::FrameSink &sink) { return round(sink, timeout_ms, callbacks); });
    if (r == RequestLead::Next::request)
        dispatch_request(f);
    return r;
}

// One step of the running server's main thread; false when the loop failed.
bool MainLoop::main_round()
{
    if (!pooled_)
        return serve_next(-1, true) != RequestLead::Next::failed;
    // the dispatch threads read the endpoint: here only signals and the user's
    struct NoFrames : atmi::FrameSink
    {
        void on_frame(atmi::Frame &&) override {}
    } none;
    return round(none, -1, true) >= 0;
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
    int64_t until = atmi::now_ms() + DRAIN_MS;
    for (int64_t left; (left = until - atmi::now_ms()) > 0;)
    {
        bool ok = pooled_ ? server_state().loop.run_once(static_cast<int>(left)) >= 0
                          : serve_next(static_cast<int>(left), false) != RequestLead::Next::failed;
        if (!ok)
            break;
    }
    request_lead().final_rounds();
    if (!pooled_)
        while (serve_next(0, false) == RequestLead::Next::request)
            ;
    pool_.join();
}

void MainLoop::close()
{
    ServerState &s = server_state();
    if (lead_open_)
        request_lead().close();  // the standby reader is gone before the endpoint
    lead_open_ = false;
    forget_user_fds();
    s.loop.remove(signals_reg_);
    s.ep_loop.remove(nest_reg_);
    signals_reg_ = nest_reg_ = 0;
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
    s.ep_loop.close();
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
    log_started(s);

    while (!s.shutdown_requested.load())
    {
        if (!main_round())
        {
            ORV_LOGO(log_error, "server main loop: %s", tpstrerror(tperrno));
            break;
        }
    }

    ORV_LOGO(log_info, "server [%s] stopping: %d request(s) in flight", s.prog.c_str(), s.in_flight.load());
    withdraw_services();
    s.loop.mute(&server_fds_group);  // the drain waits on the endpoint alone
    drain();
    if (args_->p_tpsvrdone)
        args_->p_tpsvrdone();
    close();
    ORV_LOGO(log_info, "server stopped after %llu request(s)",
             static_cast<unsigned long long>(s.requests_served.load()));
    const char *why = s.shutdown_why.exchange(nullptr);
    userlog("server [%s] (pid %ld) stopped: %s, after %llu request(s)", s.prog.c_str(), static_cast<long>(getpid()),
            why ? why : "main loop ended", static_cast<unsigned long long>(s.requests_served.load()));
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
