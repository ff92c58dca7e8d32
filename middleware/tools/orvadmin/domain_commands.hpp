// domain_commands.hpp - orvadmin's commands that run a domain from its
// configuration file: boot, supervise, shutdown and status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "commands.hpp"

namespace orv::admin {

extern const char DOMAIN_USAGE[];

// Runs `cmd` when it is one of these; -1 when it is not.
int domain_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
                   std::ostream &err);

int cmd_boot(const Options &o, std::ostream &out, std::ostream &err);
int cmd_supervise(const Options &o, std::ostream &out, std::ostream &err);
int cmd_shutdown(const Options &o, const std::vector<std::string> &servers, std::ostream &out, std::ostream &err);
int cmd_status(const Options &o, std::ostream &out, std::ostream &err);

}  // namespace orv::admin
