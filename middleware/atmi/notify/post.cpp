// post.cpp - tppost: an event goes to every subscription whose expression
// and filter match, each delivered as a call of its service at the server
// that subscribed; the result is the number of services that took it.
#include "client/context.hpp"
#include "notify/subscriptions.hpp"
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cstring>

namespace orv::atmi {

namespace {

// Posts an event by calling the service of each matching subscription and counting the calls that
// succeed. tppost checks its arguments, takes the current context and the compiled set from
// subscriptions(), and starts one call per match, encoding the data once. Unless TPNOREPLY is
// given, a second loop then collects the outcomes through the descriptors kept in Delivery, and a
// failure there can remove the subscription.
constexpr long POST_FLAGS = TPNOTRAN | TPNOREPLY | TPSIGRSTRT | TPNOTIME | TPNOBLOCK;

bool check_post(const char *event, char *data, long flags)
{
    if (flags & ~POST_FLAGS)
    {
        orv_tpset_error(TPEINVAL, "tppost: flags 0x%lx are not valid here", flags & ~POST_FLAGS);
        return false;
    }
    if (!event || !*event || strlen(event) > EVENT_NAME_MAX)
    {
        orv_tpset_error(TPEINVAL, "tppost: the event name must be 1..%zu characters", EVENT_NAME_MAX);
        return false;
    }
    if (data && !orv_is_typed_buffer(data))
    {
        orv_tpset_error(TPEINVAL, "tppost: event [%s]: the data is not a typed buffer", event);
        return false;
    }
    return true;
}

struct Delivery
{
    // Shared ownership keeps the subscription's details valid for delivery_failed, even if the
    // cache has moved on to a newer set.
    std::shared_ptr<const CompiledSubscription> sub;
    int cd = 0;
};

// A delivery that failed: the subscription goes unless it persists.
void delivery_failed(const SubscriptionInfo &s, int err, const char *event)
{
    ORV_LOG(G_orv_debug, log_warn, "tppost [%s]: [%s] of [%s] did not take it: %s", event, s.svc.c_str(),
            s.owner.c_str(), tpstrerror(err));
    if (err == TPETIME)
        return;  // slow, not failed
    if (!(s.flags & TPEVPERSIST))
        subscription_drop(s);
}

}  // namespace

}  // namespace orv::atmi

using namespace orv::atmi;

extern "C" int tppost(char *eventname, char *data, long len, long flags)
{
    if (!check_post(eventname, data, flags))
        return -1;
    Context *c = ctx_current();
    if (!c || !ctx_endpoint(*c))
        return -1;
    int64_t deadline = ctx_call_deadline(*c, flags);
    // This set does not change while it is walked: dropping a subscription below removes the
    // registry entry and makes the cache stale, but leaves the set alone.
    auto subs = subscriptions();
    std::vector<Delivery> out;
    std::string body;
    bool encoded = false;
    for (auto &s : *subs)
    {
        if (!s->matches(eventname, data))
            continue;
        // Encoding waits for the first match, so an event nobody subscribed to costs no encoding
        // and cannot fail on it.
        if (!encoded)
        {
            if (!buffer_to_wire(data, len, body))
                return -1;
            encoded = true;
        }
        const SubscriptionInfo &si = s->info;
        // The transaction is passed on only when the caller did not give TPNOTRAN and the
        // subscription asked for it with TPEVTRAN.
        std::string tranid = (!(flags & TPNOTRAN) && (si.flags & TPEVTRAN)) ? c->tranid : std::string();
        long call_flags = flags & (TPNOREPLY | TPNOBLOCK);
        int cd = ctx_call_endpoint(*c, si.owner, si.svc.c_str(), body, call_flags, deadline, tranid);
        if (cd < 0)
        {
            // Saved first, since the calls that follow may change tperrno.
            int err = tperrno;
            if (err == TPENOENT)
                subscription_owner_unreachable(si);
            else
                ORV_LOG(G_orv_debug, log_warn, "tppost [%s]: cannot deliver to [%s] of [%s]: %s", eventname,
                        si.svc.c_str(), si.owner.c_str(), tpstrerror(err));
            continue;
        }
        out.push_back(Delivery{s, cd});
    }
    int took = 0;
    // Without replies, a call that was started counts as taken: three matches with one unreachable
    // give 2. Otherwise all calls are already under way before the first outcome is awaited, and
    // they share one deadline.
    if (flags & TPNOREPLY)
        took = (int)out.size();
    else
        for (auto &d : out)
        {
            int err = ctx_call_outcome(*c, d.cd, deadline);
            if (err == 0)
                took++;
            else
                delivery_failed(d.sub->info, err, eventname);
        }
    ORV_LOG(G_orv_debug, log_debug, "tppost [%s]: %d of %zu matching subscription(s) took it", eventname, took,
            out.size());
    tperrno = 0;
    return took;
}
