// commands.hpp - orvadmin's commands: what each lists or does, printed as
// text columns or JSON.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orv::admin {

struct Options
{
    bool json = false;
    int stop_timeout_s = 30;  // how long `stop`, `boot` and `shutdown` wait for each server
    std::string config;       // --config, else ORV_CONFIG
    int backoff_ms = 1000;    // supervise: the first wait before a restart, doubled each time
    int max_restarts = 5;     // supervise: restarts within restart_window_s before giving up
    int restart_window_s = 60;
};

// Each returns the process exit code (0 success, 1 failure); messages for
// people go to `err`.
int cmd_services(const Options &o, std::ostream &out, std::ostream &err);
int cmd_servers(const Options &o, std::ostream &out, std::ostream &err);
int cmd_clients(const Options &o, std::ostream &out, std::ostream &err);
int cmd_subscriptions(const Options &o, std::ostream &out, std::ostream &err);
int cmd_stop(const Options &o, const std::vector<std::string> &targets, std::ostream &out, std::ostream &err);

}  // namespace orv::admin
