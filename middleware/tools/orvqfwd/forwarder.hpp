// forwarder.hpp - the work of orvqfwd: one thread that serves the automatic
// queues of one space. For each message: take it (MS_TAKEN, attempt
// counted), call the queue's service, then in one transaction store the
// reply on the reply queue (the message's, else the queue's; same corrid)
// and delete the message; a failed call puts the message back until
// `retrydelay` has passed, and after `tries` attempts moves it to the failure
// queue (the message's, else the queue's). A message taken by a forwarder
// that was killed is taken back when the next one starts; its service may
// then run again for it, but its reply is stored once.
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
