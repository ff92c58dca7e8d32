// events.hpp - event subscriptions, as libatmi offers them to the server
// runtime and the operator's tool.
//
// A subscription is a registry entry sub/<owner>.<id> (layout in
// transport.hpp) of the server endpoint <owner> that made it. tppost, in any
// process, reads them (cached until the directory changes), matches the
// event name against the whole of the event-name expression (POSIX extended),
// applies the filter (a UBF boolean expression to UBF data, a regular
// expression to the whole of STRING data; other buffer types are not
// filtered) and calls the subscription's service at its owner. A service that
// fails drops the subscription unless it has TPEVPERSIST. Entries of owners
// whose process is gone are removed by whoever finds them; a server removes
// its own when it stops.
#pragma once

#include <orv/atmi/transport.hpp>

#include <atmi.h>

#include <string>
#include <vector>

namespace orv::atmi {

constexpr size_t EVENT_EXPR_MAX = 4096;  // longest event expression or filter
constexpr size_t EVENT_NAME_MAX = 30;    // longest event name given to tppost

struct SubscriptionInfo
{
    std::string owner;  // server endpoint id
    long pid = 0;
    long id = 0;
    std::string expr;
    bool has_filter = false;
    std::string filter;
    std::string svc;
    long flags = 0;  // TPEVCTL flags
};

// Check and compile the expression and the filter (null or empty: none), and
// enter the subscription for server endpoint `owner`. The new id (> 0), or -1
// with tperrno: TPEINVAL (bad expression, filter, service or flags; logged),
// TPEOS.
long subscription_add(const std::string &owner, const char *expr, const char *filter, const TPEVCTL &ctl);

// Remove subscription `id` of `owner`: 0, or -1 with TPEINVAL when it is not
// one of owner's.
int subscription_remove(const std::string &owner, long id);

// Remove every subscription of `owner`; the number removed.
int subscription_remove_all(const std::string &owner);

// Every subscription of the domain whose owner lives (others are removed on
// the way), ordered by owner and id.
void subscription_list(std::vector<SubscriptionInfo> &out);

// A server's notifications without TPACK go from its own endpoint (null:
// none), so that a service's notification to its caller travels ahead of
// the reply, on the connection the caller uses. The server sets it when its
// endpoint opens and clears it before closing it.
void set_server_notify_endpoint(Endpoint *ep);

}  // namespace orv::atmi
