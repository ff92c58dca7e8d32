// domain_runs.hpp - the server instances that orvadmin boots: their records
// under ORV_RUNDIR/boot (one file per instance, shared by boot, supervise,
// shutdown and status) and how one instance is started.
//
// A record says which process runs an instance: its pid with the process's
// start time (so a recycled pid is not mistaken for it), the state a
// supervisor gives it, its restarts and when it started. A "NAME.down" file
// tells a supervisor that `orvadmin shutdown NAME` took the server down on
// purpose, so it does not restart it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include <orv/atmi/config.hpp>

namespace orv::admin {

struct RunRecord
{
    long pid = 0;
    unsigned long long start_ticks = 0;  // the process's start time (/proc)
    std::string state;                   // starting running stopping restarting failed stopped
    int restarts = 0;
    int64_t started_ms = 0;  // wall clock, ms
    std::string why;         // of the last end, for people
    std::string def;         // definition_digest of what it was started from
    // a replacement being started after the server's definition changed
    long next_pid = 0;
    unsigned long long next_ticks = 0;
    // that replacement's process, as a record of its own
    RunRecord replacement() const
    {
        RunRecord r;
        r.pid = next_pid;
        r.start_ticks = next_ticks;
        return r;
    }
};

// ORV_RUNDIR/boot, created private on first use; "" with `err` when it cannot be.
std::string runs_dir(std::string &err);

// ORV_RUNDIR/boot/NAME.N.out: where the instance's output goes.
std::string output_path(const std::string &server, int instance);

bool read_run(const std::string &server, int instance, RunRecord &out);
void write_run(const std::string &server, int instance, const RunRecord &r);
void remove_run(const std::string &server, int instance);

// The pid of the supervisor of this domain, 0 when none runs.
long supervisor_pid();
bool claim_supervisor(std::string &err);  // false when another one runs
void release_supervisor();

bool marked_down(const std::string &server);
void mark_down(const std::string &server, bool down);

// The process's start time, 0 when it does not exist.
unsigned long long proc_start_ticks(long pid);
// The record's process still runs (same pid, same start time).
bool run_alive(const RunRecord &r);

// Starts an instance of `s` in a session of its own: the words of
// its command, ORV_THREADS, its env, in its cwd (relative to `base_dir`),
// standard input from /dev/null, output to `out_path` ("" keeps ours).
// Returns the pid, or -1 with `err`.
pid_t spawn_instance(const orv::atmi::config::ServerDef &s, const std::string &base_dir, const std::string &config_path,
                     const std::string &out_path, std::string &err);

int64_t wall_ms();

}  // namespace orv::admin
