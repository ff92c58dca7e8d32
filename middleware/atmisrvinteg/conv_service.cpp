// conv_service.cpp - the open conversations of a server by originator and
// id, and the routing of their frames.
#include "conv_service.hpp"

#include <map>
#include <mutex>

#include <atmi.h>
#include <orvstd.h>

#include "server_state.hpp"

namespace orv::srv {

namespace {

using orv::atmi::Conversation;
using orv::atmi::Frame;
using Key = std::pair<std::string, uint64_t>;  // originator endpoint, id

// Guards M_open only. A lookup hands out a shared_ptr, so a conversation is used after the lock is
// released and outlives its erasure from the map.
std::mutex M_conv_mutex;
// Allocated once and not deleted here, so no static destructor can take the map away from threads
// still running at process exit.
std::map<Key, std::shared_ptr<Conversation>> *M_open = new std::map<Key, std::shared_ptr<Conversation>>;

void open_conversation(const Frame &f)
{
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!ep)
        return;
    auto conv = orv::atmi::conv_accept(*ep, f);
    if (!conv)
        return;
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    // emplace leaves an existing entry alone: a second connect with the same originator and id
    // does not replace the open conversation, and the new one is dropped.
    M_open->emplace(Key(f.peer, f.h.seq), std::move(conv));
}

std::shared_ptr<Conversation> find(const std::string &peer, uint64_t id)
{
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    auto it = M_open->find(Key(peer, id));
    return it == M_open->end() ? nullptr : it->second;
}

}  // namespace

// A connect yields false even when nothing was opened; dispatch_request then gets null from
// conv_find and drops it.
bool conv_take_frame(Frame &f)
{
    switch (f.h.kind)
    {
    case orv::atmi::FK_CONV_CONNECT: open_conversation(f); return false;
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
    // Ids are unsigned and keys sort by peer first, so (peer, 0) is the lowest possible key of
    // this peer and its conversations follow in one run. They are only told here; conv_close
    // removes them.
    for (auto it = M_open->lower_bound(Key(peer, 0)); it != M_open->end() && it->first.first == peer; ++it)
        it->second->push_gone();
}

std::shared_ptr<Conversation> conv_find(const Frame &connect) { return find(connect.peer, connect.h.seq); }

void conv_close(const Conversation &conv)
{
    std::lock_guard<std::mutex> lk(M_conv_mutex);
    auto it = M_open->find(Key(conv.peer, conv.id));
    // The address is compared too, so closing a conversation cannot erase another one stored under
    // the same key.
    if (it != M_open->end() && it->second.get() == &conv)
        M_open->erase(it);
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
