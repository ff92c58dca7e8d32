// dispatch_pool.hpp - the dispatch threads of a server started with more
// than one: each runs the thread hooks at its start and end and, between
// them, serves the requests it gets through the request lead.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::srv {

class DispatchPool
{
public:
    using ThreadInit = int (*)(int, char **);
    using ThreadDone = void (*)(void);

    DispatchPool() = default;
    DispatchPool(const DispatchPool &) = delete;
    DispatchPool &operator=(const DispatchPool &) = delete;
    ~DispatchPool() { join(); }

    // Starts n threads and waits until each has run its init hook. false when
    // one of them failed (the others are then told to stop; join them).
    bool start(int n, ThreadInit init, ThreadDone done, int argc, char **argv);
    // Waits until every thread has ended: once the request lead stopped, they
    // finish the backlog, run their done hooks and end.
    void join();

private:
    void run(ThreadInit init, ThreadDone done, int argc, char **argv);

    std::mutex mutex_;
    std::condition_variable ready_cv_;  // a thread finished its init hook
    int started_ = 0;
    int failed_ = 0;
    bool go_ = false;  // every init hook succeeded: serve
    bool abort_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orv::srv
