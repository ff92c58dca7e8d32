// forwarder.hpp - the work of orvqfwd: one thread that serves the automatic
// queues of one space. For each message, in one global transaction: take it
// (the attempt is counted at once), call the queue's service (its queue work
// joins the transaction), store the reply on the reply queue (the message's,
// else the queue's; same corrid), commit. A call that fails, or a
// transaction that rolls back, leaves the message in its queue; it is tried
// again once `retrydelay` has passed, and after `tries` attempts moved to the
// failure queue (the message's, else the queue's). A forwarder or service
// killed at any point leaves the message either in its queue or taken with
// its reply stored and the service's work committed: never both, never
// neither.
#pragma once

#include <string>
#include <thread>

namespace orv::qfwd {

class Forwarder
{
public:
    explicit Forwarder(std::string space);
    ~Forwarder();
    // Start the worker thread; false (with a message on stderr and in the
    // log) when the space cannot be watched.
    bool start();
    // Ask it to stop after the message in hand and wait for it.
    void stop();

private:
    void run();
    bool serve_queues(int64_t &next_ms);

    std::string space_;
    std::string qdir_;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace orv::qfwd
