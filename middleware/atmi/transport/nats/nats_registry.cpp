// nats_registry.cpp - the transport over NATS: endpoints named with their
// node, the registry of servers, clients, providers and plain directories
// in the domain's key-value bucket (kv_registry.hpp), and the ticker thread
// that keeps heartbeats and registry entries fresh.
#include "transport/backends.hpp"
#include "transport/endpoint_book.hpp"
#include "transport/nats/bus.hpp"
#include "transport/nats/kv_registry.hpp"
#include "transport/nats/liveness.hpp"
#include "transport/nats/nats_transport.hpp"
#include "transport/peer_entry.hpp"
#include <orv/atmi/tperror.hpp>

#include <orv/std/progname.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace orv::atmi::natsnet {

namespace {

// Keeps endpoints, the services they advertise and plain directory entries as keys in one
// key-value store, under the prefixes srv., clt., svc. and dir. Opening an endpoint records it in
// book_ and then writes its peer key; advertise and unadvertise also change the book first and the
// store second, and withdraw clears both. Look-ups list keys by prefix, and provider lists are
// cached until the prefix's stamp changes or they grow old. The server, client and service
// listings delete entries of dead processes of this host on the way. A detached thread, started
// with the first endpoint, drives heartbeats and refreshes.
constexpr int64_t TICK_MS = 100;

std::string peer_key(bool server, const std::string &epid) { return (server ? "srv." : "clt.") + epid; }
// The closing dot keeps one service's prefix from matching a longer name. list_services splits at
// the first dot after "svc.", so it relies on the encoded name holding none.
std::string svc_prefix(const std::string &svc) { return "svc." + kv_key_part(svc) + "."; }
std::string dir_prefix(const std::string &dir) { return "dir." + kv_key_part(dir) + "."; }

void ticker()
{
    int64_t next_beat = 0, next_refresh = 0;
    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
        int64_t now = now_ms();
        bool beat = now >= next_beat;
        // Counted from now and not from the last due time, so a late pass is not followed by a
        // burst of beats.
        if (beat)
            next_beat = now + HEARTBEAT_MS;
        // Runs on each tick and not only on a beat, so silent peers are noticed between heartbeats
        // too.
        endpoints_tick(beat);
        if (now >= next_refresh)
        {
            next_refresh = now + REFRESH_MS;
            kv_refresh();
        }
    }
}

// The vector is const and shared, so a caller can go on reading its list after another thread has
// replaced the cache entry.
struct CachedList
{
    uint64_t stamp = 0;
    std::shared_ptr<const std::vector<std::string>> providers;
};

class NatsTransport final : public Transport
{
public:
    std::unique_ptr<Endpoint> open_endpoint(EndpointRole role, const char *prog, EventLoop *loop) override
    {
        Bus *b = bus();
        if (!b || !kv_start())
            return nullptr;
        std::string node = "n" + std::to_string(b->node) + "-";
        std::string id;
        // A server id is only node and pid, such as n3-s4711, so a process can have one server
        // endpoint. Clients add a counter: n3-c4711-1, then n3-c4711-2.
        if (role == EndpointRole::server)
        {
            id = node + "s" + std::to_string(getpid());
            if (book_.has(id))
            {
                orv_tpset_error(TPEPROTO, "this process already has a server endpoint [%s]", id.c_str());
                return nullptr;
            }
        }
        else
            id = node + "c" + std::to_string(getpid()) + "-" + std::to_string(++client_seq_);
        start_ticker();
        auto ep = open_nats_endpoint(role, id, loop);
        if (!ep)
            return nullptr;
        EpState st;
        st.server = role == EndpointRole::server;
        st.prog = prog && *prog ? prog : orv::progname();
        // Goes into the book before the store is written, because withdraw finds the endpoint
        // through the book when the put fails.
        book_.add(id, st);
        if (!kv_put(peer_key(st.server, id), peer_entry_text(st.prog, b->node, st.services)))
        {
            // The caller should see why the put failed, not what the clean-up leaves in tperrno.
            KeepTpError keep;
            withdraw(*ep);
            ep->close();
            return nullptr;
        }
        return ep;
    }

    void withdraw(const Endpoint &ep) override
    {
        EpState st;
        // take also removes the record, so a second withdraw, say from the exit handler, finds
        // nothing and returns.
        if (!book_.take(ep.id(), st))
            return;
        for (auto &s : st.services)
            kv_delete(svc_prefix(s) + ep.id());
        kv_delete(peer_key(st.server, ep.id()));
    }

