// domain_boot.cpp - `orvadmin boot` (start what the configuration names and
// does not run) and `orvadmin shutdown` (graceful, in reverse order).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>
#include <orvstd.h>

#include "domain_commands.hpp"
#include "domain_plan.hpp"
#include "domain_runs.hpp"

namespace orv::admin {

using nlohmann::json;

// Dispatches the domain commands and carries out boot and shutdown. Both first load the plan from
// the configuration and then look for a running supervisor, because that process starts and
// restarts the servers itself. Boot refuses to run beside one; otherwise it starts servers in plan
// order. Shutdown walks the plan backwards and finds processes through the run records, or hands
// the whole job to the supervisor when no server is named. Run records and down marks are the
// state that passes between separate orvadmin processes.
const char DOMAIN_USAGE[] = "  boot                  start the servers of the domain configuration (--config\n"
                            "                        FILE, else ORV_CONFIG) that do not run, in the file's\n"
                            "                        order, waiting until each serves (--timeout)\n"
                            "  supervise             boot, then stay in the foreground: restart servers with\n"
                            "                        restart=\"yes\" that end (--backoff MS, --max-restarts N\n"
                            "                        within --restart-window SECS), SIGHUP applies a changed\n"
                            "                        file (a changed server's instances are replaced one at a\n"
                            "                        time), SIGTERM/SIGINT stop every server in reverse order\n"
                            "  shutdown [SERVER...]  stop the booted servers (or the named ones) gracefully,\n"
                            "                        in reverse order, waiting for each\n"
                            "  status                each configured server: instances wanted and running,\n"
                            "                        pids, state, restarts, uptime, requests served; and the\n"
                            "                        servers that run without being configured\n";

namespace {

json report_json(const StartReport &r)
{
    return json{{"server", r.server},           {"wanted", r.wanted}, {"started", r.started},
                {"already_running", r.already}, {"pids", r.pids},     {"failures", r.failures}};
}

// Waits until the process has ended; false after timeout_s.
bool wait_gone(const RunRecord &r, int timeout_s)
{
    // Polls because the process was usually started by another orvadmin run and so is no child
    // that waitpid could wait for. Liveness is tested before the deadline, so a process that has
    // already ended gives true even with a timeout of 0.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (run_alive(r))
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

// One server's failure sets the exit code to 1 but does not end the loop, so the servers after it
// are still started.
int cmd_boot(const Options &o, std::ostream &out, std::ostream &err)
{
    DomainPlan plan;
    std::string why;
    if (!load_plan(o, plan, err, "; nothing was started"))
        return 1;
    // two starters of one domain would each start what the other restarts
    if (long sup = supervisor_pid())
    {
        err << "orvadmin: a supervisor (pid " << sup
            << ") runs this domain and starts its servers; send it SIGHUP to apply a changed file\n";
        return 1;
    }
    AdminClient ac;
    if (!ac.open(why))
    {
        err << "orvadmin: cannot open an endpoint in the domain: " << why << '\n';
        return 1;
    }
    int rc = 0;
    json arr = json::array();
    for (auto &s : plan.servers)
    {
        // Lifts the mark that cmd_shutdown may have left, which tells a supervisor to keep this
        // server down.
        mark_down(s.name, false);
        StartReport r = start_server(plan, s, ac, o.stop_timeout_s);
        if (!r.failures.empty())
            rc = 1;
        arr.push_back(report_json(r));
        // In JSON mode the failures are part of the report, so neither the summary line nor the
        // messages below are printed.
        if (o.json)
            continue;
        // With 3 wanted, 1 running before and 1 started now, this prints "2 of 3 running (1
        // already)".
        out << s.name << ": " << (r.started + r.already) << " of " << r.wanted << " running";
        if (r.already)
            out << " (" << r.already << " already)";
        out << '\n';
        for (auto &f : r.failures)
            err << "orvadmin: " << f << '\n';
    }
    if (o.json)
        out << json{{"servers", arr}}.dump(2) << '\n';
    return rc;
}

// Works in three ways. With a supervisor and no names, it signals the supervisor and waits for it
// to end. With a supervisor and names, it marks each server down before signalling its instances.
// Without a supervisor, it signals the instances and updates their records itself.
int cmd_shutdown(const Options &o, const std::vector<std::string> &names, std::ostream &out, std::ostream &err)
{
    DomainPlan plan;
    if (!load_plan(o, plan, err))
        return 1;
    // Every name is checked before anything is signalled, so a misspelt last name leaves all
    // servers running.
    for (auto &n : names)
        if (std::none_of(plan.servers.begin(), plan.servers.end(), [&](auto &s) { return s.name == n; }))
        {
            err << "orvadmin: the configuration " << plan.config_path << " names no server " << n << '\n';
            return 1;
        }
    long sup = supervisor_pid();
    if (names.empty() && sup)
    {
        // the supervisor stops them in order and then ends itself
        kill(sup, SIGTERM);
        // wait_gone needs a record, so one is built in memory for the supervisor. The start ticks
        // go with the pid because the system can give a pid to a new process.
        RunRecord r;
        r.pid = sup;
        r.start_ticks = proc_start_ticks(sup);
        // The supervisor stops its servers before it ends, so the allowance grows with their
        // number: 30 s and 4 servers give 120 s. The lower bounds of 1 keep it above zero for a
        // zero timeout or an empty plan.
        int per = std::max(1, o.stop_timeout_s);
        if (!wait_gone(r, per * (int)std::max<size_t>(1, plan.servers.size())))
        {
            err << "orvadmin: the supervisor (pid " << sup << ") still runs\n";
            return 1;
        }
        // Here "stopped" is a string and there is no "failed" key, unlike the arrays printed at
        // the end of the function; readers of the JSON must accept both shapes.
        out << (o.json ? json{{"stopped", "supervisor"}, {"pid", sup}}.dump(2)
                       : "stopped the supervisor (pid " + std::to_string(sup) + ") and its servers")
            << '\n';
        return 0;
    }
    int rc = 0;
    json stopped = json::array(), failed = json::array();
    for (auto it = plan.servers.rbegin(); it != plan.servers.rend(); ++it)
    {
        auto &s = *it;
        if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end())
            continue;
        if (sup)
            mark_down(s.name, true);  // so that the supervisor leaves it down
        for (int i = s.count - 1; i >= 0; i--)
        {
            RunRecord r;
            // Without a readable record there is no known process for this slot.
            if (!read_run(s.name, i, r))
                continue;
            RunRecord next = r.replacement();
            // a replacement a supervisor was starting when it went away
            if (run_alive(next) && !sup)
            {
                // The replacement goes before the old process. When a supervisor runs, this is
                // left to it: its check_replacement drops the replacement once it sees the down
                // mark.
                kill(next.pid, SIGTERM);
                wait_gone(next, o.stop_timeout_s);
            }
            // A record can outlive its process, so this check must come before the signal; the pid
            // might by now belong to something else.
            if (!run_alive(r))
                continue;
            kill(r.pid, SIGTERM);
            std::string who = instance_name(s.name, i) + " (pid " + std::to_string(r.pid) + ")";
            if (!wait_gone(r, o.stop_timeout_s))
            {
                // No SIGKILL follows: the process is left running, its record stays as it was, and
                // the loop goes on to the next instance.
                err << "orvadmin: " << who << " still runs after " << o.stop_timeout_s << " s\n";
                failed.push_back(who);
                rc = 1;
                continue;
            }
            // A running supervisor keeps the records of its instances, so only without one does
            // this command write the final state, and only after the process has gone.
            if (!sup)
            {
                userlog("server %s stopped: orvadmin shutdown", who.c_str());
                r.state = "stopped";
                r.why = "orvadmin shutdown";
                write_run(s.name, i, r);
            }
            stopped.push_back(who);
            if (!o.json)
                out << "stopped " << who << '\n';
        }
    }
    if (o.json)
        out << json{{"stopped", stopped}, {"failed", failed}}.dump(2) << '\n';
    return rc;
}

// Returns -1 for a command that is not handled here, 2 for wrong usage, and otherwise the exit
// code of the command itself.
int domain_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
                   std::ostream &err)
{
    if (cmd != "boot" && cmd != "supervise" && cmd != "shutdown" && cmd != "status")
        return -1;
    if (cmd != "shutdown" && !args.empty())
    {
        err << "orvadmin: " << cmd << " takes no arguments\n";
        return 2;
    }
    if (cmd == "boot")
        return cmd_boot(o, out, err);
    if (cmd == "supervise")
        return cmd_supervise(o, out, err);
    if (cmd == "shutdown")
        return cmd_shutdown(o, args, out, err);
    // Only "status" can reach this point, because the first test let through just four names. A
    // new command must be added to that test and get its own branch above.
    return cmd_status(o, out, err);
}

}  // namespace orv::admin
