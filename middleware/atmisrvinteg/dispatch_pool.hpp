// dispatch_pool.hpp - the dispatch threads of a server started with more
// than one: a bounded queue of request frames served by N threads, each
// running the thread hooks at its start and end.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <orv/atmi/transport.hpp>

namespace orv::srv {

class DispatchPool
{
public:
    using ThreadInit = int (*)(int, char **);
    using ThreadDone = void (*)(void);

    DispatchPool() = default;
    DispatchPool(const DispatchPool &) = delete;
    DispatchPool &operator=(const DispatchPool &) = delete;
    ~DispatchPool() { stop(); }

    // Starts n threads and waits until each has run its init hook. false when
    // one of them failed (the others are stopped again, done hooks run).
    bool start(int n, ThreadInit init, ThreadDone done, int argc, char **argv);
    // Queues a request; blocks while the queue is full.
    void submit(orv::atmi::Frame &&f);
    // Lets the threads finish every queued request, runs their done hooks
    // and joins them.
    void stop();
    size_t queued();

private:
    void run(ThreadInit init, ThreadDone done, int argc, char **argv);

    std::mutex mutex_;
    std::condition_variable work_cv_;   // queue not empty, or stopping
    std::condition_variable space_cv_;  // queue not full
    std::condition_variable ready_cv_;  // a thread finished its init hook
    std::deque<orv::atmi::Frame> queue_;
    size_t capacity_ = 0;
    bool stopping_ = false;
    int started_ = 0;
    int failed_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace orv::srv
