// caller_route.cpp - answers to callers that a forwarding server named:
// held until the caller confirms the call, and confirmations that came first
// (the caller may be quicker than the request it confirms).
#include "caller_route.hpp"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <atmi.h>
#include <orvstd.h>

namespace orv::srv {

namespace {

constexpr size_t MAX_ENTRIES = 4096;              // held answers and early confirmations
constexpr int64_t CONFIRM_KEEP_MS = 3600 * 1000;  // a confirmation of a call without deadline
constexpr int64_t PURGE_EVERY_MS = 1000;

using Key = std::tuple<std::string, int32_t, uint64_t>;  // caller, cd, seq

struct Owed
{
    bool confirmed = false;
    int64_t expires_ms = 0;
    std::vector<std::pair<std::string, int64_t>> frames;  // held answers, each with its send limit
};

std::mutex M_mutex;
std::map<Key, Owed> *M_owed = new std::map<Key, Owed>;  // guarded by M_mutex
int64_t M_last_purge_ms = 0;

void deliver(orv::atmi::Endpoint &ep, const std::string &to, const std::string &frame, int64_t until_ms,
             std::string_view tail = {}, const std::shared_ptr<const void> &keep = nullptr)
{
    // a caller that has gone before its answer is a normal event
    if (ep.send(to, frame, tail, keep, until_ms, 0) != 0)
        ORV_LOGO(tperrno == TPENOENT ? log_info : log_warn, "answer to [%s] not delivered: %s", to.c_str(),
                 tpstrerror(tperrno));
}

// Caller holds M_mutex. Forgets what expired; when the table is full, what
// expires first, so that no sender can grow it without bound.
void purge(int64_t now)
{
    if (now - M_last_purge_ms < PURGE_EVERY_MS && M_owed->size() < MAX_ENTRIES)
        return;
    M_last_purge_ms = now;
    for (auto it = M_owed->begin(); it != M_owed->end();)
    {
        if (it->second.expires_ms > now)
        {
            ++it;
            continue;
        }
        if (!it->second.frames.empty())
            ORV_LOGO(log_warn,
                     "answer to [%s] for a call passed on to us dropped: that caller never confirmed the call "
                     "(a request naming another endpoint as its reply address?)",
                     std::get<0>(it->first).c_str());
        it = M_owed->erase(it);
    }
    while (M_owed->size() >= MAX_ENTRIES)
    {
        auto first = M_owed->begin();
        for (auto it = M_owed->begin(); it != M_owed->end(); ++it)
            if (it->second.expires_ms < first->second.expires_ms)
                first = it;
        ORV_LOGO(log_warn, "too many answers wait for their callers' confirmation (%zu): dropping the one to [%s]",
                 MAX_ENTRIES, std::get<0>(first->first).c_str());
        M_owed->erase(first);
    }
}

}  // namespace

void send_to_caller(orv::atmi::Endpoint &ep, const orv::atmi::FrameHead &req, const std::string &peer,
                    const std::string &frame, int64_t until_ms, std::string_view tail,
                    const std::shared_ptr<const void> &keep)
{
    if (req.reply_to.empty() || req.reply_to == peer)
    {
        if (peer.empty())
            ORV_LOGO(log_warn, "request for [%s] came on a connection that did not name itself: not answered",
                     req.svc.c_str());
        else
            deliver(ep, peer, frame, until_ms, tail, keep);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(M_mutex);
        int64_t now = orv::atmi::now_ms();
        purge(now);
        Owed &o = (*M_owed)[Key(req.reply_to, req.cd, req.seq)];
        if (!o.confirmed)
        {
            ORV_LOGO(log_debug, "answer to [%s] (request for [%s] from [%s]) held until that caller confirms",
                     req.reply_to.c_str(), req.svc.c_str(), peer.c_str());
            o.frames.emplace_back(frame + std::string(tail), until_ms);
            o.expires_ms = std::max(o.expires_ms, until_ms);
            return;
        }
        M_owed->erase(Key(req.reply_to, req.cd, req.seq));  // a call gets one answer from us
    }
    deliver(ep, req.reply_to, frame, until_ms, tail, keep);
}

void caller_confirmed(orv::atmi::Endpoint &ep, const orv::atmi::Frame &watch)
{
    if (watch.peer.empty() || watch.h.cd == 0)
        return;
    std::vector<std::pair<std::string, int64_t>> out;
    {
        std::lock_guard<std::mutex> lk(M_mutex);
        int64_t now = orv::atmi::now_ms();
        purge(now);
        Key k(watch.peer, watch.h.cd, watch.h.seq);
        auto it = M_owed->find(k);
        if (it != M_owed->end() && !it->second.frames.empty())
        {
            out.swap(it->second.frames);
            M_owed->erase(it);
        }
        else
        {
            Owed &o = (*M_owed)[k];
            o.confirmed = true;
            o.expires_ms = watch.h.deadline_ms ? watch.h.deadline_ms : now + CONFIRM_KEEP_MS;
        }
    }
    for (auto &f : out)
        deliver(ep, watch.peer, f.first, f.second);
}

}  // namespace orv::srv
