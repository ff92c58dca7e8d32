// dispatch_pool.cpp - dispatch threads serving through the request lead.
#include "dispatch_pool.hpp"

#include <chrono>

#include <atmi.h>
#include <orvstd.h>

#include "dispatch.hpp"
#include "request_lead.hpp"
#include "server_state.hpp"
#include "shutdown_signals.hpp"

namespace orv::srv {

// Resets the counters, starts the threads and then decides for all of them at once. With n = 4,
// three successes and one failure end the wait, and abort_ is set instead of go_.
bool DispatchPool::start(int n, ThreadInit init, ThreadDone done, int argc, char **argv)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        started_ = failed_ = 0;
        go_ = abort_ = false;
    }
    for (int i = 0; i < n; i++)
        threads_.emplace_back(&DispatchPool::run, this, init, done, argc, argv);
    std::unique_lock<std::mutex> lk(mutex_);
    ready_cv_.wait(lk, [&] { return started_ + failed_ == n; });
    bool ok = failed_ == 0;
    (ok ? go_ : abort_) = true;
    lk.unlock();
    ready_cv_.notify_all();
    return ok;
}

void DispatchPool::run(ThreadInit init, ThreadDone done, int argc, char **argv)
{
    block_shutdown_signals();
    // A missing init hook counts as success.
    int rc = init ? init(argc, argv) : 0;
    {
        std::unique_lock<std::mutex> lk(mutex_);
        (rc != 0 ? failed_ : started_)++;
        ready_cv_.notify_all();
        // nobody serves before every thread is ready: a failed one stops the start
        ready_cv_.wait(lk, [&] { return go_ || abort_; });
        // This thread's init succeeded but another's failed, so its done hook still runs to pair
        // with the init. The lock is released first, so hooks of several threads do not wait for
        // each other.
        if (rc == 0 && abort_)
        {
            lk.unlock();
            if (done)
                done();
            return;
        }
    }
    // A failed thread has also waited for the verdict; it ends without running done.
    if (rc != 0)
    {
        ORV_LOGO(log_error, "tpsvrthrinit of a dispatch thread failed (%d)", rc);
        return;
    }
    ServerState &s = server_state();
    orv::atmi::Endpoint *ep = s.endpoint.get();
    // a dispatch thread waits on the endpoint alone; the wake descriptor
    // ends the wait when the lead is wanted elsewhere
    RequestLead::Round round = [ep](orv::atmi::FrameSink &sink) { return ep->wait(-1, sink); };
    for (;;)
    {
        orv::atmi::Frame f;
        RequestLead::Next r = request_lead().next(f, round);
        // The only way out of the loop. After a failed round the thread asks for shutdown and
        // keeps going until the lead reports stopped.
        if (r == RequestLead::Next::stopped)
            break;
        if (r == RequestLead::Next::request)
            dispatch_request(f);
        else if (r == RequestLead::Next::failed)
        {
            ORV_LOGO(log_error, "dispatch thread: %s", tpstrerror(tperrno));
            request_shutdown("the server endpoint failed");
            // The pause keeps a persistently failing endpoint from turning the loop into a busy
            // spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (done)
        done();
}

void DispatchPool::join()
{
    for (auto &t : threads_)
        if (t.joinable())
            t.join();
    // Emptying the list makes a second join, such as the destructor's, do nothing.
    threads_.clear();
}

}  // namespace orv::srv
