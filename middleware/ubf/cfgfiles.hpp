// cfgfiles.hpp - finding and reading the configuration files of the buffer
// library (field tables, view files): search paths and line splitting.
#pragma once

#include <string>
#include <vector>

namespace orv::ubf {

// split `s` at every `sep`, dropping empty parts and surrounding blanks
std::vector<std::string> split_list(const std::string &s, char sep);

// first existing regular file `name` in the colon-separated directories of
// the environment variable `dirvar` (current directory when unset); "" when
// none. Tried paths are appended to `tried` for the error message.
std::string find_cfg_file(const char *dirvar, const std::string &name, std::string &tried);

// read a whole file into lines; false when it cannot be opened or read
bool read_lines(const std::string &path, std::vector<std::string> &lines);

}  // namespace orv::ubf
