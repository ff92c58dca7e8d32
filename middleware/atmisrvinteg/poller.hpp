// poller.hpp - the server's event loop core: an epoll set whose entries each
// carry a handler. Registration is thread-safe; handlers run on the thread
// that calls wait_and_dispatch (the server's main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orv::srv {

class Poller
{
public:
    using Handler = std::function<void(int fd, uint32_t events)>;

    Poller() = default;
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    ~Poller();

    // false with errno set when the epoll set cannot be made
    bool open();
    void close();
    bool is_open() const { return epfd_ >= 0; }

    // 0, or an errno value (EEXIST when fd is already watched, EBADF, ...)
    int add(int fd, uint32_t events, Handler handler);
    // 0, or ENOENT when fd is not watched
    int remove(int fd);
    bool watches(int fd);

    // Wait up to timeout_ms (-1: no limit) and run the handlers of the ready
    // descriptors. A handler may add or remove entries, its own included.
    // Returns the number of handlers run, or -1 with errno set (EINTR is
    // reported as 0).
    int wait_and_dispatch(int timeout_ms);

private:
    struct Entry
    {
        int fd;
        uint64_t token;
        Handler handler;
    };

    int epfd_ = -1;
    std::mutex mutex_;
    uint64_t next_token_ = 1;
    // fd -> entry; epoll carries the token so that an event queued for an
    // entry that was removed (and its fd reused) is recognised as stale
    std::unordered_map<int, std::shared_ptr<Entry>> entries_;
};

}  // namespace orv::srv
