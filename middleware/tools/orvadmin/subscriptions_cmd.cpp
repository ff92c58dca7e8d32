// subscriptions_cmd.cpp - orvadmin subscriptions: the domain's event
// subscriptions with their expression, filter, service, server and flags.
#include "commands.hpp"

#include <map>

#include <atmi.h>
#include <nlohmann/json.hpp>
#include <orv/atmi/events.hpp>
#include <orv/atmi/transport.hpp>

#include "text_table.hpp"

namespace orv::admin {

namespace atmi = orv::atmi;
using nlohmann::json;

namespace {

// The event subscriptions are joined with the server list, so that each one shows the program
// behind it. cmd_subscriptions() fetches both lists, maps each server's endpoint id to its
// program, and looks up a subscription's owner there. flag_names() turns the flag bits into names,
// which become an array in JSON and one comma-joined cell in the table.
std::vector<std::string> flag_names(long flags)
{
    std::vector<std::string> v;
    for (auto [bit, name] : {std::pair{TPEVSERVICE, "TPEVSERVICE"}, std::pair{TPEVQUEUE, "TPEVQUEUE"},
                             std::pair{TPEVTRAN, "TPEVTRAN"}, std::pair{TPEVPERSIST, "TPEVPERSIST"}})
        if (flags & bit)
            v.push_back(name);
    return v;
}

}  // namespace

int cmd_subscriptions(const Options &o, std::ostream &out, std::ostream &)
{
    std::vector<atmi::SubscriptionInfo> subs;
    atmi::subscription_list(subs);
    std::vector<atmi::PeerInfo> servers;
    atmi::transport().list_servers(servers);
    std::map<std::string, std::string> prog;
    // The two lists are fetched one after the other, so an owner may be missing here. The lookups
    // below use operator[], which then adds an empty program name instead of failing.
    for (auto &s : servers)
        prog[s.epid] = s.prog;
    if (o.json)
    {
        json arr = json::array();
        // A subscription without a filter gives null, which a script can tell from an empty filter
        // string; the table shows "-" instead.
        for (auto &s : subs)
            arr.push_back({{"id", s.id},
                           {"eventexpr", s.expr},
                           {"filter", s.has_filter ? json(s.filter) : json(nullptr)},
                           {"service", s.svc},
                           {"server", s.owner},
                           {"pid", s.pid},
                           {"program", prog[s.owner]},
                           {"flags", flag_names(s.flags)}});
        out << json{{"subscriptions", arr}}.dump(2) << '\n';
        return 0;
    }
    TextTable t({"ID", "EVENT", "FILTER", "SERVICE", "SERVER", "FLAGS"});
    for (auto &s : subs)
    {
        t.add({std::to_string(s.id), s.expr, s.has_filter ? s.filter : "-", s.svc,
               prog[s.owner] + " (pid " + std::to_string(s.pid) + ")", join_words(flag_names(s.flags), ",")});
    }
    t.print(out);
    return 0;
}

}  // namespace orv::admin
