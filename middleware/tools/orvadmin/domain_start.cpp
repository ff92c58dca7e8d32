// domain_start.cpp - starting a server's instances and waiting until each
// serves or has failed; shared by boot and supervise.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <sys/wait.h>
#include <thread>

#include <orvstd.h>

#include "domain_plan.hpp"
#include "domain_runs.hpp"

namespace orv::admin {

long spawn_for(const DomainPlan &plan, const orv::atmi::config::ServerDef &s, int instance, std::string &err)
{
    // Asked first because it can put the reason into `err`; output_path has no way to report that
    // the directory is missing.
    if (runs_dir(err).empty())
        return -1;
    return spawn_instance(s, plan.base_dir, plan.config_path, output_path(s.name, instance), err);
}

// Starts the process and then writes a fresh record in state "starting". Nothing is carried over
// from the old record, so its `why` and any replacement vanish. When the start fails the old
// record is left untouched.
long start_instance(const DomainPlan &plan, const orv::atmi::config::ServerDef &s, int instance, int restarts,
                    std::string &err)
{
    long pid = spawn_for(plan, s, instance, err);
    if (pid < 0)
        return -1;
    RunRecord r;
    r.pid = pid;
    r.start_ticks = proc_start_ticks(pid);
    r.state = "starting";
    r.restarts = restarts;
    r.started_ms = wall_ms();
    // The digest lets Supervisor::adopt notice later that a running instance was started from
    // another definition.
    r.def = definition_digest(s);
    write_run(s.name, instance, r);
    return pid;
}

void log_started(const orv::atmi::config::ServerDef &s, int instance, long pid,
                 const std::vector<std::string> &services)
{
    userlog("server %s started: pid %ld, program [%s], services [%s]", instance_name(s.name, instance).c_str(), pid,
            join_words(s.argv, " ").c_str(), join_words(services, ",").c_str());
}

// Starts the missing instances first and then polls them together, so they come up side by side.
// One failure does not hold back the others; it ends up in the report. The call blocks until each
// has served, ended or run out of time.
StartReport start_server(const DomainPlan &plan, const orv::atmi::config::ServerDef &s, AdminClient &ac, int timeout_s)
{
    StartReport rep;
    rep.server = s.name;
    rep.wanted = s.count;
    std::map<int, long> pending;  // instance -> pid
    for (int i = 0; i < s.count; i++)
    {
        RunRecord r;
        // An instance that still runs is kept and not started twice. It counts as `already` even
        // when its record does not say "running" yet.
        if (read_run(s.name, i, r) && run_alive(r))
        {
            rep.already++;
            rep.pids.push_back(r.pid);
            continue;
        }
        std::string why;
        long pid = start_instance(plan, s, i, 0, why);
        if (pid < 0)
        {
            rep.failures.push_back(instance_name(s.name, i) + ": " + why);
            userlog("server %s could not be started: %s", instance_name(s.name, i).c_str(), why.c_str());
            continue;
        }
        pending[i] = pid;
    }
    // One deadline covers all instances of the server, on a clock that changes of the system time
    // do not move.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!pending.empty())
    {
        for (auto it = pending.begin(); it != pending.end();)
        {
            auto [i, pid] = *it;
            int status = 0;
            std::vector<std::string> services;
            RunRecord r;
            // Read again in each pass, so the write_run below starts from what is on disk now.
            read_run(s.name, i, r);
            // The end is tested before readiness, so a dead process is not asked for its services.
            // This reaps the child, so Supervisor::reap will not see it; adopt learns of the
            // failure from the record's state instead.
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                std::string how = exit_text(status);
                rep.failures.push_back(instance_name(s.name, i) + ": ended while starting (" + how +
                                       "); its output is in " + output_path(s.name, i));
                userlog("server %s (pid %ld) died while starting: %s", instance_name(s.name, i).c_str(), pid,
                        how.c_str());
                // asked to stop while it started (orvadmin shutdown NAME)
                r.state = marked_down(s.name) ? "stopped" : "failed";
                r.why = how;
                write_run(s.name, i, r);
                it = pending.erase(it);
            }
            else if (instance_ready(ac, pid, services))
            {
                rep.started++;
                rep.pids.push_back(pid);
                log_started(s, i, pid, services);
                r.state = "running";
                write_run(s.name, i, r);
                it = pending.erase(it);
            }
            else
                ++it;
        }
        if (pending.empty())
            break;
        if (std::chrono::steady_clock::now() >= until)
        {
            // These instances are reported but not killed, and their records stay at "starting".
            // Under a supervisor, tick goes on testing whether they serve.
            for (auto &[i, pid] : pending)
                rep.failures.push_back(instance_name(s.name, i) + " (pid " + std::to_string(pid) +
                                       "): not ready after " + std::to_string(timeout_s) + " s");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rep;
}

}  // namespace orv::admin
