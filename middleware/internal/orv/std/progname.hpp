// progname.hpp - the program name used by the logger configuration file and
// the user log: the script of an interpreter, else the executable's base name.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// never empty; computed on first use
const std::string &progname();
// set it explicitly (a server may know its name better than the command line)
void set_progname(std::string_view name);

}  // namespace orv
