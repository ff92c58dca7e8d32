// subscriptions.hpp - the compiled, cached form of the domain's
// subscriptions that tppost matches events against.
#pragma once

#include "notify/pattern.hpp"
#include <orv/atmi/events.hpp>

#include <memory>
#include <vector>

namespace orv::atmi {

struct CompiledSubscription
{
    SubscriptionInfo info;
    Pattern name;
    Pattern string_filter;       // compiled when the filter is a valid regex
    char *ubf_filter = nullptr;  // compiled when it is a valid UBF expression
    CompiledSubscription() = default;
    CompiledSubscription(const CompiledSubscription &) = delete;
    ~CompiledSubscription();

    // Does an event of this name and data reach this subscription?
    bool matches(const char *event, char *data) const;
};

using SubscriptionSet = std::vector<std::shared_ptr<const CompiledSubscription>>;

// The current subscriptions; read again only when the registry changed.
std::shared_ptr<const SubscriptionSet> subscriptions();

// A delivery failed: drop that subscription (a service that failed).
void subscription_drop(const SubscriptionInfo &s);
// A delivery found nobody at the owner's endpoint: when its process is gone,
// remove all its subscriptions.
void subscription_owner_unreachable(const SubscriptionInfo &s);

}  // namespace orv::atmi
