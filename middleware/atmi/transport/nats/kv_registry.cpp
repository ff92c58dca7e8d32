// kv_registry.cpp - the registry bucket, its mirror in this process (kept by
// a watcher thread) and the refreshing of the entries this process owns.
#include "transport/nats/kv_registry.hpp"
#include "transport/nats/bus.hpp"
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace orv::atmi::natsnet {

namespace {

// Keeps a copy of the domain's key-value bucket in memory, so that listing entries needs no round
// trip. kv_start opens the bucket and starts watch_loop, which passes puts and deletes to apply to
// bring M_items up to date; kv_put and kv_delete change M_items themselves before they write to
// the server. M_owned holds the entries kv_refresh must write again before they expire, and
// M_stamps counts the changes of each group. These maps are shared between threads under M_mu,
// which is not held while entries are put or deleted on the server.
constexpr int64_t START_WAIT_MS = 5000;  // for the mirror's first full read

struct Item
{
    std::string value;
    int64_t seen_ms;
};

std::mutex M_mu;
std::condition_variable M_cv;
kvStore *M_kv = nullptr;
bool M_started = false, M_synced = false;
auto *M_items = new std::map<std::string, Item>;
auto *M_owned = new std::map<std::string, std::string>;
auto *M_stamps = new std::unordered_map<std::string, uint64_t>;

// Key a.b.c belongs to group a.b; a key without a dot is its own group.
std::string group_of(const std::string &key)
{
    size_t dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(0, dot);
}

void bump(const std::string &key) { (*M_stamps)[group_of(key)]++; }

// What a watcher saw: a put or a delete (caller holds M_mu).
void apply(kvEntry *e)
{
    std::string key = kvEntry_Key(e);
    if (kvEntry_Operation(e) == kvOp_Put)
    {
        std::string v((const char *)kvEntry_Value(e), (size_t)kvEntry_ValueLen(e));
        auto it = M_items->find(key);
        // A refresh with the same value renews seen_ms but leaves the stamp alone, so kv_stamp
        // shows no change.
        if (it == M_items->end() || it->second.value != v)
            bump(key);
        // An entry read at start may be older than its age here says: its
        // age comes from the server's clock, which every host shares.
        int64_t age = wall_ms() - kvEntry_Created(e) / 1000000;
        // Until the first read is complete, an entry written 2000 ms ago starts with that age,
        // ENTRY_TTL_MS at most; a negative age, from clocks that differ, counts as 0. Later
        // entries count as just seen.
        int64_t seen = now_ms() - (M_synced || age < 0 ? 0 : std::min(age, ENTRY_TTL_MS));
        (*M_items)[key] = Item{std::move(v), seen};
    }
    else
    {
        if (M_items->erase(key))
            bump(key);
        // removed by another process (e.g. a subscription dropped after its
        // service failed): no longer ours to refresh
        M_owned->erase(key);
    }
}

void watch_loop()
{
    for (;;)
    {
        kvWatcher *w = nullptr;
        natsStatus s = kvStore_WatchAll(&w, M_kv, nullptr);
        if (s != NATS_OK)
        {
            ORV_LOG(G_orv_debug, log_error, "cannot watch the registry: %s; trying again", nats_text(s));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        for (;;)
        {
            kvEntry *e = nullptr;
            s = kvWatcher_Next(&e, w, 1000);
            if (s == NATS_TIMEOUT)
                continue;
            if (s != NATS_OK)
                break;  // the watcher failed: watch anew
            std::lock_guard<std::mutex> lk(M_mu);
            // An empty entry marks the end of the values that were there at the start, which is
            // what kv_start waits for.
            if (!e)
            {
                M_synced = true;
                M_cv.notify_all();
                continue;
            }
            apply(e);
            kvEntry_Destroy(e);
        }
        ORV_LOG(G_orv_debug, log_warn, "registry watcher ended: %s; watching anew", nats_text(s));
        kvWatcher_Destroy(w);
    }
}

bool fail(const char *what, natsStatus s)
{
    orv_tpset_error(TPESYSTEM, "NATS registry: %s: %s", what, nats_text(s));
    ORV_LOG(G_orv_debug, log_error, "NATS registry: %s: %s", what, nats_text(s));
    return false;
}

bool open_bucket(Bus *b)
{
    std::string name = "orv_" + b->domain;
    natsStatus s = js_KeyValue(&M_kv, b->js, name.c_str());
    if (s == NATS_OK)
        return true;
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name.c_str();
    cfg.History = 1;
    cfg.TTL = ENTRY_TTL_MS * 1000000;  // ns: nothing outlives a vanished owner by much
    cfg.StorageType = js_FileStorage;
    s = js_CreateKeyValue(&M_kv, b->js, &cfg);
    if (s != NATS_OK && js_KeyValue(&M_kv, b->js, name.c_str()) != NATS_OK)  // made meanwhile by another
        return fail(("cannot create the bucket [" + name + "] (is JetStream enabled?)").c_str(), s);
    return true;
}

}  // namespace

// A.b becomes A_2Eb. The underscore is escaped too, as _5F, so kv_name_of can reverse it without
// doubt, and an escaped dot cannot be mistaken for the one group_of splits at.
std::string kv_key_part(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            out += (char)c;
        else
        {
            out += '_';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    return out;
}

// _2E gives 2 * 16 + 14 = 46, a dot. An escape cut short, lower-case hex digits and an empty
// result are refused.
bool kv_name_of(const std::string &part, std::string &name)
{
    name.clear();
    auto val = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for (size_t i = 0; i < part.size(); i++)
    {
        if (part[i] != '_')
        {
            name += part[i];
            continue;
        }
        if (i + 2 >= part.size())
            return false;
        int hi = val(part[i + 1]), lo = val(part[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        name += (char)(hi * 16 + lo);
        i += 2;
    }
    return !name.empty();
}

// Can be called again after a failure: a failed open is tried anew, while a timeout leaves the
// watcher running and the next call just waits for it.
bool kv_start()
{
    Bus *b = bus();
    if (!b)
        return false;
    std::unique_lock<std::mutex> lk(M_mu);
    if (!M_started)
    {
        if (!open_bucket(b))
            return false;
        M_started = true;
        std::thread(watch_loop).detach();
        // Takes the bus's mutex while M_mu is held; the bus runs its listeners after releasing its
        // own, so the two are not taken in opposite order.
        bus_on_reconnect([] {
            // what a restarted server lost comes back with the owners' next refresh
            std::lock_guard<std::mutex> lk(M_mu);
            int64_t now = now_ms();
            for (auto &kv : *M_items)
                kv.second.seen_ms = now;
        });
    }
    // The wait releases M_mu, which watch_loop needs to fill the mirror.
    if (!M_cv.wait_for(lk, std::chrono::milliseconds(START_WAIT_MS), [] { return M_synced; }))
    {
        orv_tpset_error(TPESYSTEM, "NATS registry: not read within %lld ms", (long long)START_WAIT_MS);
        return false;
    }
    return true;
}

bool kv_put(const std::string &key, const std::string &value, bool owned)
{
    if (!kv_start())
        return false;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        // Stays here if the write below fails, so kv_refresh tries it again.
        if (owned)
            (*M_owned)[key] = value;
        auto it = M_items->find(key);
        if (it == M_items->end() || it->second.value != value)
            bump(key);
        // seen at once by this process, ahead of its watcher
        (*M_items)[key] = Item{value, now_ms()};
    }
    natsStatus s = kvStore_Put(nullptr, M_kv, key.c_str(), value.data(), (int)value.size());
    if (s != NATS_OK)
        return fail(("cannot write [" + key + "]").c_str(), s);
    return true;
}

bool kv_delete(const std::string &key)
{
    if (!kv_start())
        return false;
    bool had;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        M_owned->erase(key);
        had = M_items->erase(key) > 0;
        if (had)
            bump(key);
    }
    natsStatus s = kvStore_Delete(M_kv, key.c_str());
    if (s != NATS_OK)
        ORV_LOG(G_orv_debug, log_warn, "NATS registry: cannot delete [%s]: %s", key.c_str(), nats_text(s));
    // Tells whether the mirror knew the key, not whether the server's delete worked.
    return had;
}

std::vector<std::pair<std::string, std::string>> kv_list(const std::string &prefix)
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!kv_start())
        return out;
    std::lock_guard<std::mutex> lk(M_mu);
    int64_t now = now_ms();
    // The map is sorted, so keys with the prefix stand together from lower_bound on; an empty
    // prefix lists all.
    for (auto it = M_items->lower_bound(prefix);
         it != M_items->end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    {
        if (now - it->second.seen_ms > ENTRY_TTL_MS)
        {
            // Expiry counts as a change too, or a reader that compares stamps would miss it.
            bump(it->first);
            it = M_items->erase(it);
            continue;
        }
        out.emplace_back(it->first, it->second.value);
        ++it;
    }
    return out;
}

// A count that goes up with each change this process sees: compare it with an earlier value to
// learn whether to list again. 0 means no change so far.
uint64_t kv_stamp(const std::string &group)
{
    std::lock_guard<std::mutex> lk(M_mu);
    auto it = M_stamps->find(group);
    return it == M_stamps->end() ? 0 : it->second;
}

void kv_refresh()
{
    std::map<std::string, std::string> owned;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        if (!M_started)
            return;
        // Copied, so that the mutex is not held during the writes below and apply can go on.
        owned = *M_owned;
    }
    // With entries of its own, the process leaves before the sweep below while disconnected; the
    // reconnect listener then gives the mirror a fresh age.
    if (!owned.empty() && !bus_connected())
        return;
    for (auto &[key, value] : owned)
    {
        // Writing the same value again renews its age on the server, and the watcher then renews
        // seen_ms in the mirror.
        natsStatus s = kvStore_Put(nullptr, M_kv, key.c_str(), value.data(), (int)value.size());
        if (s != NATS_OK)
        {
            ORV_LOG(G_orv_debug, log_warn, "NATS registry: cannot refresh [%s]: %s", key.c_str(), nats_text(s));
            // a server that lost its store lost the bucket: make it again
            if (Bus *b = bus())
                open_bucket(b);
            // The remaining entries are left to the next call, which writes them all again, into
            // the new bucket if one was made.
            break;
        }
    }
    // stale entries go from the mirror even when nobody lists them
    std::lock_guard<std::mutex> lk(M_mu);
    int64_t now = now_ms();
    for (auto it = M_items->begin(); it != M_items->end();)
        if (now - it->second.seen_ms > ENTRY_TTL_MS)
        {
            bump(it->first);
            it = M_items->erase(it);
        }
        else
            ++it;
}

}  // namespace orv::atmi::natsnet
