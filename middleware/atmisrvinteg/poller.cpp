// poller.cpp - epoll set with per-descriptor handlers (see poller.hpp).
#include "poller.hpp"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orv::srv {

// Does the entry's descriptor still name the file it was added for?
bool Poller::still_there(const Entry &e)
{
    struct stat st;
    return fstat(e.fd, &st) == 0 && (uint64_t)st.st_dev == e.dev && (uint64_t)st.st_ino == e.ino;
}

Poller::~Poller() { close(); }

bool Poller::open()
{
    if (epfd_ >= 0)
        return true;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    return epfd_ >= 0;
}

bool Poller::open_on(int epfd, Foreign foreign)
{
    if (epfd_ >= 0)
    {
        errno = EBUSY;
        return false;
    }
    if (epfd < 0)
    {
        errno = EBADF;
        return false;
    }
    epfd_ = epfd;
    borrowed_ = true;
    foreign_ = std::move(foreign);
    return true;
}

void Poller::mute()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (epfd_ < 0 || !borrowed_ || muted_)
        return;
    for (auto &kv : entries_)
        if (still_there(*kv.second))
            epoll_ctl(epfd_, EPOLL_CTL_DEL, kv.first, nullptr);
    muted_ = true;
}

void Poller::close()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (epfd_ >= 0)
    {
        if (borrowed_ && !muted_)  // the set lives on: take our entries out of it
            for (auto &kv : entries_)
                if (still_there(*kv.second))
                    epoll_ctl(epfd_, EPOLL_CTL_DEL, kv.first, nullptr);
                else
                    ::close(epfd_);
    }
    epfd_ = -1;
    borrowed_ = false;
    muted_ = false;
    foreign_ = nullptr;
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
    // our tokens are never 0 in the 32 bits that epoll carries: 0 marks the
    // entries of a borrowed set's owner
    if ((next_token_ & 0xffffffffu) == 0)
        next_token_++;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    auto e =
        std::make_shared<Entry>(Entry{fd, next_token_++, std::move(handler), (uint64_t)st.st_dev, (uint64_t)st.st_ino});
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = e->token << 32 | static_cast<uint32_t>(fd);
    if (!muted_ && epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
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
    std::shared_ptr<Entry> e = std::move(it->second);
    entries_.erase(it);
    // The descriptor may already be closed by its owner (the set forgot it
    // then), and its number even reused for another file, e.g. a connection
    // of the endpoint whose set we share: that one must stay.
    if (epfd_ >= 0 && !muted_ && still_there(*e))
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
        if (token == 0)
        {
            if (foreign_)
            {
                foreign_(evs[i].data.u64, evs[i].events);
                ran++;
            }
            continue;
        }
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
