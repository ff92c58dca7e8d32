// domain_status.cpp - `orvadmin status`: each configured server's instances
// (wanted, running, pids, state, restarts, uptime, requests served) and the
// servers that run in the domain without being configured.
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <orv/atmi/transport.hpp>

#include "domain_commands.hpp"
#include "domain_plan.hpp"
#include "domain_runs.hpp"
#include "text_table.hpp"

namespace orv::admin {

using nlohmann::json;

namespace {

// One line of the table. A pid of 0 and a -1 in instance, uptime_s or requests mean "nothing
// known" and are printed as "-".
struct Row
{
    std::string server;
    int instance = -1;  // -1: not configured
    long pid = 0;
    std::string prog, state;
    int restarts = 0;
    long uptime_s = -1;
    long requests = -1;
};

// The -1 for a missing key keeps "not reported" apart from a true count of 0; or_dash and or_null
// turn it into "-" and null.
long figure(const ServerStatus &st, const char *key)
{
    auto it = st.values.find(key);
    return it == st.values.end() ? -1 : atol(it->second.c_str());
}

std::string or_dash(long v) { return v < 0 ? "-" : std::to_string(v); }

json or_null(long v) { return v < 0 ? json(nullptr) : json(v); }

}  // namespace

// Joins three sources: the instance records, the peers listed in the domain and the answers those
// peers give about themselves. The JSON and the table rows are built side by side in the same
// loops, and one of the two is printed at the end. A status of 0 means the report was made, even
// when servers are down.
int cmd_status(const Options &o, std::ostream &out, std::ostream &err)
{
    DomainPlan plan;
    std::string why;
    if (!load_plan(o, plan, err))
        return 1;
    // The records are read before the peers are listed and again below: an
    // instance that a supervisor swaps for its replacement in between is
    // named by one of the two reads, so it is never shown as unconfigured.
    std::set<long> known;
    for (auto &s : plan.servers)
        for (int i = 0; i < s.count; i++)
        {
            RunRecord r;
            // Both pids are noted, because during a swap either process may be among the peers.
            if (read_run(s.name, i, r))
                known.insert({r.pid, r.next_pid});
        }
    // 0 stands for "no process" in a record, so it must not count as a known pid.
    known.erase(0);
    std::vector<orv::atmi::PeerInfo> peers;
    orv::atmi::transport().list_servers(peers);
    // Records know pids while the status answers are keyed by epid; this map leads from one to the
    // other.
    std::map<long, std::string> epid_of;
    std::vector<std::string> epids;
    for (auto &p : peers)
    {
        epid_of[p.pid] = p.epid;
        epids.push_back(p.epid);
    }
    std::map<std::string, ServerStatus> st;
    AdminClient ac;
    // With no peers, or when the client cannot be opened, `st` stays empty. The report then rests
    // on the records, and the request counts show as unknown.
    if (!epids.empty() && ac.open(why))
        st = ac.status(epids, 3000);

    // Gives null both for a process that is not listed as a peer and for a peer without a status,
    // so callers must test the result.
    auto status_of = [&](long pid) -> ServerStatus * {
        auto e = epid_of.find(pid);
        auto f = e == epid_of.end() ? st.end() : st.find(e->second);
        return f == st.end() ? nullptr : &f->second;
    };
    bool supervised = supervisor_pid() != 0;
    int64_t now = wall_ms();
    std::vector<Row> rows;
    json servers = json::array();
    for (auto &s : plan.servers)
    {
        json inst = json::array();
        int running = 0;
        for (int i = 0; i < s.count; i++)
        {
            RunRecord r;
            Row row;
            row.server = s.name;
            row.instance = i;
            row.prog = join_words(s.argv, " ");
            bool have = read_run(s.name, i, r);
            bool alive = have && run_alive(r);
            // Without a record `r` holds its defaults, so an instance that was never booted shows
            // 0 restarts.
            row.restarts = r.restarts;
            if (alive)
            {
                row.pid = r.pid;
                // This is the second of the two reads: it adds a process that took the slot after
                // the first one.
                known.insert(r.pid);
                // A replacement is not counted, so `running` cannot exceed `wanted` while two
                // processes exist for one slot.
                running++;
                // without a supervisor nobody updates the record once booted
                row.state = supervised || r.state == "stopping" ? r.state : "running";
                // For these two states the server's own word may overrule the record: "starting"
                // becomes "running" once its phase says so. A state such as "stopping" is left
                // alone, since a server may still report itself as running then.
                if (row.state == "starting" || row.state == "running")
                    if (ServerStatus *f = status_of(r.pid))
                    {
                        row.state = f->values["phase"] == "running" ? "running" : row.state;
                        row.requests = figure(*f, "requests");
                    }
                // Whole seconds, rounded down: 12900 ms since the start give 12.
                row.uptime_s = (long)((now - r.started_ms) / 1000);
            }
            else
                row.state = !have ? "not booted" : r.state == "restarting" || r.state == "failed" ? r.state : "stopped";
            // started beside it after the server's definition changed
            bool next = have && run_alive(r.replacement());
            // JSON names the replacement as one more field of its instance, while the table gives
            // it a row of its own.
            inst.push_back({{"instance", i},
                            {"pid", row.pid ? json(row.pid) : json(nullptr)},
                            {"state", row.state},
                            {"restarts", row.restarts},
                            {"uptime_s", or_null(row.uptime_s)},
                            {"requests", or_null(row.requests)},
                            {"last_end", r.why},
                            {"replacement", next ? json(r.next_pid) : json(nullptr)}});
            rows.push_back(row);
            if (next)
            {
                known.insert(r.next_pid);
                // The copy keeps server, instance, program and restarts. Uptime and requests are
                // cleared because they belong to the old process.
                Row nr = row;
                nr.pid = r.next_pid;
                ServerStatus *f = status_of(r.next_pid);
                nr.state = f && f->values["phase"] == "running" ? "running (replacement)" : "starting (replacement)";
                nr.uptime_s = nr.requests = -1;
                rows.push_back(nr);
            }
        }
        servers.push_back({{"server", s.name},
                           {"program", join_words(s.argv, " ")},
                           {"wanted", s.count},
                           {"running", running},
                           {"restart", s.restart},
                           {"instances", inst}});
    }
    json others = json::array();
    for (auto &p : peers)
    {
        // What is left is a peer that neither read of the records named, as process or as
        // replacement.
        if (known.count(p.pid))
            continue;
        Row row;
        row.pid = p.pid;
        row.prog = p.prog;
        row.state = "running (not configured)";
        auto f = st.find(p.epid);
        if (f != st.end())
            row.requests = figure(f->second, "requests");
        others.push_back({{"pid", p.pid},
                          {"prog", p.prog},
                          {"epid", p.epid},
                          {"requests", or_null(row.requests)},
                          {"services", p.services}});
        rows.push_back(row);
    }
    if (o.json)
    {
        out << json{{"config", plan.config_path},
                    {"supervised", supervised},
                    {"servers", servers},
                    {"unconfigured", others}}
                   .dump(2)
            << '\n';
        return 0;
    }
    TextTable t({"SERVER", "INST", "PID", "STATE", "RESTARTS", "UPTIME", "REQUESTS", "PROGRAM"});
    for (auto &r : rows)
        t.add({r.server.empty() ? "-" : r.server, r.instance < 0 ? "-" : std::to_string(r.instance),
               r.pid ? std::to_string(r.pid) : "-", r.state, std::to_string(r.restarts),
               r.uptime_s < 0 ? "-" : std::to_string(r.uptime_s) + "s", or_dash(r.requests), r.prog});
    out << "configuration " << plan.config_path << (supervised ? ", supervised" : "") << '\n';
    // The counts are taken from the JSON array, so both forms of the output agree.
    for (auto &s : servers)
        out << s["server"].get<std::string>() << ": " << s["running"].get<int>() << " of " << s["wanted"].get<int>()
            << " running\n";
    t.print(out);
    return 0;
}

}  // namespace orv::admin
