// unanswered.cpp - the providers of this process's calls that timed out: a
// listener that takes requests and never answers is tried last until it
// answers again, instead of taking its turn and costing every caller a
// time-out.
#include <orv/atmi/transport.hpp>

#include <orvstd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace orv::atmi {

namespace {

constexpr size_t MAX_UNANSWERED = 1024;  // a bound, should ids keep coming

std::mutex M_mutex;
std::set<std::string> *M_unanswered = new std::set<std::string>;  // guarded by M_mutex
std::atomic<bool> M_any{false};                                   // the usual case costs no lock

}  // namespace

void provider_unanswered(const std::string &epid)
{
    if (epid.empty())
        return;
    std::lock_guard<std::mutex> lk(M_mutex);
    if (M_unanswered->size() >= MAX_UNANSWERED)
        M_unanswered->erase(M_unanswered->begin());
    if (M_unanswered->insert(epid).second)
        ORV_LOG(G_orv_debug, log_warn, "provider [%s] did not answer in time: it is tried last until it answers",
                epid.c_str());
    M_any.store(true, std::memory_order_relaxed);
}

void provider_answered(const std::string &epid)
{
    if (!M_any.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lk(M_mutex);
    if (M_unanswered->erase(epid))
        ORV_LOG(G_orv_debug, log_info, "provider [%s] answers again", epid.c_str());
    M_any.store(!M_unanswered->empty(), std::memory_order_relaxed);
}

bool provider_is_unanswered(const std::string &epid)
{
    if (!M_any.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lk(M_mutex);
    return M_unanswered->count(epid) != 0;
}

bool any_provider_unanswered() { return M_any.load(std::memory_order_relaxed); }

}  // namespace orv::atmi
