// domain_supervise.cpp - `orvadmin supervise`: boots the domain and stays in
// the foreground, restarting servers that end (with backoff and a limit),
// applying a changed configuration on SIGHUP (domain_reload.cpp) and
// stopping everything in reverse order on SIGTERM/SIGINT.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <sys/wait.h>

#include <orvstd.h>

#include "domain_commands.hpp"
#include "domain_supervisor.hpp"

namespace orv::admin {

using orv::atmi::config::ServerDef;

namespace {

// Upper limit for the wait before a restart, one minute.
constexpr int64_t MAX_BACKOFF_MS = 60000;

}  // namespace

// After start_server: take over what runs, schedule what failed.
void Supervisor::adopt(const ServerDef &s)
{
    auto &v = inst_[s.name];
    // There is one slot per configured instance, and the index is the instance number used in the
    // record's file name.
    v.resize(s.count);
    for (int i = 0; i < s.count; i++)
    {
        Instance &in = v[i];
        in.def = s;
        read_run(s.name, i, in.rec);
        RunRecord orphan = in.rec.replacement();
        if (orphan.pid)
        {
            // a supervisor ended while it started this one: it serves no slot
            if (run_alive(orphan))
                userlog("server %s: the replacement (pid %ld) that an earlier supervisor left stopped (%s)",
                        instance_name(s.name, i).c_str(), orphan.pid,
                        stop_process(instance_name(s.name, i), orphan.pid, false, orphan).c_str());
            // The leftover must be cleared from the record too, or the slot would look as if a
            // replacement were still being started.
            in.rec.next_pid = 0;
            in.rec.next_ticks = 0;
            write_run(s.name, i, in.rec);
        }
        if (run_alive(in.rec))
        {
            in.pid = in.rec.pid;
            // started from another file by boot or an earlier supervisor: replaced once it serves
            in.stale = !in.rec.def.empty() && in.rec.def != definition_digest(s);
            // ours when waitpid knows it
            int st;
            // WNOHANG gives 0 for a living child of this process and -1 for one started by
            // somebody else. The flag decides how the end is noticed later: children through reap,
            // others through run_alive in tick.
            in.child = waitpid(in.pid, &st, WNOHANG) == 0;
        }
        else if (in.rec.state == "failed")
            ended(s, i, in, in.rec.why, false);
    }
}

// Decides what becomes of a slot whose process ended or could not be started. The cases are tested
// in order: a replacement is on its way, the server is to stay down, the restart limit is reached,
// or a restart is scheduled. `clean` matters just for a server that is not restarted, as "stopped"
// instead of "failed"; with restart set, a clean exit is followed by a restart too.
void Supervisor::ended(const ServerDef &s, int i, Instance &in, const std::string &how, bool clean)
{
    std::string who = instance_name(s.name, i);
    if (in.pid)
        userlog("server %s (pid %ld) died: %s", who.c_str(), in.pid, how.c_str());
    in.pid = 0;
    in.child = false;
    in.rec.why = how;
    int64_t now = wall_ms();
    bool down = marked_down(s.name);  // orvadmin shutdown NAME: however it ended, it was asked to
    if (in.next_pid && !down)
    {
        // the replacement being started takes the slot once it serves
        in.rec.state = "restarting";
        // A time that never comes, so restart_due does not start a second process for the slot.
        in.next_start_ms = INT64_MAX;
        write_run(s.name, i, in.rec);
        return;
    }
    if (down || !s.restart)
    {
        in.rec.state = down || clean ? "stopped" : "failed";
        write_run(s.name, i, in.rec);
        return;
    }
    // The window slides: at now = 100000 ms with a window of 60 s, times before 40000 are
    // forgotten. Old restarts thus do not count against a server that has since run well.
    while (!in.restart_times.empty() && in.restart_times.front() < now - o_.restart_window_s * 1000LL)
        in.restart_times.pop_front();
    if ((int)in.restart_times.size() >= o_.max_restarts)
    {
        // restart_due acts on "restarting" alone, so this state ends the automatic restarts of the
        // slot.
        in.rec.state = "failed";
        write_run(s.name, i, in.rec);
        userlog("server %s left down: %d restarts within %d s, last end: %s", who.c_str(), o_.max_restarts,
                o_.restart_window_s, how.c_str());
        err_ << "orvadmin: " << who << " left down after " << o_.max_restarts << " restarts within "
             << o_.restart_window_s << " s (last end: " << how << ")\n";
        return;
    }
    // The wait doubles with each restart still in the window. With backoff_ms 500 the first
    // restart waits 500 ms, the fourth 500 << 3 = 4000 ms, and the ninth would wait 128000 ms but
    // is cut to 60000. The shift stops at 20 so that a long list cannot overflow the value.
    int64_t wait =
        std::min<int64_t>(MAX_BACKOFF_MS, (int64_t)o_.backoff_ms << std::min<size_t>(in.restart_times.size(), 20));
    in.restart_times.push_back(now);
    in.next_start_ms = now + wait;
    in.rec.state = "restarting";
    write_run(s.name, i, in.rec);
}

void Supervisor::reap()
{
    // Several ends may arrive as one SIGCHLD, so it waits until no ended child is left.
    for (;;)
    {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (auto &s : plan_.servers)
        {
            // The pid may belong to the slot's process or to its replacement, and the two ends are
            // handled differently.
            auto &v = inst_[s.name];
            for (size_t i = 0; i < v.size(); i++)
                if (v[i].pid == pid)
                    ended(s, (int)i, v[i], exit_text(status), WIFEXITED(status) && WEXITSTATUS(status) == 0);
                else if (v[i].next_pid == pid)
                    replacement_failed(s, (int)i, v[i], "it ended while starting (" + exit_text(status) + ")");
        }
    }
}

void Supervisor::restart_due(const ServerDef &s, int i, Instance &in, int64_t now)
{
    // A slot is started when it is empty, has no replacement under way, was scheduled by ended and
    // its wait is over.
    if (in.pid || in.next_pid || in.rec.state != "restarting" || now < in.next_start_ms)
        return;
    std::string why;
    long pid = start_instance(plan_, s, i, in.rec.restarts + 1, why);
    if (pid < 0)
    {
        // A start that fails is treated like an end: it counts against the limit and gets the
        // next, longer wait.
        ended(s, i, in, why, false);
        return;
    }
    // start_instance has written a new record. Reading it back brings the pid, start time and
    // state "starting" into memory, which tick needs to follow the instance.
    read_run(s.name, i, in.rec);
    in.pid = pid;
    in.child = true;
    in.def = s;
    in.stale = false;
}

void Supervisor::tick()
{
    // Reaping comes first, so the loop below does not ask an ended child whether it is ready.
    reap();
    int64_t now = wall_ms();
    for (auto &s : plan_.servers)
    {
        auto &v = inst_[s.name];
        for (size_t i = 0; i < v.size(); i++)
        {
            Instance &in = v[i];
            if (in.next_pid)
                check_replacement(s, (int)i, in);
            // waitpid cannot report a process that is not our child, so its end shows only in
            // /proc and its exit status stays unknown.
            if (in.pid && !in.child && !run_alive(in.rec))
                ended(s, (int)i, in, "ended (not started by this supervisor: status unknown)", false);
            else if (in.pid && in.rec.state == "starting")
            {
                std::vector<std::string> services;
                if (instance_ready(ac_, in.pid, services))
                {
                    in.rec.state = "running";
                    write_run(s.name, (int)i, in.rec);
                    // 0 means the first start, which is no restart to report.
                    if (in.rec.restarts)
                        userlog("server %s restarted (restart %d)", instance_name(s.name, (int)i).c_str(),
                                in.rec.restarts);
                    log_started(s, (int)i, in.pid, services);
                }
            }
            else
                restart_due(s, (int)i, in, now);
        }
        roll(s);
    }
}

// Blocks until the process is gone, looking every 20 ms. A child is reaped here, so reap will not
// see its end and ended does not schedule a restart. `rec` is used for processes that are not
// children, where pid and start time tell whether it still runs.
std::string Supervisor::stop_process(const std::string &who, long pid, bool child, const RunRecord &rec)
{
    kill(pid, SIGTERM);
    // At least one second is granted, even with a timeout of 0.
    int64_t until = wall_ms() + std::max(1, o_.stop_timeout_s) * 1000LL;
    for (;;)
    {
        int status = 0;
        if (child ? waitpid(pid, &status, WNOHANG) == pid : !run_alive(rec))
            return child ? exit_text(status) : "ended";
        if (wall_ms() >= until)
        {
            // it did not finish in time: it goes now
            kill(pid, SIGKILL);
            // Moves the deadline on, so the kill and its log line are repeated after 5 s at the
            // earliest, not in each round.
            until = wall_ms() + 5000;
            userlog("server %s (pid %ld) did not stop within %d s: killed", who.c_str(), pid, o_.stop_timeout_s);
        }
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

void Supervisor::stop_instance(const ServerDef &s, int i, Instance &in, const char *why)
{
    // The replacement goes first, so it cannot take over the slot while the old process is being
    // stopped.
    if (in.next_pid)
        drop_replacement(s, i, in, why);
    if (!in.pid)
        return;
    // Written before the signal is sent, so `orvadmin status` can show the state while the stop
    // lasts.
    in.rec.state = "stopping";
    write_run(s.name, i, in.rec);
    std::string who = instance_name(s.name, i);
    std::string how = stop_process(who, in.pid, in.child, in.rec);
    userlog("server %s (pid %ld) stopped: %s (%s)", who.c_str(), in.pid, why, how.c_str());
    in.pid = 0;
    in.rec.state = "stopped";
    in.rec.why = why;
    write_run(s.name, i, in.rec);
}

void Supervisor::stop_server(const ServerDef &s, const char *why)
{
    auto &v = inst_[s.name];
    // Highest instance first, the reverse of the order in which start_server starts them.
    for (int i = (int)v.size() - 1; i >= 0; i--)
        stop_instance(s, i, v[i], why);
}

// Takes the domain over, starts the servers in the order of the plan, loops until a stop signal
// comes and then stops them in reverse. The claim is made before anything is started, so a second
// supervisor gives up without touching the servers.
int Supervisor::run()
{
    std::string why;
    if (!load_plan(o_, plan_, err_, "; nothing was started"))
        return 1;
    if (!claim_supervisor(why))
    {
        err_ << "orvadmin: " << why << '\n';
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    // Blocked signals stay pending until sigtimedwait takes them, so no handler interrupts the
    // work. A SIGTERM that comes during the starts below is acted on once they are done.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (!ac_.open(why))
    {
        err_ << "orvadmin: cannot open an endpoint in the domain: " << why << '\n';
        release_supervisor();
        return 1;
    }
    userlog("supervisor started: pid %ld, configuration %s", (long)getpid(), plan_.config_path.c_str());
    for (auto &s : plan_.servers)
    {
        // Takes away the mark of an earlier shutdown; with it, ended would refuse to restart the
        // server.
        mark_down(s.name, false);
        // Failed instances do not end the supervisor: they are printed, and adopt schedules their
        // restart where the definition allows one.
        StartReport r = start_server(plan_, s, ac_, o_.stop_timeout_s);
        out_ << s.name << ": " << (r.started + r.already) << " of " << r.wanted << " running" << std::endl;
        for (auto &f : r.failures)
            err_ << "orvadmin: " << f << std::endl;
        adopt(s);
    }
    int stop_sig = 0;
    while (!stop_sig)
    {
        struct timespec ts = {0, 50 * 1000 * 1000};
        // Waits for a signal for at most 50 ms, then returns -1. SIGCHLD needs no branch of its
        // own: it ends the wait early and the tick below reaps the child.
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT)
            stop_sig = sig;
        else if (sig == SIGHUP)
            reload();
        if (!stop_sig)
            tick();
    }
    userlog("supervisor: %s: stopping every server", stop_sig == SIGTERM ? "SIGTERM" : "SIGINT");
    for (auto it = plan_.servers.rbegin(); it != plan_.servers.rend(); ++it)
        stop_server(*it, stop_sig == SIGTERM ? "supervisor got SIGTERM" : "supervisor got SIGINT");
    ac_.close();
    // Given up after the last server has stopped, so no other supervisor can claim the domain
    // while this one is still stopping it.
    release_supervisor();
    userlog("supervisor stopped");
    return 0;
}

int cmd_supervise(const Options &o, std::ostream &out, std::ostream &err)
{
    Supervisor s(o, out, err);
    return s.run();
}

}  // namespace orv::admin
