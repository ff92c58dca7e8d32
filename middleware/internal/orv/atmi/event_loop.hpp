// event_loop.hpp - the loop that one thread runs to wait for everything a
// part of a process listens to (a server's main loop, a client context's
// endpoint). The loop owns its poll set; every descriptor is a registration
// with its own handler: an endpoint's listening socket, connections and
// timer, a server's signal descriptor and its user descriptors
// (tpext_addpollerfd). Nobody else adds to the set or reads its events.
//
// Contract:
// - add/modify/remove/mute may be called from any thread, also from a
//   handler (its own registration included). run_once is called by one
//   thread at a time; handlers run on it.
// - A registration is named by its id (never 0, never reused in the life of
//   the loop), not by its descriptor: a descriptor closed by its owner and
//   its number reused for another file is a different registration, and an
//   event that was fetched for a registration removed meanwhile is dropped.
// - remove() of a registration whose descriptor was closed (and perhaps
//   reused for another file) leaves the other file's registration alone.
// - Events are level-triggered bits as epoll gives them (EPOLLIN, EPOLLOUT,
//   EPOLLRDHUP, EPOLLHUP, EPOLLERR).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orv::atmi {

class EventLoop
{
public:
    using Id = uint64_t;
    using Handler = std::function<void(int fd, uint32_t events)>;

    EventLoop() = default;
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;
    ~EventLoop();

    // false with errno set when the poll set cannot be made.
    bool open();
    bool is_open() const { return pfd_ >= 0; }
    // The poll set's descriptor, readable while something is ready: lets
    // one loop wait on another (a registration whose handler runs it).
    int poll_fd() const { return pfd_; }
    // Forget every registration and close the poll set (not the descriptors).
    void close();
    // In a forked child: let go of the parent's poll set (shared with the
    // parent until closed) without touching state other threads may hold.
    void forget_after_fork();

    // Watch `fd` for `events`; `group` names the registering part (see
    // mute). The registration's id, or 0 with errno set (EBADF, ENOMEM, ...).
    Id add(int fd, uint32_t events, Handler handler, const void *group = nullptr);
    // 0, or an errno value (ENOENT when the id is not registered).
    int modify(Id id, uint32_t events);
    int remove(Id id);

    // Take every registration of `group` out of the wait, for good: they stay
    // known (remove works), later adds of the group are only recorded. For a
    // stopping server whose last waits are for its endpoint alone.
    void mute(const void *group);

    // Wait up to timeout_ms (-1: no limit, 0: poll) and run the handlers of
    // what is ready. The number of handlers run, 0 on time-out or signal, -1
    // with errno set.
    int run_once(int timeout_ms);

private:
    struct Entry
    {
        int fd;
        uint32_t events;
        Handler handler;
        const void *group;
        uint64_t dev, ino;  // the file fd named when it was added
        bool muted;
    };

    static bool still_there(const Entry &e);

    int pfd_ = -1;
    std::mutex mutex_;
    Id next_id_ = 1;
    std::unordered_map<Id, std::shared_ptr<Entry>> entries_;
    std::unordered_map<const void *, bool> muted_groups_;
};

}  // namespace orv::atmi
