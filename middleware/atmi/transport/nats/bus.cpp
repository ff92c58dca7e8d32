// bus.cpp - the NATS connection of the process: options from configuration
// (never a built-in credential, nothing secret logged), connection state and
// the listeners of reconnections.
#include "transport/nats/bus.hpp"
#include "transport/nats/fragments.hpp"
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <atomic>
#include <condition_variable>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orv::atmi::natsnet {

namespace {

// Makes the process's one connection to NATS and tracks whether it is up. The first bus() call
// runs connect_bus, which checks the settings, connects, opens a JetStream context and marks the
// connection up; its result, or its error, is repeated to later callers. From then on the
// library's callbacks drive the state: on_disconnected and on_reconnected change M_up under M_mu
// and run the registered listeners, and a reconnection also wakes those waiting in bus_connected.
// valid_domain_name and Bus::epids_of check what goes into and comes out of subjects.
constexpr int64_t CONNECT_TIMEOUT_MS = 2000;
constexpr int64_t RECONNECT_WAIT_MS = 250;
constexpr int64_t PING_INTERVAL_MS = 2000;  // a dead TCP peer is seen within a few of these

std::mutex M_mu;
std::condition_variable M_cv;
bool M_up = false;
int64_t M_up_since = 0;
// Never deleted, so a callback on a library thread can still read the list while the process
// exits.
std::vector<std::function<void()>> *M_listeners = new std::vector<std::function<void()>>;
std::vector<std::function<void()>> *M_down_listeners = new std::vector<std::function<void()>>;

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

void on_disconnected(natsConnection *, void *)
{
    std::vector<std::function<void()>> fns;
    {
        // The list is copied and run after unlocking: M_mu is not recursive, and a listener may
        // itself call bus_connected or register another.
        std::lock_guard<std::mutex> lk(M_mu);
        M_up = false;
        fns = *M_down_listeners;
    }
    ORV_LOG(G_orv_debug, log_warn, "disconnected from NATS; reconnecting");
    for (auto &f : fns)
        f();
}

void on_reconnected(natsConnection *, void *)
{
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> lk(M_mu);
        M_up = true;
        M_up_since = now_ms();
        fns = *M_listeners;
    }
    M_cv.notify_all();
    ORV_LOG(G_orv_debug, log_info, "reconnected to NATS");
    for (auto &f : fns)
        f();
}

void on_async_error(natsConnection *, natsSubscription *, natsStatus err, void *)
{
    ORV_LOG(G_orv_debug, log_error, "NATS: %s (messages may have been dropped)", nats_text(err));
}

bool fail(const char *what, natsStatus s)
{
    orv_tpset_error(TPESYSTEM, "NATS: %s: %s", what, nats_text(s));
    return false;
}

// The server list and the credentials, all from configuration.
bool make_options(natsOptions *o, const char *url)
{
    natsStatus s = natsOptions_SetURL(o, url);
    if (s != NATS_OK)
        return fail("ORV_NATS_URL is not usable", s);
    const char *token = env("ORV_NATS_TOKEN"), *user = env("ORV_NATS_USER"), *pass = env("ORV_NATS_PASSWORD"),
               *creds = env("ORV_NATS_CREDS"), *ca = env("ORV_NATS_CA");
    if (token && (s = natsOptions_SetToken(o, token)) != NATS_OK)
        return fail("ORV_NATS_TOKEN is not usable", s);
    // Either one is enough; the other is then passed as an empty string.
    if ((user || pass) && (s = natsOptions_SetUserInfo(o, user ? user : "", pass ? pass : "")) != NATS_OK)
        return fail("ORV_NATS_USER/ORV_NATS_PASSWORD are not usable", s);
    if (creds && (s = natsOptions_SetUserCredentialsFromFiles(o, creds, nullptr)) != NATS_OK)
        return fail("ORV_NATS_CREDS is not usable", s);
    if (ca && ((s = natsOptions_SetSecure(o, true)) != NATS_OK ||
               (s = natsOptions_LoadCATrustedCertificates(o, ca)) != NATS_OK))
        return fail("ORV_NATS_CA is not usable", s);
    natsOptions_SetTimeout(o, CONNECT_TIMEOUT_MS);
    natsOptions_SetMaxReconnect(o, -1);  // for ever: the domain outlives a server restart
    natsOptions_SetReconnectWait(o, RECONNECT_WAIT_MS);
    natsOptions_SetPingInterval(o, PING_INTERVAL_MS);
    // Two pings may go unanswered, so a silent peer is given up on the third tick, after about 6
    // s.
    natsOptions_SetMaxPingsOut(o, 2);
    natsOptions_SetSendAsap(o, true);  // a call is one message: no batching delay
    natsOptions_SetDisconnectedCB(o, on_disconnected, nullptr);
    natsOptions_SetReconnectedCB(o, on_reconnected, nullptr);
    natsOptions_SetErrorHandler(o, on_async_error, nullptr);
    return true;
}