    int advertise(const Endpoint &ep, const char *svc) override
    {
        if (!check_service_name(svc, "advertise"))
            return -1;
        EpState st;
        int added = book_.add_service(ep.id(), svc, st);
        // Zero goes back as success without a write to the store; a negative result is an error.
        if (added <= 0)
            return added;
        Bus *b = bus();
        // This key is what look-ups find, so if it can't be written the book is put back as it
        // was. Without a node the text holds only pid and program name.
        if (!b || !kv_put(svc_prefix(svc) + ep.id(), peer_entry_text(st.prog)))
        {
            book_.undo_service(ep.id(), svc);
            return -1;
        }
        // The peer entry lists the services, so it is rewritten after each change. Look-ups go by
        // the key above, so this put does not decide the result.
        kv_put(peer_key(true, ep.id()), peer_entry_text(st.prog, b->node, st.services));
        ORV_LOG(G_orv_debug, log_debug, "[%s] advertised by [%s]", svc, ep.id().c_str());
        return 0;
    }

    int unadvertise(const Endpoint &ep, const char *svc) override
    {
        if (!check_service_name(svc, "unadvertise"))
            return -1;
        EpState st;
        if (!book_.remove_service(ep.id(), svc, st))
            return -1;
        kv_delete(svc_prefix(svc) + ep.id());
        if (Bus *b = bus())
            kv_put(peer_key(true, ep.id()), peer_entry_text(st.prog, b->node, st.services));
        return 0;
    }

    std::shared_ptr<const std::vector<std::string>> providers(const char *svc) override
    {
        if (!check_service_name(svc, "service look-up") || !kv_start())
            return nullptr;
        std::string prefix = svc_prefix(svc);
        // Taken for the prefix without its closing dot, and before the keys are listed: a change
        // that lands in between leaves the older stamp in the cache, so the next call lists again.
        uint64_t stamp = kv_stamp(prefix.substr(0, prefix.size() - 1));
        int64_t now = now_ms();
        std::shared_ptr<const std::vector<std::string>> v;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = cache_.find(svc);
            if (it != cache_.end() && it->second.stamp == stamp && now - checked_[svc] < PROVIDER_CACHE_MS)
                v = it->second.providers;
        }
        if (!v)
        {
            // Listed without holding mu_, so a slow store does not block other look-ups. Two
            // threads may both list; the later result stays in the cache.
            auto list = std::make_shared<std::vector<std::string>>();
            for (auto &[key, value] : kv_list(prefix))
            {
                std::string epid = key.substr(prefix.size());
                if (valid_epid(epid) && is_server_epid(epid) && epid_node(epid))
                    list->push_back(std::move(epid));
            }
            std::lock_guard<std::mutex> lk(mu_);
            cache_[svc] = CachedList{stamp, list};
            checked_[svc] = now;
            v = list;
        }
        // a provider whose heartbeat stopped is passed over at once, before
        // its entry expires
        bool any_gone = false;
        for (auto &p : *v)
            any_gone = any_gone || peer_known_gone(p);
        if (any_gone)
        {
            // The cached list stays whole and only a copy is filtered, so a provider that is heard
            // again is back at the next call without a new listing.
            auto live = std::make_shared<std::vector<std::string>>();
            for (auto &p : *v)
                if (!peer_known_gone(p))
                    live->push_back(p);
            v = live;
        }
        // A list that is returned has at least one provider; send_to_service depends on this when
        // it takes a remainder by the size.
        if (v->empty())
        {
            orv_tpset_error(TPENOENT, "service [%s] is not advertised", svc);
            return nullptr;
        }
        return v;
    }

    void remove_stale(const char *svc, const std::string &epid) override
    {
        {
            // Comes before the checks below, so the next look-up reads the store again even when
            // the provider is on another host and its entry stays.
            std::lock_guard<std::mutex> lk(mu_);
            cache_.erase(svc);
        }
        // Only this host's processes can be checked by pid; the others'
        // entries expire when their owner stops refreshing them.
        if (!check_service_name(svc, "registry clean-up") || !endpoint_owner_gone(epid, epid_pid(epid)) ||
            epid_node(epid) == 0)
            return;
        ORV_LOG(G_orv_debug, log_warn, "removing stale provider [%s] of [%s]: its process is gone", epid.c_str(), svc);
        remove_dead_peer(epid);
    }

    void list_services(std::vector<std::pair<std::string, std::vector<std::string>>> &out) override
    {
        out.clear();
        std::map<std::string, std::vector<std::string>> by_svc;
        for (auto &[key, value] : kv_list("svc."))
        {
            // 4 is the length of "svc.". For svc.PAY.n3-s4711 the dot is at 7, so the name is the
            // 3 characters from 4 and the id starts at 8.
            size_t dot = key.find('.', 4);
            std::string svc, epid = dot == std::string::npos ? std::string() : key.substr(dot + 1);
            if (!valid_epid(epid) || !kv_name_of(key.substr(4, dot - 4), svc) || dead_here(epid, value))
                continue;
            by_svc[svc].push_back(epid);
        }
        for (auto &kv : by_svc)
            out.emplace_back(kv.first, std::move(kv.second));
    }

    void list_servers(std::vector<PeerInfo> &out) override { list_peers("srv.", out); }
    void list_clients(std::vector<PeerInfo> &out) override { list_peers("clt.", out); }

    bool ready() override { return bus() && kv_start(); }
    bool reaches_node(int) override { return true; }

    bool put_entry(const std::string &dir, const std::string &name, const std::string &content) override
    {
        return kv_put(dir_prefix(dir) + kv_key_part(name), content);
    }

    bool remove_entry(const std::string &dir, const std::string &name) override
    {
        return kv_delete(dir_prefix(dir) + kv_key_part(name));
    }

    std::vector<std::pair<std::string, std::string>> read_entries(const std::string &dir) override
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::string prefix = dir_prefix(dir);
        for (auto &[key, value] : kv_list(prefix))
        {
            std::string name;
            if (kv_name_of(key.substr(prefix.size()), name))
                out.emplace_back(std::move(name), value);
        }
        return out;
    }

    int64_t entries_stamp(const std::string &dir) override
    {
        std::string prefix = dir_prefix(dir);
        // -1 means the store could not be started. As in providers, the stamp is for the prefix
        // without its last dot.
        return kv_start() ? (int64_t)kv_stamp(prefix.substr(0, prefix.size() - 1)) : -1;
    }

