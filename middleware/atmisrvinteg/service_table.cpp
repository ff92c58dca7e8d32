// service_table.cpp - the server's advertised services (see service_table.hpp).
#include "service_table.hpp"

#include <algorithm>
#include <cstring>

namespace orv::srv {

// Allocated once and never deleted, so code that still runs during static destruction finds a live
// table.
ServiceTable &service_table()
{
    static ServiceTable *t = new ServiceTable();
    return *t;
}

namespace {

// The service this thread found last (trivially destructible: requests may
// be served while the thread's destructors run). Names are checked against
// their limit before they get here.
struct LastFound
{
    const ServiceTable *table;
    // 0 in a new thread, while gen_ starts at 1, so an unfilled record cannot match.
    uint64_t gen;  // the table's gen_ when found
    size_t len;
    char svc[XATMI_SERVICE_NAME_LENGTH + 1];
    char fname[XATMI_SERVICE_NAME_LENGTH + 1];
    ServiceTable::Func func;
};
thread_local LastFound t_last;

}  // namespace

// A separate load and store lose no update because writers hold mutex_; the release pairs with the
// acquire in find().
void ServiceTable::changed() { gen_.store(gen_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

ServiceTable::Func ServiceTable::find(const std::string &svc, char (&fname)[XATMI_SERVICE_NAME_LENGTH + 1])
{
    LastFound &l = t_last;
    // Lengths are compared first, which keeps memcmp inside both names. A lookup racing with
    // remove() may still return the old function.
    if (l.table == this && l.gen == gen_.load(std::memory_order_acquire) && l.len == svc.size() &&
        memcmp(l.svc, svc.data(), l.len) == 0)
    {
        memcpy(fname, l.fname, sizeof fname);
        return l.func;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto &e : entries_)
        if (e.svc == svc)
        {
            size_t n = std::min(e.fname.size(), size_t(XATMI_SERVICE_NAME_LENGTH));
            memcpy(fname, e.fname.data(), n);
            fname[n] = '\0';
            // A longer name is still found, but would overflow l.svc, so it is not remembered.
            // Misses are not remembered either.
            if (svc.size() <= XATMI_SERVICE_NAME_LENGTH)
            {
                l.table = this;
                // Relaxed is enough: gen_ moves only under mutex_, held here, so the number
                // matches the entry just read.
                l.gen = gen_.load(std::memory_order_relaxed);
                l.len = svc.size();
                memcpy(l.svc, svc.data(), l.len);
                memcpy(l.fname, fname, sizeof fname);
                l.func = e.func;
            }
            return e.func;
        }
    return nullptr;
}

std::vector<ServiceEntry> ServiceTable::snapshot()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_;
}

size_t ServiceTable::size()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_.size();
}

int ServiceTable::add(const ServiceEntry &e)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Duplicates are checked before the limit: re-adding a name to a table of 48 gives TPEMATCH,
    // not TPELIMIT.
    for (auto &x : entries_)
        if (x.svc == e.svc)
            return TPEMATCH;
    if (entries_.size() >= MAX_SERVICES)
        return TPELIMIT;
    entries_.push_back(e);
    changed();
    return 0;
}

bool ServiceTable::remove(const std::string &svc)
{
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ServiceEntry &x) { return x.svc == svc; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    // Without this, a thread that found the service at generation 5 would keep calling it; at 6
    // its record no longer matches.
    changed();
    return true;
}

void ServiceTable::clear()
{
    std::lock_guard<std::mutex> lk(mutex_);
    entries_.clear();
    changed();
}

}  // namespace orv::srv
