// domain_supervisor.hpp - the state of `orvadmin supervise`: one slot per
// configured instance with the process that fills it, the definition it was
// started from, and the replacement being started when that definition
// changed. domain_supervise.cpp runs the loop and the restarts,
// domain_reload.cpp applies a changed file.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "admin_client.hpp"
#include "commands.hpp"
#include "domain_plan.hpp"
#include "domain_runs.hpp"

namespace orv::admin {

struct Instance
{
    long pid = 0;
    bool child = false;  // ours to reap; else booted earlier and watched through /proc
    RunRecord rec;
    orv::atmi::config::ServerDef def;   // what `pid` was started from
    bool stale = false;                 // adopted, started from another definition than `def`
    std::deque<int64_t> restart_times;  // within the window
    int64_t next_start_ms = 0;
    // A replacement started from a changed definition: it takes the slot
    // once it serves, and only then is `pid` stopped.
    long next_pid = 0;
    orv::atmi::config::ServerDef next_def;
    int64_t next_deadline_ms = 0;
    void forget_replacement()
    {
        next_pid = 0;
        rec.next_pid = 0;
        rec.next_ticks = 0;
    }
};

class Supervisor
{
public:
    Supervisor(const Options &o, std::ostream &out, std::ostream &err) : o_(o), out_(out), err_(err) {}
    int run();

private:
    // domain_supervise.cpp
    void adopt(const orv::atmi::config::ServerDef &s);
    void ended(const orv::atmi::config::ServerDef &s, int i, Instance &in, const std::string &how, bool clean);
    void tick();
    void reap();
    void restart_due(const orv::atmi::config::ServerDef &s, int i, Instance &in, int64_t now);
    void stop_instance(const orv::atmi::config::ServerDef &s, int i, Instance &in, const char *why);
    void stop_server(const orv::atmi::config::ServerDef &s, const char *why);
    // Stops one process gracefully, killing it after the stop time-out; how it ended.
    std::string stop_process(const std::string &who, long pid, bool child, const RunRecord &rec);

    // domain_reload.cpp
    void reload();
    void roll(const orv::atmi::config::ServerDef &s);
    void start_replacement(const orv::atmi::config::ServerDef &s, int i, Instance &in, const std::string &what);
    void check_replacement(const orv::atmi::config::ServerDef &s, int i, Instance &in);
    void replacement_failed(const orv::atmi::config::ServerDef &s, int i, Instance &in, const std::string &how);
    void drop_replacement(const orv::atmi::config::ServerDef &s, int i, Instance &in, const char *why);
    void vacated(const orv::atmi::config::ServerDef &s, Instance &in);

    const Options &o_;
    std::ostream &out_, &err_;
    DomainPlan plan_;
    AdminClient ac_;
    std::map<std::string, std::vector<Instance>> inst_;
    // servers whose changed definition did not start: left on the previous
    // one until the next SIGHUP
    std::map<std::string, orv::atmi::config::ServerDef> held_;
};

}  // namespace orv::admin
