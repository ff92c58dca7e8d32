// domain_reload.cpp - what `orvadmin supervise` does on SIGHUP: re-reads the
// configuration and applies the difference. Removed servers and instances
// stop, new ones start, and the instances of a server whose command, args,
// env, cwd or threads changed are replaced one at a time: the replacement
// starts beside the old process and only once it serves is the old one
// stopped gracefully, so the server's services stay available throughout.
#include <csignal>
#include <sys/wait.h>

#include <orvstd.h>

#include "domain_supervisor.hpp"

namespace orv::admin {

using orv::atmi::config::ServerDef;

void Supervisor::reload()
{
    DomainPlan next;
    std::string why;
    if (!load_plan(o_, next, why))
    {
        userlog("supervisor: SIGHUP: the configuration is not applied: %s", why.c_str());
        err_ << "orvadmin: " << why << "; the running configuration stays\n";
        return;
    }
    held_.clear();  // a SIGHUP tries a changed definition that did not start again
    for (auto it = plan_.servers.rbegin(); it != plan_.servers.rend(); ++it)
    {
        const ServerDef *n = nullptr;
        for (auto &s : next.servers)
            if (s.name == it->name)
                n = &s;
        auto &v = inst_[it->name];
        int keep = n ? n->count : 0;
        for (int i = (int)v.size() - 1; i >= keep; i--)
        {
            stop_instance(*it, i, v[i], "removed from the configuration");
            remove_run(it->name, i);
        }
        v.resize(std::min<size_t>(v.size(), keep));
        if (!n)
            inst_.erase(it->name);
    }
    plan_ = next;
    std::vector<std::string> changed;
    for (auto &s : plan_.servers)
    {
        auto &v = inst_[s.name];
        std::string what = v.empty() ? "" : definition_change(v.front().def, s);
        if (!what.empty())
        {
            changed.push_back(s.name);
            userlog("server %s: its definition changed (%s): its instances are replaced one at a time", s.name.c_str(),
                    what.c_str());
        }
        for (size_t i = 0; i < v.size(); i++)
        {
            Instance &in = v[i];
            // a server left down gets another chance with its new definition
            if (!in.pid && !in.next_pid && in.rec.state == "failed" && !definition_change(in.def, s).empty())
            {
                in.restart_times.clear();
                in.rec.state = "restarting";
                in.next_start_ms = 0;
                write_run(s.name, (int)i, in.rec);
            }
        }
        for (int i = (int)v.size(); i < s.count; i++)
        {
            v.emplace_back();
            v.back().def = s;
            long pid = start_instance(plan_, s, i, 0, why);
            if (pid < 0)
            {
                userlog("server %s could not be started: %s", instance_name(s.name, i).c_str(), why.c_str());
                v.back().rec.state = "failed";
                continue;
            }
            read_run(s.name, i, v.back().rec);
            v.back().pid = pid;
            v.back().child = true;
        }
    }
    userlog("supervisor: SIGHUP: configuration %s applied, %zu servers%s%s", plan_.config_path.c_str(),
            plan_.servers.size(), changed.empty() ? "" : ", changed: ", join_words(changed, ", ").c_str());
}

// One replacement at a time per server, for an instance that serves from
// an older definition; the others keep serving meanwhile.
void Supervisor::roll(const ServerDef &s)
{
    auto held = held_.find(s.name);
    if (held != held_.end() && definition_change(held->second, s).empty())
        return;
    auto &v = inst_[s.name];
    for (auto &in : v)
        if (in.next_pid)
            return;
    for (size_t i = 0; i < v.size(); i++)
    {
        Instance &in = v[i];
        std::string what = in.stale ? "its definition" : definition_change(in.def, s);
        if (in.pid && in.rec.state == "running" && !what.empty())
        {
            start_replacement(s, (int)i, in, what);
            return;
        }
    }
}

void Supervisor::start_replacement(const ServerDef &s, int i, Instance &in, const std::string &what)
{
    std::string who = instance_name(s.name, i), why;
    long pid = spawn_for(plan_, s, i, why);
    if (pid < 0)
    {
        userlog("server %s: its replacement could not be started: %s; pid %ld keeps running the previous "
                "definition",
                who.c_str(), why.c_str(), in.pid);
        err_ << "orvadmin: " << who << ": the changed definition could not be started: " << why << '\n';
        held_[s.name] = s;
        return;
    }
    in.next_pid = pid;
    in.next_def = s;
    in.next_deadline_ms = wall_ms() + std::max(1, o_.stop_timeout_s) * 1000LL;
    in.rec.next_pid = pid;
    in.rec.next_ticks = proc_start_ticks(pid);
    write_run(s.name, i, in.rec);
    userlog("server %s (pid %ld): %s changed: starting its replacement (pid %ld)", who.c_str(), in.pid, what.c_str(),
            pid);
}

// The replacement serves: it takes the slot, then the old process stops.
void Supervisor::check_replacement(const ServerDef &s, int i, Instance &in)
{
    if (marked_down(s.name))
    {
        drop_replacement(s, i, in, "orvadmin shutdown");
        return;
    }
    if (!definition_change(in.next_def, s).empty())
    {
        drop_replacement(s, i, in, "superseded by a newer configuration");
        return;
    }
    std::vector<std::string> services;
    if (!instance_ready(ac_, in.next_pid, services))
    {
        if (wall_ms() < in.next_deadline_ms)
            return;
        kill(in.next_pid, SIGKILL);
        waitpid(in.next_pid, nullptr, 0);
        replacement_failed(s, i, in, "it did not serve within " + std::to_string(o_.stop_timeout_s) + " s");
        return;
    }
    long pid = in.next_pid;
    RunRecord fresh = in.rec.replacement();
    fresh.state = "running";
    fresh.restarts = in.rec.restarts;
    fresh.started_ms = wall_ms();
    fresh.def = definition_digest(in.next_def);
    in.next_pid = 0;  // the record names it until the old one has stopped
    log_started(s, i, pid, services);
    stop_instance(s, i, in, "replaced after a configuration change");
    in.pid = pid;
    in.child = true;
    in.def = in.next_def;
    in.stale = false;
    in.rec = fresh;
    write_run(s.name, i, in.rec);
}

void Supervisor::replacement_failed(const ServerDef &s, int i, Instance &in, const std::string &how)
{
    std::string who = instance_name(s.name, i);
    userlog("server %s: its replacement (pid %ld) from the changed definition failed: %s; %s", who.c_str(), in.next_pid,
            how.c_str(),
            in.pid ? ("pid " + std::to_string(in.pid) + " keeps running the previous definition").c_str()
                   : "the instance is started again");
    err_ << "orvadmin: " << who << ": the changed definition did not start: " << how << " (see "
         << output_path(s.name, i) << ")\n";
    held_[s.name] = in.next_def;
    in.forget_replacement();
    vacated(s, in);
    write_run(s.name, i, in.rec);
}

// The old process died while its replacement started, and the replacement
// is gone too: the slot is restarted as if the old one had just ended.
void Supervisor::vacated(const ServerDef &s, Instance &in)
{
    if (in.pid || in.rec.state != "restarting")
        return;
    if (s.restart)
        in.next_start_ms = 0;
    else
        in.rec.state = "failed";
}

void Supervisor::drop_replacement(const ServerDef &s, int i, Instance &in, const char *why)
{
    std::string who = instance_name(s.name, i);
    long pid = in.next_pid;
    RunRecord r = in.rec.replacement();
    in.forget_replacement();
    std::string how = stop_process(who, pid, true, r);
    userlog("server %s: its replacement (pid %ld) stopped: %s (%s)", who.c_str(), pid, why, how.c_str());
    vacated(s, in);
    write_run(s.name, i, in.rec);
}

}  // namespace orv::admin
