// commands.cpp - orvadmin's listings of services, servers and clients, and
// the graceful stop of servers.
#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <orv/std/env_int.hpp>
#include <orv/atmi/transport.hpp>

#include "admin_client.hpp"
#include "text_table.hpp"

namespace orv::admin {

namespace atmi = orv::atmi;
using nlohmann::json;

namespace {

// Answers the listing commands from the transport's registry and prints each as a text table or,
// with the json option, as one JSON object on `out`. The endpoint id (epid) ties the data
// together: service providers, status replies and stop confirmations are all matched to registry
// entries by it. The servers listing also asks the servers themselves for figures through
// AdminClient, while the services and clients listings read only the registry. Stopping goes in a
// fixed order: choose from one registry snapshot, send the request, then poll the registry until
// the confirmed servers have left it or time runs out.
constexpr int STATUS_TIMEOUT_MS = 3000;

// Takes a fresh registry snapshot on each call, which cmd_stop relies on when it polls for servers
// that have gone.
std::map<std::string, atmi::PeerInfo> servers_by_epid()
{
    std::vector<atmi::PeerInfo> v;
    atmi::transport().list_servers(v);
    std::map<std::string, atmi::PeerInfo> m;
    for (auto &p : v)
        m[p.epid] = p;
    return m;
}

// The live servers (by pid) or clients (by endpoint) of the domain.
std::vector<atmi::PeerInfo> listed(bool servers)
{
    std::vector<atmi::PeerInfo> v;
    if (servers)
        atmi::transport().list_servers(v);
    else
        atmi::transport().list_clients(v);
    // The order is set here so that output does not depend on the order in which the transport
    // reports peers.
    std::sort(v.begin(), v.end(), [&](const atmi::PeerInfo &a, const atmi::PeerInfo &b) {
        return servers ? a.pid < b.pid : a.epid < b.epid;
    });
    return v;
}

// "prog (pid N)", how people recognise a process
std::string describe(const atmi::PeerInfo &p) { return p.prog + " (pid " + std::to_string(p.pid) + ")"; }

// The fields shared by the JSON forms of servers and clients; cmd_servers adds its figures to this
// object.
json peer_json(const atmi::PeerInfo &p)
{
    return json{{"epid", p.epid}, {"pid", p.pid}, {"prog", p.prog}, {"node", p.node}};
}

// Reads a figure from a status reply; a missing key or text that parse_long refuses gives dflt, so
// a partial reply still yields a full row.
long to_long(const std::map<std::string, std::string> &m, const char *key, long dflt)
{
    auto it = m.find(key);
    if (it == m.end())
        return dflt;
    long v = dflt;
    return parse_long(it->second, LONG_MIN, LONG_MAX, v) ? v : dflt;
}

// A program name matches its base name with or without the extension.
bool prog_matches(const std::string &prog, const std::string &want)
{
    if (prog == want)
        return true;
    // Only the last extension is dropped: "bank.srv" matches "bank", and "a.b.c" matches "a.b" but
    // not "a".
    size_t dot = prog.rfind('.');
    return dot != std::string::npos && prog.substr(0, dot) == want;
}

// Decides whether a stop target is a pid or a program name. The empty string counts as a name,
// since all_of alone would be true for it.
bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Services and servers come from two separate registry reads, so a provider may be missing from
// the server map; it is then shown by its bare epid instead of being left out.
int cmd_services(const Options &o, std::ostream &out, std::ostream &err)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> svcs;
    atmi::transport().list_services(svcs);
    auto servers = servers_by_epid();
    // Pairs sort by service name first; the providers within one service keep the order the
    // transport gave.
    std::sort(svcs.begin(), svcs.end());
    if (o.json)
    {
        json arr = json::array();
        for (auto &[svc, providers] : svcs)
        {
            json provs = json::array();
            for (auto &epid : providers)
            {
                auto it = servers.find(epid);
                provs.push_back(it != servers.end() ? peer_json(it->second) : json{{"epid", epid}});
            }
            arr.push_back({{"service", svc}, {"servers", provs}});
        }
        out << json{{"services", arr}}.dump(2) << '\n';
        return 0;
    }
    TextTable t({"SERVICE", "SERVERS"});
    for (auto &[svc, providers] : svcs)
    {
        std::vector<std::string> who;
        for (auto &epid : providers)
        {
            auto it = servers.find(epid);
            who.push_back(it != servers.end() ? describe(it->second) : epid);
        }
        t.add({svc, join_words(who, ", ")});
    }
    t.print(out);
    return 0;
}

// A server's open conversations: which service talks with which client.
json conversations_json(const ServerStatus &st)
{
    json arr = json::array();
    for (auto &c : st.conversations)
    {
        // Splits at the first space: "DEBIT ep 7" gives service "DEBIT" and client "ep 7". Without
        // a space, substr up to npos takes the whole text as the service and the client stays
        // empty.
        size_t sp = c.find(' ');
        arr.push_back({{"service", c.substr(0, sp)}, {"client", sp == std::string::npos ? "" : c.substr(sp + 1)}});
    }
    return arr;
}

// The registry decides which rows appear, and status replies only fill in figures. A server that
// does not reply, or a failure to open the admin endpoint, therefore leaves the rows in place and
// the exit code at 0.
int cmd_servers(const Options &o, std::ostream &out, std::ostream &err)
{
    std::vector<atmi::PeerInfo> servers = listed(true);
    std::map<std::string, ServerStatus> st;
    if (!servers.empty())
    {
        AdminClient ac;
        std::string why;
        if (!ac.open(why))
            err << "orvadmin: cannot ask the servers for their figures: " << why << '\n';
        else
        {
            std::vector<std::string> epids;
            for (auto &p : servers)
                epids.push_back(p.epid);
            st = ac.status(epids, STATUS_TIMEOUT_MS);
        }
    }
    if (o.json)
    {
        json arr = json::array();
        for (auto &p : servers)
        {
            json j = peer_json(p);
            j["services"] = p.services;
            // Absence from the status map is what marks a server as not answering.
            auto it = st.find(p.epid);
            if (it != st.end())
            {
                j["requests"] = to_long(it->second.values, "requests", 0);
                j["dropped"] = to_long(it->second.values, "dropped", 0);
                j["in_flight"] = to_long(it->second.values, "in_flight", 0);
                j["threads"] = to_long(it->second.values, "threads", 1);
                // operator[] yields an empty string when the reply carries no phase; it may insert
                // the key, which is harmless in this local map but rules out making `st` const.
                j["phase"] = it->second.values["phase"];
                j["conversations"] = conversations_json(it->second);
            }
            else
            {
                // A silent server gets a null request count, and the keys dropped, in_flight,
                // threads and conversations are absent, so readers of the JSON must test for that
                // before using them.
                j["requests"] = nullptr;
                j["phase"] = "not answering";
            }
            arr.push_back(j);
        }
        out << json{{"servers", arr}}.dump(2) << '\n';
        return 0;
    }
    TextTable t({"PID", "PROGRAM", "ENDPOINT", "THREADS", "REQUESTS", "STATE", "CONV", "SERVICES"});
    for (auto &p : servers)
    {
        auto it = st.find(p.epid);
        bool ok = it != st.end();
        t.add({std::to_string(p.pid), p.prog, p.epid,
               ok ? std::to_string(to_long(it->second.values, "threads", 1)) : "-",
               ok ? std::to_string(to_long(it->second.values, "requests", 0)) : "-",
               ok ? it->second.values["phase"] : "not answering",
               ok ? std::to_string(it->second.conversations.size()) : "-", join_words(p.services, ",")});
    }
    t.print(out);
    return 0;
}

int cmd_clients(const Options &o, std::ostream &out, std::ostream &err)
{
    std::vector<atmi::PeerInfo> clients = listed(false);
    if (o.json)
    {
        json arr = json::array();
        for (auto &p : clients)
            arr.push_back(peer_json(p));
        out << json{{"clients", arr}}.dump(2) << '\n';
        return 0;
    }
    TextTable t({"PID", "PROGRAM", "ENDPOINT", "NODE"});
    for (auto &p : clients)
        t.add({std::to_string(p.pid), p.prog, p.epid, std::to_string(p.node)});
    t.print(out);
    return 0;
}

// Targets that match nothing make the result 1 but do not hold back the others: the servers that
// were found are still stopped.
int cmd_stop(const Options &o, const std::vector<std::string> &targets, std::ostream &out, std::ostream &err)
{
    if (targets.empty())
    {
        err << "orvadmin: stop needs a server: a pid or a program name\n";
        return 1;
    }
    std::vector<atmi::PeerInfo> servers = listed(true);
    std::vector<atmi::PeerInfo> chosen;
    int rc = 0;
    for (auto &t : targets)
    {
        bool found = false;
        // The whole list is scanned for each target, so one program name can choose several
        // servers. Pids are compared as text, so "0123" does not match pid 123.
        for (auto &p : servers)
            if (all_digits(t) ? std::to_string(p.pid) == t : prog_matches(p.prog, t))
            {
                found = true;
                // Targets may overlap, as when a pid and its program name are both given; the epid
                // check keeps a server from being asked and reported twice.
                if (std::none_of(chosen.begin(), chosen.end(),
                                 [&](const atmi::PeerInfo &c) { return c.epid == p.epid; }))
                    chosen.push_back(p);
            }
        if (!found)
        {
            err << "orvadmin: no server " << (all_digits(t) ? "with pid " : "named ") << t << " runs in this domain\n";
            rc = 1;
        }
    }
    if (chosen.empty())
        return 1;

    AdminClient ac;
    std::string why;
    if (!ac.open(why))
    {
        err << "orvadmin: cannot reach the servers: " << why << '\n';
        return 1;
    }
    std::vector<std::string> epids;
    for (auto &p : chosen)
        epids.push_back(p.epid);
    // a server busy with a long request on its main thread answers once it is done
    std::vector<std::string> asked = ac.stop(epids, std::max(1, o.stop_timeout_s) * 1000);
    ac.close();

    // a server has stopped once it has left the registry
    std::set<std::string> waiting(asked.begin(), asked.end());
    // One deadline shared by all servers still waited for. It starts after ac.stop has returned,
    // so time spent collecting answers is not taken from it; the steady clock keeps it unaffected
    // by changes of the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.stop_timeout_s);
    while (!waiting.empty() && std::chrono::steady_clock::now() < until)
    {
        auto now = servers_by_epid();
        // erase returns the following iterator, so the loop must not advance by itself after
        // removing an entry.
        for (auto it = waiting.begin(); it != waiting.end();)
            it = now.count(*it) ? std::next(it) : waiting.erase(it);
        if (!waiting.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    json stopped = json::array(), failed = json::array();
    for (auto &p : chosen)
    {
        // `waiting` started with confirmed servers only, so absence from it proves a stop only
        // together with `confirmed`. A server that never answered would otherwise be reported as
        // stopped.
        bool confirmed = std::find(asked.begin(), asked.end(), p.epid) != asked.end();
        bool gone = confirmed && !waiting.count(p.epid);
        std::string what = describe(p);
        if (gone)
        {
            stopped.push_back(peer_json(p));
            if (!o.json)
                out << "stopped " << what << '\n';
        }
        else
        {
            json j = peer_json(p);
            j["reason"] = confirmed ? "still running" : "did not answer";
            failed.push_back(j);
            // Failures go to `err` in JSON mode too, which keeps `out` a single parseable
            // document.
            err << "orvadmin: " << what << " "
                << (confirmed ? "was asked to stop but still runs after " + std::to_string(o.stop_timeout_s) + " s"
                              : "did not answer the stop request")
                << '\n';
            rc = 1;
        }
    }
    if (o.json)
        out << json{{"stopped", stopped}, {"failed", failed}}.dump(2) << '\n';
    return rc;
}

}  // namespace orv::admin
