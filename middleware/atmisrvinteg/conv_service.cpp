// conv_service.cpp - the open conversations of a server by originator and
// id, the routing of their frames, and the endpoint reads of a service that
// converses on the thread that would otherwise read the endpoint.
#include "conv_service.hpp"

#include <deque>
#include <map>
#include <mutex>

#include <atmi.h>
#include <orvstd.h>

#include "admin.hpp"
#include "caller_route.hpp"
#include "deferred.hpp"
#include "server_state.hpp"

namespace orv::srv {

namespace {

using orv::atmi::Conversation;
using orv::atmi::Frame;
using Key = std::pair<std::string, uint64_t>;  // originator endpoint, id

std::mutex M_conv_mutex;
std::map<Key, std::shared_ptr<Conversation>> *M_open = new std::map<Key, std::shared_ptr<Conversation>>;
// read by a conversing service of a server without dispatch threads; only
// that thread (the main one) touches it
std::deque<Frame> *M_backlog = new std::deque<Frame>;

int pump(int64_t deadline_ms, bool noblock);

// What a conversing service reads from the endpoint meanwhile.
struct PumpSink : orv::atmi::FrameSink
{
    void on_frame(Frame &&f) override
    {
        if (conv_take_frame(f, true))
            return;
        // quick ones now; requests after this service, in arrival order
        switch (f.h.kind)
        {
        case orv::atmi::FK_ADMIN_STATUS:
        case orv::atmi::FK_ADMIN_STOP: handle_admin(f); return;
        case orv::atmi::FK_WATCH: caller_confirmed(*server_endpoint(), f); return;
        case orv::atmi::FK_REPLY:
        case orv::atmi::FK_FORWARDED: deferred_relay(f); return;
        default: M_backlog->push_back(std::move(f)); return;
        }
    }
    void on_peer_closed(const std::string &peer) override { conv_peer_closed(peer); }
};

int pump(int64_t deadline_ms, bool noblock)
{
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!ep)
    {
        orv_tpset_error(TPESYSTEM, "conversation: the server endpoint is closed");
        return -1;
    }
    int timeout = -1;
    if (noblock)
        timeout = 0;
    else if (deadline_ms)
    {
        int64_t rem = deadline_ms - orv::atmi::now_ms();
        timeout = rem <= 0 ? 0 : static_cast<int>(std::min<int64_t>(rem, 1 << 30));
    }
    PumpSink sink;
    // one round of the server's loop: the signals and the user's
    // descriptors are served on the way
    return ep->wait(timeout, sink);
}

void open_conversation(const Frame &f, bool pumped)
{
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!ep)
        return;
    auto conv = orv::atmi::conv_accept(*ep, f);
    if (!conv)
        return;
    if (pumped)
        conv->pump = pump;
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    M_open->emplace(Key(f.peer, f.h.seq), std::move(conv));
}

std::shared_ptr<Conversation> find(const std::string &peer, uint64_t id)
{
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    auto it = M_open->find(Key(peer, id));
    return it == M_open->end() ? nullptr : it->second;
}

}  // namespace

bool conv_take_frame(Frame &f, bool pumped)
{
    switch (f.h.kind)
    {
    case orv::atmi::FK_CONV_CONNECT: open_conversation(f, pumped); return false;
    case orv::atmi::FK_CONV_DATA:
    case orv::atmi::FK_CONV_DISCON:
        if (auto conv = find(f.peer, f.h.seq); conv && conv->wire_cd == f.h.cd)
            conv->push(std::move(f));
        else
            ORV_LOGO(log_debug, "dropping a conversation message (kind %u) from [%s]: no such open conversation",
                     (unsigned)f.h.kind, f.peer.c_str());
        return true;
    default: return false;
    }
}

void conv_peer_closed(const std::string &peer)
{
    if (peer.empty())
        return;
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    for (auto it = M_open->lower_bound(Key(peer, 0)); it != M_open->end() && it->first.first == peer; ++it)
        it->second->push_gone();
}

std::shared_ptr<Conversation> conv_find(const Frame &connect) { return find(connect.peer, connect.h.seq); }

void conv_close(const Conversation &conv)
{
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    auto it = M_open->find(Key(conv.peer, conv.id));
    if (it != M_open->end() && it->second.get() == &conv)
        M_open->erase(it);
}

bool conv_backlog_take(Frame &out)
{
    if (M_backlog->empty())
        return false;
    out = std::move(M_backlog->front());
    M_backlog->pop_front();
    return true;
}

std::vector<std::string> conv_list()
{
    std::vector<std::string> v;
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    for (auto &[k, c] : *M_open)
        v.push_back(c->svc + " " + k.first);
    return v;
}

}  // namespace orv::srv
