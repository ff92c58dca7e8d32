// help.hpp - orvadmin's help: the whole usage text, and the part about one
// command as a usage line and its description.
#pragma once

#include <string>

namespace orv::admin {

// Every command and option.
std::string usage();

// "usage: orvadmin [OPTIONS] SYNTAX" and the command's description as
// sentences; "" when there is no such command.
std::string usage_of(const std::string &cmd);

}  // namespace orv::admin
