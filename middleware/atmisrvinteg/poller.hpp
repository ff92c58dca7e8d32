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

    // Events of descriptors that someone else registered in a borrowed set.
    using Foreign = std::function<void(uint64_t data, uint32_t events)>;

    // false with errno set when the epoll set cannot be made
    bool open();
    // Use an epoll set owned by someone else (e.g. the server endpoint's, so
    // that one wait covers its sockets and our descriptors); its own entries
    // carry data whose upper 32 bits are 0 and go to `foreign`. The set is
    // not closed here.
    bool open_on(int epfd, Foreign foreign);
    void close();
    bool is_open() const { return epfd_ >= 0; }
    // Take our descriptors out of a borrowed set while its owner waits on it
    // alone (a stopping server's last waits): a descriptor left ready would
    // wake every one of them. Entries stay known (remove works); later adds
    // are only recorded. Until close.
    void mute();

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
        uint64_t dev, ino;  // the file fd named when it was added
    };

    static bool still_there(const Entry &e);

    int epfd_ = -1;
    bool borrowed_ = false;
    bool muted_ = false;
    Foreign foreign_;
    std::mutex mutex_;
    uint64_t next_token_ = 1;
    // fd -> entry; epoll carries the token so that an event queued for an
    // entry that was removed (and its fd reused) is recognised as stale
    std::unordered_map<int, std::shared_ptr<Entry>> entries_;
};

}  // namespace orv::srv
