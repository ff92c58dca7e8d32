// liveness.cpp - heartbeat subscriptions per watched peer and what they say;
// probes of peers that may not be listening.
#include "transport/nats/liveness.hpp"
#include "transport/nats/bus.hpp"
#include <orv/atmi/transport.hpp>

#include <orvstd.h>

#include <cstring>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace orv::atmi::natsnet {

namespace {

// Turns heartbeats and "no responders" notices into one state per peer. The first watch_peer for a
// peer subscribes to its heartbeats and the last unwatch_peer ends that; in between, callbacks on
// NATS library threads and calls such as peer_suspect update its record. No timer runs here:
// peer_state works out silence and expired suspicion from stored times whenever it is asked. M_mu
// guards the records and the probe subscription.
struct Watched
{
    natsSubscription *sub = nullptr;
    int users = 0;
    int64_t heard_ms = 0;
    int64_t suspect_since = 0;          // peer_suspect, until the next heartbeat
    PeerState said = PeerState::alive;  // what its last heartbeat said
};

std::mutex M_mu;
// Allocated and not freed, so a library thread still delivering while the process exits finds the
// map intact.
auto *M_peers = new std::unordered_map<std::string, Watched>;
// The process's probe subscription ("<domain>.pr.n<node>-p<pid>.*") and its
// subject without the last token; under M_mu.
natsSubscription *M_probe_sub = nullptr;
std::string *M_probe_prefix = new std::string;

// The notice arrives on the probe's own reply subject, whose last token is the peer: with prefix
// "dom.pr.n1-p42.", subject "dom.pr.n1-p42.E" yields "E". The lock ends before peer_absent, which
// takes the same non-recursive mutex.
void on_probe_notice(natsConnection *, natsSubscription *, natsMsg *msg, void *)
{
    std::string epid;
    if (natsMsg_IsNoResponders(msg))
    {
        const char *subject = natsMsg_GetSubject(msg);
        std::lock_guard<std::mutex> lk(M_mu);
        if (subject && strncmp(subject, M_probe_prefix->c_str(), M_probe_prefix->size()) == 0)
            epid = subject + M_probe_prefix->size();
    }
    natsMsg_Destroy(msg);
    if (epid.empty() || !valid_epid(epid))
        return;
    ORV_LOG(G_orv_debug, log_info, "nobody listens at [%s]", epid.c_str());
    peer_absent(epid);
}

void on_heartbeat(natsConnection *, natsSubscription *, natsMsg *msg, void *)
{
    Bus *b = bus();
    std::string id;
    if (b)
        b->epids_of(natsMsg_GetSubject(msg), "hb", id);
    std::string what(natsMsg_GetData(msg) ? natsMsg_GetData(msg) : "", (size_t)natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    std::lock_guard<std::mutex> lk(M_mu);
    // A heartbeat delivered after the last unwatch_peer finds no record and is dropped.
    auto it = M_peers->find(id);
    if (it == M_peers->end())
        return;
    it->second.heard_ms = now_ms();
    it->second.suspect_since = 0;
    // Any text but "bye" and "gone", the empty one included, means alive, so a later heartbeat
    // also undoes absent, left or closed.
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
    w.suspect_since = 0;
    w.said = PeerState::alive;
    // Subscribed under M_mu, so a heartbeat arriving at once waits until the record is complete.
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
    // Done after the lock is released, since on_heartbeat needs M_mu too.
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
    // An unwatched peer reads as alive, so peer_known_gone never refuses it.
    if (it == M_peers->end())
        return PeerState::alive;
    const Watched &w = it->second;
    if (w.said != PeerState::alive)
        return w.said;
    int64_t now = now_ms();
    // Suspected at 1000 with no heartbeat since, a peer is absent from 1801 on.
    if (w.suspect_since && now - w.suspect_since > SUSPECT_MS)
        return PeerState::absent;
    if (!w.sub || now - w.heard_ms > PEER_DEAD_MS)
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

void peer_suspect(const std::string &epid)
{
    std::lock_guard<std::mutex> lk(M_mu);
    auto it = M_peers->find(epid);
    // Only the first suspicion sets the time; repeated notices would otherwise keep postponing the
    // verdict.
    if (it != M_peers->end() && !it->second.suspect_since)
        it->second.suspect_since = now_ms();
}

void probe_peer(const std::string &epid)
{
    Bus *b = bus();
    if (!b)
        return;
    std::string reply;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        // Subscribed once, at the first probe, and before any probe is published, so its notice
        // has somewhere to arrive.
        if (!M_probe_sub)
        {
            std::string prefix = b->domain + ".pr.n" + std::to_string(b->node) + "-p" + std::to_string(getpid()) + ".";
            natsStatus s =
                natsConnection_Subscribe(&M_probe_sub, b->nc, (prefix + "*").c_str(), on_probe_notice, nullptr);
            if (s != NATS_OK)
            {
                // the peer's heartbeat still decides
                ORV_LOG(G_orv_debug, log_error, "cannot listen for probe answers: %s", nats_text(s));
                M_probe_sub = nullptr;
                return;
            }
            *M_probe_prefix = prefix;
        }
        reply = *M_probe_prefix + epid;
    }
    natsConnection_PublishRequest(b->nc, b->ep_subject(epid, "probe").c_str(), reply.c_str(), nullptr, 0);
}

bool is_probe(const char *reply, size_t len)
{
    Bus *b = bus();
    // The second comparison runs only after the whole domain matched, so its offset stays within
    // the string.
    return len == 0 && b && reply && strncmp(reply, b->domain.c_str(), b->domain.size()) == 0 &&
           strncmp(reply + b->domain.size(), ".pr.", 4) == 0;
}

bool peer_known_gone(const std::string &epid)
{
    PeerState st = peer_state(epid);
    if (st == PeerState::left || st == PeerState::closed)
        return true;
    // With the connection up since 10000, silence or absence counts only after 11200, once peers
    // had time to be heard again.
    return (st == PeerState::silent || st == PeerState::absent) && bus_connected() &&
           now_ms() - bus_up_since() > PEER_DEAD_MS;
}

void peers_heard_now()
{
    std::lock_guard<std::mutex> lk(M_mu);
    int64_t now = now_ms();
    // What a peer last said stays: one that left or closed remains so until its next heartbeat.
    for (auto &kv : *M_peers)
        kv.second.heard_ms = now, kv.second.suspect_since = 0;
}

}  // namespace orv::atmi::natsnet
