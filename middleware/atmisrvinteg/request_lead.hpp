// request_lead.hpp - who reads the server endpoint: leader/follower among
// the threads that serve requests. One thread at a time holds the lead and
// waits on the endpoint; when its wait brings a request it passes the lead
// on (to a follower, if one waits) and serves that request itself, so a
// request changes threads only when several arrive at once. Requests read
// but not served yet wait in the backlog, which a serving thread empties
// before it leads again.
//
// The standby thread serves no request. It takes the lead when no serving
// thread has been free for STANDBY_AFTER_MS, or at once when the last free
// one starts a conversation, so that orvadmin, conversation data, callers'
// watch frames and relayed answers are still read while every serving
// thread is busy; a serving thread that becomes free takes the lead back.
// Short requests never wake it.
//
// With turns taken (a server whose services share one lock, see
// service_turns.hpp), the lead is parked with the runner, which reads the
// endpoint between its requests, so that nobody wakes for a request that
// would only wait for the runner. Meanwhile one serving thread watches: on
// the turns' timer it checks the runner, and when the runner's request
// waits it takes the lead and serves the requests that arrive beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <orv/atmi/transport.hpp>

#include "service_turns.hpp"

namespace orv::srv {

class RequestLead
{
public:
    // How the calling thread waits while it holds the lead: one round of its
    // loop, the endpoint's frames to `sink`; < 0 when waiting failed.
    using Round = std::function<int(orv::atmi::FrameSink &sink)>;

    enum class Next
    {
        request,  // *out is the request to serve now
        nothing,  // the round ended without a request; call again
        stopped,  // the backlog is empty and the server stops
        failed,   // the round failed (tperrno set)
    };

    RequestLead() = default;
    RequestLead(const RequestLead &) = delete;
    RequestLead &operator=(const RequestLead &) = delete;

    // With the endpoint open (its loop `ep_loop`): the wake descriptor that
    // ends the lead holder's wait, and the standby thread. false with errno.
    bool open(orv::atmi::Endpoint &ep, orv::atmi::EventLoop &ep_loop);
    // Ends the standby thread and forgets the endpoint (after stop()).
    void close();
    // The `threads` serving threads take turns (before they start).
    void take_turns(bool on, int threads);

    // For a serving thread: the next request, from the backlog or read by
    // leading (`round`); follows while another thread leads.
    Next next(orv::atmi::Frame &out, const Round &round);

    // The calling thread starts serving a conversation, which waits for the
    // endpoint's frames: when no other serving thread is free, the standby
    // leads now.
    void conversing();

    // The last reads of a stopping server, by the main thread: takes the
    // lead from whoever holds it, stops the endpoint taking anything more,
    // queues what arrived before, and from then on nobody leads: next()
    // hands out the backlog and then says stopped.
    void final_rounds();

private:
    enum class Holder
    {
        none,
        serving,  // a serving thread
        standby,
        main,    // final_rounds
        parked,  // with turns: with the runner, which reads the endpoint
                 // between its requests; nobody waits on it
    };

    struct Waiting
    {
        orv::atmi::Frame f;
        int64_t since_ns;  // ServiceTurns::mono_ns() when it was read (with turns)
    };

    void queue(std::vector<orv::atmi::Frame> &frames);
    void pop_front(orv::atmi::Frame &out);
    bool take_ready(orv::atmi::Frame &out);
    void lead_wanted();
    void park();
    void runner_reads(std::unique_lock<std::mutex> &lk);
    void watch(std::unique_lock<std::mutex> &lk);
    Next after_round(orv::atmi::Frame &out);
    void wake_watcher();
    void standby_run();
    void standby_lead(std::unique_lock<std::mutex> &lk);
    void release(std::unique_lock<std::mutex> &lk);
    void wake_holder();

    orv::atmi::Endpoint *ep_ = nullptr;
    orv::atmi::EventLoop *ep_loop_ = nullptr;
    int wake_fd_ = -1;
    int watch_fd_ = -1;  // ends the watcher's wait
    orv::atmi::EventLoop::Id wake_reg_ = 0;
    std::thread standby_;

    std::mutex mu_;
    std::condition_variable follow_cv_;   // lead free, backlog filled, stopping
    std::condition_variable standby_cv_;  // a vacancy began, or quit
    Holder holder_ = Holder::none;
    std::deque<Waiting> backlog_;
    ServiceTurns turns_;
    int followers_ = 0;
    int64_t vacant_since_ = 0;     // now_ms() when the lead was last let go
    bool urgent_ = false;          // the standby is to lead at once
    bool reserved_ = false;        // the main thread waits for the lead
    bool standby_asleep_ = false;  // waits without a time-out: wake it
    bool stopping_ = false;        // nobody leads any more
    bool quit_ = false;
    bool watching_ = false;  // a serving thread checks the runner while the lead is parked
};

// The server's one instance.
RequestLead &request_lead();

}  // namespace orv::srv
