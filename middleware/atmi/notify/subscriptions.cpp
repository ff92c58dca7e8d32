// subscriptions.cpp - event subscriptions as registry entries: entering,
// removing and listing them, and the compiled set that tppost matches
// against, read again only when the registry directory changed.
#include "notify/subscriptions.hpp"
#include <orv/atmi/transport.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace orv::atmi {

namespace {

// Keeps event subscriptions as text entries in a registry directory, with a compiled copy cached
// in each process. subscription_add checks its input and writes an entry named after owner and id,
// and the removing functions delete by that name. Readers go through read_live, which decodes the
// entries and removes those whose owner is gone; subscriptions() compiles the result into a shared
// set and reuses it while directory stamp and domain stay the same. Adding, removing or dropping
// an entry here resets the cached stamp, so that the next tppost reads again.
const std::string SUB_DIR = "sub";
constexpr long CTL_FLAGS = TPEVSERVICE | TPEVPERSIST | TPEVTRAN;
// A directory changed this shortly before it was read may change again with
// the same time stamp: such a read is not trusted.
constexpr int64_t STAMP_MARGIN_NS = 20 * 1000000LL;

// Starts at 1 because decode and subscription_remove refuse ids of 0 and below. Ids are unique
// only within the process; the owner in the entry name tells processes apart.
std::atomic<long> M_next_id{1};

// Fields end at a newline, so one inside an expression would cut it short. Backslashes are doubled
// so that unescape can tell an escaped newline from a backslash followed by n.
std::string escape(const std::string &s)
{
    std::string o;
    for (char ch : s)
        if (ch == '\\')
            o += "\\\\";
        else if (ch == '\n')
            o += "\\n";
        else
            o += ch;
    return o;
}

std::string unescape(const std::string &s)
{
    std::string o;
    // Takes escapes in pairs: two backslashes and an n give one backslash and an n, not a newline.
    // A lone backslash at the end is kept.
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '\\' && i + 1 < s.size())
            o += s[++i] == 'n' ? '\n' : s[i];
        else
            o += s[i];
    return o;
}

std::string entry_name(const std::string &owner, long id) { return owner + "." + std::to_string(id); }

std::string encode(const SubscriptionInfo &s)
{
    std::string c = "pid=" + std::to_string(s.pid) + "\nid=" + std::to_string(s.id) + "\nsvc=" + s.svc +
                    "\nflags=" + std::to_string(s.flags) + "\nexpr=" + escape(s.expr) + "\n";
    // The line is left out when there is no filter, and decode sets has_filter only when it finds
    // one.
    if (s.has_filter)
        c += "filter=" + escape(s.filter) + "\n";
    return c;
}

// false for anything that is not a whole, well-formed entry of its name.
bool decode(const std::string &name, const std::string &text, SubscriptionInfo &s)
{
    // The last dot separates the id, so the owner part may contain dots itself.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    s.owner = name.substr(0, dot);
    if (!valid_epid(s.owner))
        return false;
    bool have_expr = false;
    for (auto &[k, v] : registry_fields(text))
    {
        if (k == "pid")
            s.pid = strtol(v.c_str(), nullptr, 10);
        else if (k == "id")
            s.id = strtol(v.c_str(), nullptr, 10);
        else if (k == "svc")
            s.svc = v;
        else if (k == "flags")
            s.flags = strtol(v.c_str(), nullptr, 10);
        else if (k == "expr")
        {
            s.expr = unescape(v);
            have_expr = true;
        }
        else if (k == "filter")
        {
            s.filter = unescape(v);
            s.has_filter = true;
        }
    }
    // The id must agree with the name: "X.7" needs id=7, and "X.07" is refused because the id is
    // written back as "7". Text that is not a number reads as 0 and fails the test for a positive
    // id.
    return have_expr && s.id > 0 && name.substr(dot + 1) == std::to_string(s.id) &&
           check_service_name(s.svc.c_str(), "subscription entry");
}

