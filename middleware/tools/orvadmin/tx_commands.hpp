// tx_commands.hpp - orvadmin's transactions command: the branches left in
// the queue spaces and their recovery. Needs no running domain.
#pragma once

#include "commands.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace orv::admin {

extern const char TX_USAGE[];

// Runs `cmd` when it is the transactions command and returns its exit code
// (0 done, 1 failed, 2 bad usage); -1 when it is not.
int tx_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
               std::ostream &err);

}  // namespace orv::admin
