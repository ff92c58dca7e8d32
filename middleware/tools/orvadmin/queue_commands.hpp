// queue_commands.hpp - orvadmin's queue commands: list the queues of the
// queue spaces, show the messages of a queue, delete one message. They look
// at ORV_QDIR directly and need no running domain.
#pragma once

#include "commands.hpp"

#include <atmi.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace orv::admin {

// Usage lines of the queue commands, for orvadmin's help text.
extern const char QUEUE_USAGE[];

// The queue spaces that have a file in `dir` (ORV_QDIR).
std::set<std::string> space_files(const std::string &dir);

// What a failed queue call says: its diagnostic text, else its error's.
std::string failure_text(const TPQCTL &ctl);

// Runs `cmd` when it is a queue command and returns its exit code (0 done,
// 1 failed, 2 bad usage); -1 when `cmd` is not a queue command.
int queue_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
                  std::ostream &err);

}  // namespace orv::admin