Bus *connect_bus()
{
    const char *url = env("ORV_NATS_URL");
    auto *b = new Bus;
    b->domain = env("ORV_DOMAIN") ? env("ORV_DOMAIN") : "orvane";
    std::string why;
    if (!valid_domain_name(b->domain, why))
    {
        orv_tpset_error(TPESYSTEM, "ORV_DOMAIN: %s", why.c_str());
        return nullptr;
    }
    b->node = node_id();
    if (b->node < 0 || !url)
        return nullptr;
    natsOptions *o = nullptr;
    natsStatus s = natsOptions_Create(&o);
    if (s != NATS_OK)
        return fail("cannot create connection options", s), nullptr;
    bool ok = make_options(o, url);
    if (ok && (s = natsConnection_Connect(&b->nc, o)) != NATS_OK)
        ok = fail("cannot connect to the server(s) of ORV_NATS_URL", s);
    // The connection keeps its own copy of the options, so these go whether or not connecting
    // worked.
    natsOptions_Destroy(o);
    if (ok && (s = natsConnection_JetStream(&b->js, b->nc, nullptr)) != NATS_OK)
        ok = fail("no JetStream context", s);
    if (!ok)
    {
        if (b->nc)
            natsConnection_Destroy(b->nc);
        return nullptr;
    }
    b->max_payload = natsConnection_GetMaxPayload(b->nc);
    // split_frame needs more than PART_HEAD_SIZE bytes per message to carry any of the frame; this
    // refuses a limit of 56 bytes or less.
    if (b->max_payload <= (int64_t)PART_HEAD_SIZE * 2)
    {
        natsConnection_Destroy(b->nc);
        orv_tpset_error(TPESYSTEM, "NATS: the server takes messages of at most %lld bytes, too few to be of use",
                        (long long)b->max_payload);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(M_mu);
        // The reconnect callback does not run for the first connection, so it is marked up here,
        // without calling listeners.
        M_up = true;
        M_up_since = now_ms();
    }
    ORV_LOG(G_orv_debug, log_info, "domain [%s] on NATS, node %d (largest message %lld bytes)", b->domain.c_str(),
            b->node, (long long)b->max_payload);
    return b;
}

}  // namespace

// The name becomes the first token of each subject, where '.' would start a new token and '*' or
// '>' are wildcards.
bool valid_domain_name(const std::string &name, std::string &why)
{
    if (name.empty() || name.size() > DOMAIN_NAME_MAX)
    {
        why = "domain name [" + name.substr(0, DOMAIN_NAME_MAX) + "] must have 1.." + std::to_string(DOMAIN_NAME_MAX) +
              " characters";
        return false;
    }
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
        {
            why = "domain name [" + name + "] may hold only letters, digits, '_' and '-'";
            return false;
        }
    return true;
}

