// poller.cpp - epoll set with per-descriptor handlers (see poller.hpp).
#include "poller.hpp"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace orv::srv {

Poller::~Poller()
{
    close();
}

bool Poller::open()
{
    if (epfd_ >= 0)
        return true;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    return epfd_ >= 0;
}

void Poller::close()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (epfd_ >= 0)
        ::close(epfd_);
    epfd_ = -1;
    entries_.clear();
}

int Poller::add(int fd, uint32_t events, Handler handler)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (epfd_ < 0)
        return EBADF;
    if (fd < 0)
        return EBADF;
    if (entries_.count(fd))
        return EEXIST;
    auto e = std::make_shared<Entry>(Entry{fd, next_token_++, std::move(handler)});
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = e->token << 32 | static_cast<uint32_t>(fd);
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return errno;
    entries_.emplace(fd, std::move(e));
    return 0;
}

int Poller::remove(int fd)
{
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(fd);
    if (it == entries_.end())
        return ENOENT;
    entries_.erase(it);
    // the descriptor may already be closed by its owner: nothing to undo then
    if (epfd_ >= 0)
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
}

bool Poller::watches(int fd)
{
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_.count(fd) != 0;
}

int Poller::wait_and_dispatch(int timeout_ms)
{
    epoll_event evs[64];
    int n = epoll_wait(epfd_, evs, 64, timeout_ms);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    int ran = 0;
    for (int i = 0; i < n; i++)
    {
        int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
        uint64_t token = evs[i].data.u64 >> 32;
        std::shared_ptr<Entry> e;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            auto it = entries_.find(fd);
            if (it == entries_.end() || (it->second->token & 0xffffffffu) != token)
                continue;  // removed by an earlier handler of this round
            e = it->second;
        }
        e->handler(fd, evs[i].events);
        ran++;
    }
    return ran;
}

}  // namespace orv::srv