// The live subscriptions of the registry; entries of dead owners removed.
std::vector<SubscriptionInfo> read_live()
{
    std::vector<SubscriptionInfo> out;
    for (auto &[name, text] : registry_read_all(SUB_DIR))
    {
        SubscriptionInfo s;
        if (!decode(name, text, s))
        {
            ORV_LOG(G_orv_debug, log_debug, "registry entry [sub/%s] is not a subscription; ignored", name.c_str());
            continue;
        }
        if (endpoint_owner_gone(s.owner, s.pid))
        {
            ORV_LOG(G_orv_debug, log_warn, "removing subscription [sub/%s] of process %ld, which is gone", name.c_str(),
                    s.pid);
            registry_remove(SUB_DIR, name);
            continue;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Wall-clock time, because subscriptions() subtracts the directory's stamp from it. The cast comes
// before the multiplication so that it is done in 64 bits.
int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Compile what an entry holds; filters that do not compile in this process
// (e.g. a field table it lacks) match no data of that type.
std::shared_ptr<const CompiledSubscription> compile(SubscriptionInfo &&s)
{
    auto c = std::make_shared<CompiledSubscription>();
    std::string why;
    // A failure is only logged: the entry stays in the set, but an uncompiled Pattern matches
    // nothing, so it gets no events here.
    if (!c->name.compile(s.expr, why))
        ORV_LOG(G_orv_debug, log_error, "subscription %ld of [%s]: event expression [%s] does not compile here: %s",
                s.id, s.owner.c_str(), s.expr.c_str(), why.c_str());
    if (s.has_filter)
    {
        // Both forms are tried, since the buffer type is known only when an event is posted. One
        // of them may well fail; matches() then refuses data of that type.
        c->string_filter.compile(s.filter, why);
        c->ubf_filter = Bboolco(const_cast<char *>(s.filter.c_str()));
    }
    // Moved last, because the lines above still read `s`.
    c->info = std::move(s);
    return c;
}

struct Cache
{
    std::mutex mu;
    // -2 marks the set as stale and forces a new read.
    int64_t stamp = -2;
    int64_t read_at = 0;
    std::shared_ptr<const SubscriptionSet> set = std::make_shared<SubscriptionSet>();
    std::string dir;  // of the domain the set was read from
};
Cache &cache()
{
    // Allocated once and never destroyed, so it stays usable while static objects are torn down at
    // exit.
    static Cache *c = new Cache;
    return *c;
}

void forget_cache()
{
    Cache &c = cache();
    std::lock_guard<std::mutex> lk(c.mu);
    // Only the stamp is reset; callers that already hold the old set keep it.
    c.stamp = -2;
}

}  // namespace

CompiledSubscription::~CompiledSubscription()
{
    if (ubf_filter)
        Btreefree(ubf_filter);
}

// The name is tested first, then the filter by buffer type. An event without data passes any
// filter, and so does a buffer that is neither UBF nor STRING.
bool CompiledSubscription::matches(const char *event, char *data) const
{
    if (!name.matches(event))
        return false;
    if (!info.has_filter || !data)
        return true;
    char type[XATMI_TYPE_LEN + 1] = {0};
    if (tptypes(data, type, nullptr) < 0)
        return false;
    // Only a result of 1 counts, so an evaluation error is no match.
    if (strcmp(type, "UBF") == 0)
        return ubf_filter && Bboolev(reinterpret_cast<UBFH *>(data), ubf_filter) == 1;
    if (strcmp(type, "STRING") == 0)
        return string_filter.matches(data);
    return true;
}

long subscription_add(const std::string &owner, const char *expr, const char *filter, const TPEVCTL &ctl)
{
    if (!expr || !*expr || strlen(expr) > EVENT_EXPR_MAX)
    {
        orv_tpset_error(TPEINVAL, "tpsubscribe: the event expression must be 1..%zu characters", EVENT_EXPR_MAX);
        return -1;
    }
    if (filter && strlen(filter) > EVENT_EXPR_MAX)
    {
        orv_tpset_error(TPEINVAL, "tpsubscribe: the filter is longer than %zu characters", EVENT_EXPR_MAX);
        return -1;
    }
    if (!(ctl.flags & TPEVSERVICE) || (ctl.flags & ~CTL_FLAGS))
    {
        orv_tpset_error(TPEINVAL,
                        "tpsubscribe: control flags 0x%lx: TPEVSERVICE is required, and only TPEVPERSIST and "
                        "TPEVTRAN may go with it",
                        ctl.flags);
        return -1;
    }
    // name1 may fill its array without a terminating NUL, so the length is bounded by the array.
    std::string svc(ctl.name1, strnlen(ctl.name1, sizeof ctl.name1));
    if (!check_service_name(svc.c_str(), "tpsubscribe"))
        return -1;
    Pattern p;
    std::string why;
    if (!p.compile(expr, why))
    {
        orv_tpset_error(TPEINVAL, "tpsubscribe: event expression [%.64s] is not a valid regular expression: %s", expr,
                        why.c_str());
        return -1;
    }
    SubscriptionInfo s;
    // An empty filter is treated as none.
    if (filter && *filter)
    {
        Pattern fp;
        std::string fwhy;
        char *tree = Bboolco(const_cast<char *>(filter));
        // Berror is kept now, because the message below is built only after more calls. The filter
        // is accepted when either form compiles; the tree built here is just a test and is freed
        // at once.
        int berr = tree ? 0 : Berror;
        if (tree)
            Btreefree(tree);
        if (!tree && !fp.compile(filter, fwhy))
        {
            orv_tpset_error(TPEINVAL,
                            "tpsubscribe: filter [%.64s] is neither a UBF boolean expression (%s) nor a regular "
                            "expression (%s)",
                            filter, Bstrerror(berr), fwhy.c_str());
            return -1;
        }
        s.has_filter = true;
        s.filter = filter;
    }
    s.owner = owner;
    s.pid = getpid();
    // Taken only after all checks; if registry_put fails, the id is simply skipped.
    s.id = M_next_id.fetch_add(1);
    s.expr = expr;
    s.svc = svc;
    s.flags = ctl.flags;
    if (!registry_put(SUB_DIR, entry_name(owner, s.id), encode(s)))
        return -1;
    forget_cache();
    ORV_LOG(G_orv_debug, log_debug, "subscription %ld: events [%s] to [%s] of [%s]", s.id, expr, svc.c_str(),
            owner.c_str());
    return s.id;
}

int subscription_remove(const std::string &owner, long id)
{
    // The owner is part of the entry name, so a server can remove only its own ids: owner "A" with
    // id 5 looks for "A.5".
    if (id <= 0 || !registry_remove(SUB_DIR, entry_name(owner, id)))
    {
        orv_tpset_error(TPEINVAL, "tpunsubscribe: %ld is not a subscription of this server", id);
        return -1;
    }
    forget_cache();
    ORV_LOG(G_orv_debug, log_debug, "subscription %ld of [%s] removed", id, owner.c_str());
    return 0;
}

int subscription_remove_all(const std::string &owner)
{
    int n = 0;
    // The dot keeps owner "srv1" from also matching entries of "srv10".
    std::string prefix = owner + ".";
    for (auto &e : registry_read_all(SUB_DIR))
        if (e.first.compare(0, prefix.size(), prefix) == 0 && registry_remove(SUB_DIR, e.first))
            n++;
    if (n)
    {
        forget_cache();
        ORV_LOG(G_orv_debug, log_debug, "%d subscription(s) of [%s] removed", n, owner.c_str());
    }
    return n;
}

void subscription_list(std::vector<SubscriptionInfo> &out)
{
    out = read_live();
    // Ids are compared as numbers, so 2 comes before 10 within an owner.
    std::sort(out.begin(), out.end(), [](const SubscriptionInfo &a, const SubscriptionInfo &b) {
        return a.owner != b.owner ? a.owner < b.owner : a.id < b.id;
    });
}

std::shared_ptr<const SubscriptionSet> subscriptions()
{
    Cache &c = cache();
    const char *d = domain_dir();
    std::string dir = d ? d : "";
    int64_t stamp = registry_stamp(SUB_DIR);
    {
        std::lock_guard<std::mutex> lk(c.mu);
        // Stamp and domain must be unchanged, and the set must have been read more than 20 ms
        // after the directory's last change. A set read 5 ms after it is read again, one read 30
        // ms after it is reused.
        if (stamp == c.stamp && dir == c.dir && c.read_at - stamp > STAMP_MARGIN_NS)
            return c.set;
    }
    // Taken before the read, so that the margin is not overstated by the time reading takes.
    int64_t read_at = realtime_ns();
    auto set = std::make_shared<SubscriptionSet>();
    // Reading and compiling run without the lock, so threads may do this work at the same time;
    // the last to finish leaves its set in the cache.
    for (auto &s : read_live())
        set->push_back(compile(std::move(s)));
    // what read_live removed changed the directory: look again next time
    int64_t after = registry_stamp(SUB_DIR);
    std::lock_guard<std::mutex> lk(c.mu);
    // If the directory changed during the read, the set still serves this caller but is marked
    // stale for the next.
    c.stamp = after == stamp ? stamp : -2;
    c.read_at = read_at;
    c.dir = dir;
    c.set = set;
    return set;
}

void subscription_drop(const SubscriptionInfo &s)
{
    // If the entry could not be removed, for instance because it is already gone, nothing is
    // logged and the cache is kept.
    if (registry_remove(SUB_DIR, entry_name(s.owner, s.id)))
    {
        ORV_LOG(G_orv_debug, log_warn, "subscription %ld of [%s] dropped: its service [%s] failed (no TPEVPERSIST)",
                s.id, s.owner.c_str(), s.svc.c_str());
        forget_cache();
    }
}

void subscription_owner_unreachable(const SubscriptionInfo &s)
{
    // A failed call alone does not prove that the server is gone, so its process is checked first.
    // If it is gone, all of its subscriptions go, not just this one.
    if (!endpoint_owner_gone(s.owner, s.pid))
        return;
    ORV_LOG(G_orv_debug, log_warn, "server [%s] (pid %ld) is gone: removing its subscriptions", s.owner.c_str(), s.pid);
    subscription_remove_all(s.owner);
}

}  // namespace orv::atmi
