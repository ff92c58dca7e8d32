// domain_plan.hpp - what orvadmin boots: the servers of the domain
// configuration in the file's order, each automatic queue space's forwarder
// after them, and how to tell when an instance is ready.
#pragma once

#include <string>
#include <vector>

#include <orv/atmi/config.hpp>

#include "admin_client.hpp"
#include "commands.hpp"
#include "text_table.hpp"

namespace orv::admin {

struct DomainPlan
{
    std::string config_path;  // absolute
    std::string base_dir;     // the file's directory: commands and cwd are relative to it
    std::vector<orv::atmi::config::ServerDef> servers;
};

// Reads --config or ORV_CONFIG; false with "FILE:LINE: reason" in `err`.
bool load_plan(const Options &o, DomainPlan &plan, std::string &err);
// The same, saying "orvadmin: FILE:LINE: reason`after`" on `err`.
bool load_plan(const Options &o, DomainPlan &plan, std::ostream &err, const char *after = "");

// The instance's process has advertised its services and serves requests:
// it answers a status request with phase "running". `services` gets them.
bool instance_ready(AdminClient &ac, long pid, std::vector<std::string> &services);

// What starting one server's instances came to.
struct StartReport
{
    std::string server;
    int wanted = 0, started = 0, already = 0;
    std::vector<long> pids;             // of the instances running now
    std::vector<std::string> failures;  // one line per instance that failed
};

// Starts the instances of `s` that do not run (their records say), writes
// their records, and waits up to timeout_s until each is ready or has ended.
// A failed instance's record is left "failed"; its exit is reaped here.
StartReport start_server(const DomainPlan &plan, const orv::atmi::config::ServerDef &s, AdminClient &ac, int timeout_s);

// Starts a process for instance `instance` of `s`, its output to the
// instance's file, without recording it; -1 with `err`.
long spawn_for(const DomainPlan &plan, const orv::atmi::config::ServerDef &s, int instance, std::string &err);

// Starts one instance and records it (state "starting"); -1 with `err`.
long start_instance(const DomainPlan &plan, const orv::atmi::config::ServerDef &s, int instance, int restarts,
                    std::string &err);

// The user-log line of a ready instance: pid, program and services.
void log_started(const orv::atmi::config::ServerDef &s, int instance, long pid,
                 const std::vector<std::string> &services);

// What differs between two definitions of a server in how its processes
// are started ("env, threads"); "" when they would run the same.
std::string definition_change(const orv::atmi::config::ServerDef &was, const orv::atmi::config::ServerDef &now);

// A short fingerprint of what definition_change compares, kept in an
// instance's record so that a later supervisor sees a stale instance.
std::string definition_digest(const orv::atmi::config::ServerDef &s);

// "exit status N" or "signal N (NAME)" of a waitpid status
std::string exit_text(int status);

// "NAME[i]": an instance, for people
std::string instance_name(const std::string &server, int instance);

}  // namespace orv::admin