private:
    void start_ticker()
    {
        // However many endpoints open, there is one thread and one exit handler. The thread is
        // detached because ticker never returns.
        std::call_once(ticker_once_, [] {
            std::thread(ticker).detach();
            bus_on_reconnect(peers_heard_now);
            bus_on_disconnect(endpoints_disconnected);
            atexit(clean_up_at_exit);
        });
    }

    // An entry of a process of this host that is gone: removed on the way.
    bool dead_here(const std::string &epid, const std::string &text)
    {
        PeerInfo pi;
        parse_peer_entry(text, pi);
        // The pid in the entry wins, and the one in the id serves when the entry has none that can
        // be read. An id naming another node is never judged gone here, so its keys stay.
        if (!endpoint_owner_gone(epid, pi.pid ? pi.pid : epid_pid(epid)))
            return false;
        ORV_LOG(G_orv_debug, log_warn, "removing the entries of [%s]: its process %ld is gone", epid.c_str(), pi.pid);
        remove_dead_peer(epid);
        return true;
    }

    void remove_dead_peer(const std::string &epid)
    {
        // The key must end in a dot and the whole id, so no longer id that merely ends alike is
        // hit. The size test keeps the subtraction from wrapping below zero.
        for (auto &[key, value] : kv_list("svc."))
            if (key.size() > epid.size() &&
                key.compare(key.size() - epid.size() - 1, std::string::npos, "." + epid) == 0)
                kv_delete(key);
        kv_delete(peer_key(is_server_epid(epid), epid));
    }

    void list_peers(const char *kind, std::vector<PeerInfo> &out)
    {
        out.clear();
        size_t kl = strlen(kind);
        for (auto &[key, value] : kv_list(kind))
        {
            PeerInfo pi;
            pi.epid = key.substr(kl);
            // dead_here deletes keys, so it stands last: only a well-formed id with a node number
            // gets that far.
            if (!valid_epid(pi.epid) || !epid_node(pi.epid) || dead_here(pi.epid, value))
                continue;
            parse_peer_entry(value, pi);
            out.push_back(std::move(pi));
        }
    }

    static void clean_up_at_exit()
    {
        // Withdrawn before it is closed, so that others stop finding the endpoint while it is
        // still open.
        for_each_nats_endpoint([](Endpoint &ep) {
            transport().withdraw(ep);
            ep.close();
        });
    }

    std::mutex mu_;  // cache_, checked_
    EndpointBook book_;
    std::unordered_map<std::string, CachedList> cache_;
    // When each list was read, in now_ms time. It may outlive its cache_ entry, as a missing
    // cache_ entry alone forces a new listing.
    std::unordered_map<std::string, int64_t> checked_;
    std::atomic<unsigned> client_seq_{0};
    std::once_flag ticker_once_;
};

}  // namespace

// transport() keeps this in a static pointer and does not delete it, so the exit handler and the
// ticker can still use it while the process ends.
Transport *make_transport() { return new NatsTransport; }

}  // namespace orv::atmi::natsnet
