// dispatch_pool.cpp - dispatch threads over a bounded request queue.
#include "dispatch_pool.hpp"

#include <orvstd.h>

#include "dispatch.hpp"
#include "shutdown_signals.hpp"

namespace orv::srv {

bool DispatchPool::start(int n, ThreadInit init, ThreadDone done, int argc, char **argv)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = false;
        started_ = failed_ = 0;
        // enough to keep every thread busy; beyond it the main loop waits,
        // which leaves further requests in the sockets (back-pressure)
        capacity_ = static_cast<size_t>(n) * 64;
    }
    for (int i = 0; i < n; i++)
        threads_.emplace_back(&DispatchPool::run, this, init, done, argc, argv);
    std::unique_lock<std::mutex> lk(mutex_);
    ready_cv_.wait(lk, [&] { return started_ + failed_ == n; });
    bool ok = failed_ == 0;
    lk.unlock();
    if (!ok)
        stop();
    return ok;
}

void DispatchPool::run(ThreadInit init, ThreadDone done, int argc, char **argv)
{
    block_shutdown_signals();
    int rc = init ? init(argc, argv) : 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (rc != 0)
            failed_++;
        else
            started_++;
    }
    ready_cv_.notify_all();
    if (rc != 0)
    {
        ORV_LOGO(log_error, "tpsvrthrinit of a dispatch thread failed (%d)", rc);
        return;
    }
    for (;;)
    {
        orv::atmi::Frame f;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                break;  // stopping and nothing left
            f = std::move(queue_.front());
            queue_.pop_front();
        }
        space_cv_.notify_one();
        dispatch_request(f);
    }
    if (done)
        done();
}

void DispatchPool::submit(orv::atmi::Frame &&f)
{
    {
        std::unique_lock<std::mutex> lk(mutex_);
        space_cv_.wait(lk, [&] { return queue_.size() < capacity_; });
        queue_.push_back(std::move(f));
    }
    work_cv_.notify_one();
}

void DispatchPool::stop()
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto &t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

size_t DispatchPool::queued()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return queue_.size();
}

}  // namespace orv::srv
