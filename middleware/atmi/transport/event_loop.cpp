// event_loop.cpp - the poll set and its registrations (see event_loop.hpp).
#include <orv/atmi/event_loop.hpp>

#include <cerrno>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::atmi {

// Dispatches ready file descriptors to handlers through one epoll set. add() files an entry under
// a new id and puts that id in the epoll event, so run_once() looks handlers up by id and not by
// descriptor number, which the system reuses. For the same reason an entry keeps its file's device
// and inode, compared before a descriptor is taken out of the set. The mutex is free while a
// handler runs, so handlers can add, modify or remove registrations. open() has to succeed before
// add() or run_once().
bool EventLoop::still_there(const Entry &e)
{
    struct stat st;
    return fstat(e.fd, &st) == 0 && (uint64_t)st.st_dev == e.dev && (uint64_t)st.st_ino == e.ino;
}

EventLoop::~EventLoop() { close(); }

bool EventLoop::open()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (pfd_ < 0)
        pfd_ = epoll_create1(EPOLL_CLOEXEC);
    return pfd_ >= 0;
}

void EventLoop::close()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (pfd_ >= 0)
        ::close(pfd_);
    pfd_ = -1;
    entries_.clear();
    muted_groups_.clear();
}

void EventLoop::forget_after_fork()
{
    // Only the child's descriptor is closed: the epoll set is shared with the parent, so deleting
    // entries from it here would silence the parent too.
    if (pfd_ >= 0)
        ::close(pfd_);
    pfd_ = -1;
    // Handlers may own what parent threads had locked: leaked, not destroyed.
    new std::unordered_map<Id, std::shared_ptr<Entry>>(std::move(entries_));
    entries_.clear();
}

EventLoop::Id EventLoop::add(int fd, uint32_t events, Handler handler, const void *group)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (pfd_ < 0 || fd < 0)
    {
        errno = EBADF;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    Id id = next_id_++;
    // A registration joining a muted group is recorded but never enters the epoll set.
    bool muted = group && muted_groups_.count(group);
    auto e = std::make_shared<Entry>(
        Entry{fd, events, std::move(handler), group, (uint64_t)st.st_dev, (uint64_t)st.st_ino, muted});
    if (!muted)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        if (epoll_ctl(pfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
            return 0;
    }
    entries_.emplace(id, std::move(e));
    return id;
}

int EventLoop::modify(Id id, uint32_t events)
{
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end())
        return ENOENT;
    Entry &e = *it->second;
    if (e.events == events)
        return 0;
    e.events = events;
    // A muted entry is not in the epoll set, where EPOLL_CTL_MOD would fail with ENOENT, so just
    // the recorded mask changes.
    if (e.muted || pfd_ < 0)
        return 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return epoll_ctl(pfd_, EPOLL_CTL_MOD, e.fd, &ev) == 0 ? 0 : errno;
}

int EventLoop::remove(Id id)
{
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end())
        return ENOENT;
    std::shared_ptr<Entry> e = std::move(it->second);
    entries_.erase(it);
    // A descriptor closed by its owner has left the set already; its number
    // may name another registration's file by now, which must stay.
    if (pfd_ >= 0 && !e->muted && still_there(*e))
        epoll_ctl(pfd_, EPOLL_CTL_DEL, e->fd, nullptr);
    return 0;
}

void EventLoop::mute(const void *group)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!group || muted_groups_.count(group))
        return;
    // Remembered apart from the entries, so that later add() calls for this group start muted.
    muted_groups_[group] = true;
    for (auto &kv : entries_)
    {
        Entry &e = *kv.second;
        if (e.group != group || e.muted)
            continue;
        if (pfd_ >= 0 && still_there(e))
            epoll_ctl(pfd_, EPOLL_CTL_DEL, e.fd, nullptr);
        e.muted = true;
    }
}

int EventLoop::run_once(int timeout_ms)
{
    if (pfd_ < 0)
    {
        errno = EBADF;
        return -1;
    }
    epoll_event evs[64];
    int n = epoll_wait(pfd_, evs, 64, timeout_ms);
    // A signal counts as a round in which no handler ran.
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    int ran = 0;
    for (int i = 0; i < n; i++)
    {
        // This reference keeps the handler alive while it runs, even if it removes its own
        // registration.
        std::shared_ptr<Entry> e;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            auto it = entries_.find(evs[i].data.u64);
            if (it == entries_.end() || it->second->muted)
                continue;  // removed (or muted) by an earlier handler of this round
            e = it->second;
        }
        e->handler(e->fd, evs[i].events);
        ran++;
    }
    return ran;
}

}  // namespace orv::atmi
