// service_table.cpp - the server's advertised services (see service_table.hpp).
#include "service_table.hpp"

#include <algorithm>
#include <cstring>

namespace orv::srv {

ServiceTable &service_table()
{
    static ServiceTable *t = new ServiceTable();
    return *t;
}

ServiceTable::Func ServiceTable::find(const std::string &svc, char (&fname)[XATMI_SERVICE_NAME_LENGTH + 1])
{
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto &e : entries_)
        if (e.svc == svc)
        {
            size_t n = std::min(e.fname.size(), size_t(XATMI_SERVICE_NAME_LENGTH));
            memcpy(fname, e.fname.data(), n);
            fname[n] = '\0';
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
    for (auto &x : entries_)
        if (x.svc == e.svc)
            return TPEMATCH;
    if (entries_.size() >= MAX_SERVICES)
        return TPELIMIT;
    entries_.push_back(e);
    return 0;
}

bool ServiceTable::remove(const std::string &svc)
{
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ServiceEntry &x) { return x.svc == svc; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

void ServiceTable::clear()
{
    std::lock_guard<std::mutex> lk(mutex_);
    entries_.clear();
}

}  // namespace orv::srv
