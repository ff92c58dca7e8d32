// cfgfiles.cpp - finding and reading the configuration files of the buffer
// library (field tables, view files).
#include "cfgfiles.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace orv::ubf {

// Splits lists, looks for files along a directory path, checks identifiers and reads text files
// into lines. The header's load_cfg_files splits a list of names here and passes each to
// find_cfg_file, which splits its directory variable the same way. Parts that are empty or blank
// vanish, so "a, ,b" split at commas gives "a" and "b".
std::vector<std::string> split_list(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size())
    {
        size_t end = s.find(sep, pos);
        if (end == std::string::npos)
            end = s.size();
        std::string part = s.substr(pos, end - pos);
        size_t b = part.find_first_not_of(" \t");
        size_t e = part.find_last_not_of(" \t");
        if (b != std::string::npos)
            out.push_back(part.substr(b, e - b + 1));
        pos = end + 1;
    }
    return out;
}

std::string find_cfg_file(const char *dirvar, const std::string &name, std::string &tried)
{
    const char *dirs = getenv(dirvar);
    std::vector<std::string> list = split_list(dirs && *dirs ? dirs : ".", ':');
    // An absolute name ignores the search path: the single empty directory makes the loop try the
    // name as it stands.
    if (!name.empty() && name[0] == '/')
        list.assign(1, "");
    for (const std::string &d : list)
    {
        std::string path = d.empty() ? name : d + "/" + name;
        if (!tried.empty())
            tried += ", ";
        tried += path;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return "";
}

bool is_ident(const std::string &s, size_t maxlen)
{
    // The casts matter because isalpha and isalnum are undefined for negative char values.
    if (s.empty() || s.size() > maxlen || !(isalpha((unsigned char)s[0]) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_'))
            return false;
    return true;
}

bool read_lines(const std::string &path, std::vector<std::string> &lines)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line))
    {
        // Drops the carriage return that files with CRLF line ends leave behind.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // Reaching the end of the file also stops getline, so only bad() tells a read error apart.
    return !in.bad();
}

}  // namespace orv::ubf