// With domain d and kind ep, the subject d.ep.A.B leaves rest as A.B from offset 1 + 2 + 2, giving
// first A and second B.
bool Bus::epids_of(const char *subject, const char *kind, std::string &first, std::string *second) const
{
    first.clear();
    if (second)
        second->clear();
    if (!subject)
        return false;
    size_t dl = domain.size(), kl = strlen(kind);
    // Each strncmp also proves the subject long enough for the index after it, so the order of
    // these tests matters.
    if (strncmp(subject, domain.c_str(), dl) != 0 || subject[dl] != '.' || strncmp(subject + dl + 1, kind, kl) != 0 ||
        subject[dl + 1 + kl] != '.')
        return false;
    std::string rest(subject + dl + 2 + kl);
    size_t dot = rest.find('.');
    if (second == nullptr ? dot != std::string::npos : dot == std::string::npos)
        return false;
    first = rest.substr(0, dot);
    if (second)
        *second = rest.substr(dot + 1);
    auto ok = [](const std::string &id) { return valid_epid(id) && epid_node(id) != 0; };
    return ok(first) && (!second || ok(*second));
}

// A forked child shares its parent's connection socket but not the
// library's threads: writing to it would corrupt the parent's stream.
std::atomic<bool> M_connected_once{false}, M_forked{false};

Bus *bus()
{
    // One attempt per process: a setting that is wrong stays wrong, and the
    // refusal is repeated to every caller.
    static std::mutex mu;
    static Bus *b = nullptr;
    static bool tried = false;
    static int err = 0;
    static std::string why;
    // Checked before mu is locked: a fork copies a held mutex as held, and the child has no thread
    // to release it.
    if (M_forked)
    {
        orv_tpset_error(TPESYSTEM, "this process was forked from one joined to the domain over NATS, whose "
                                   "connection it cannot use: join in the parent after forking, or exec a program");
        return nullptr;
    }
    // Held while connecting, so callers that come at the same time wait for the one attempt and
    // share its result.
    std::lock_guard<std::mutex> lk(mu);
    if (!tried)
    {
        tried = true;
        b = connect_bus();
        // The handler runs in the child alone and is installed after success, so a process that
        // forks before joining leaves its child free to join.
        if (b && !M_connected_once.exchange(true))
            pthread_atfork(nullptr, nullptr, [] { M_forked = true; });
        if (!b)
        {
            err = tperrno;
            why = tperror_state().reason();
            ORV_LOG(G_orv_debug, log_error, "cannot join the domain over NATS: %s", why.c_str());
        }
    }
    if (!b)
        orv_tpset_error(err ? err : TPESYSTEM, "%s", why.c_str());
    return b;
}

bool bus_connected(int64_t until_ms)
{
    std::unique_lock<std::mutex> lk(M_mu);
    while (!M_up)
    {
        // With now_ms() 10000 and until_ms 10250 this waits up to 250 ms; until_ms 0 leaves a
        // negative rest and returns at once. The loop takes care of early wakeups.
        int64_t left = until_ms - now_ms();
        if (left <= 0)
            return false;
        M_cv.wait_for(lk, std::chrono::milliseconds(left));
    }
    return true;
}

// Keeps its value while the connection is down, so it does not tell whether the bus is up; 0
// before the first connection.
int64_t bus_up_since()
{
    std::lock_guard<std::mutex> lk(M_mu);
    return M_up_since;
}

// Not called for the connection made by connect_bus. A listener added while others are running
// waits for the next event, as they run from a copy.
void bus_on_reconnect(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(M_mu);
    M_listeners->push_back(std::move(fn));
}

void bus_on_disconnect(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(M_mu);
    M_down_listeners->push_back(std::move(fn));
}

const char *nats_text(natsStatus s)
{
    // The library keeps the last error per thread, so ask on the thread of the failed call and
    // before making another one.
    const char *last = nats_GetLastError(nullptr);
    return last && *last ? last : natsStatus_GetText(s);
}

}  // namespace orv::atmi::natsnet
