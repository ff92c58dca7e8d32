// liveness.cpp - heartbeat subscriptions per watched peer and what they say.
#include "transport/nats/liveness.hpp"
#include "transport/nats/bus.hpp"
#include <orv/atmi/transport.hpp>

#include <orvstd.h>

#include <mutex>
#include <unordered_map>

namespace orv::atmi::natsnet {

namespace {

struct Watched
{
    natsSubscription *sub = nullptr;
    int users = 0;
    int64_t heard_ms = 0;
    PeerState said = PeerState::alive;  // what its last heartbeat said
};

std::mutex M_mu;
auto *M_peers = new std::unordered_map<std::string, Watched>;

void on_heartbeat(natsConnection *, natsSubscription *, natsMsg *msg, void *)
{
    Bus *b = bus();
    std::string id;
    if (b)
        b->epids_of(natsMsg_GetSubject(msg), "hb", id);
    std::string what(natsMsg_GetData(msg) ? natsMsg_GetData(msg) : "", (size_t)natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    std::lock_guard<std::mutex> lk(M_mu);
    auto it = M_peers->find(id);
    if (it == M_peers->end())
        return;
    it->second.heard_ms = now_ms();
    it->second.said = what == "bye" ? PeerState::left : what == "gone" ? PeerState::closed : PeerState::alive;
}

}  // namespace

void watch_peer(const std::string &epid)
{
    Bus *b = bus();
    if (!b)
        return;
    std::lock_guard<std::mutex> lk(M_mu);
    Watched &w = (*M_peers)[epid];
    if (w.users++ > 0)
        return;
    w.heard_ms = now_ms();
    w.said = PeerState::alive;
    natsStatus s = natsConnection_Subscribe(&w.sub, b->nc, b->hb_subject(epid).c_str(), on_heartbeat, nullptr);
    if (s != NATS_OK)
    {
        // it then reads as silent, and calls to it fail rather than hang
        ORV_LOG(G_orv_debug, log_error, "cannot listen to the heartbeat of [%s]: %s", epid.c_str(), nats_text(s));
        w.sub = nullptr;
    }
}

void unwatch_peer(const std::string &epid)
{
    natsSubscription *sub = nullptr;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        auto it = M_peers->find(epid);
        if (it == M_peers->end() || --it->second.users > 0)
            return;
        sub = it->second.sub;
        M_peers->erase(it);
    }
    if (sub)
    {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
}

PeerState peer_state(const std::string &epid)
{
    std::lock_guard<std::mutex> lk(M_mu);
    auto it = M_peers->find(epid);
    if (it == M_peers->end())
        return PeerState::alive;
    const Watched &w = it->second;
    if (w.said != PeerState::alive)
        return w.said;
    if (!w.sub || now_ms() - w.heard_ms > PEER_DEAD_MS)
        return PeerState::silent;
    return PeerState::alive;
}

void peer_absent(const std::string &epid)
{
    std::lock_guard<std::mutex> lk(M_mu);
    auto it = M_peers->find(epid);
    if (it != M_peers->end())
        it->second.said = PeerState::absent;
}

bool peer_known_gone(const std::string &epid)
{
    PeerState st = peer_state(epid);
    if (st == PeerState::left || st == PeerState::closed)
        return true;
    return (st == PeerState::silent || st == PeerState::absent) && bus_connected() &&
           now_ms() - bus_up_since() > PEER_DEAD_MS;
}

void peers_heard_now()
{
    std::lock_guard<std::mutex> lk(M_mu);
    int64_t now = now_ms();
    for (auto &kv : *M_peers)
        kv.second.heard_ms = now;
}

}  // namespace orv::atmi::natsnet
