// debug_string.hpp - the logger's debug strings ("orv=5 tp=4 file=/tmp/a.log
// threaded=n") and the configuration file of lines "PROGNAME DEBUGSTRING".
#pragma once

#include <string>
#include <string_view>

namespace orv {

enum Topic
{
    TOPIC_ORV = 0,
    TOPIC_UBF = 1,
    TOPIC_TP = 2,
    TOPIC_COUNT = 3
};

// what a debug string sets; -1 / has_file false: left as it is
struct DebugSettings
{
    int lev[TOPIC_COUNT] = {-1, -1, -1};
    bool has_file = false;
    std::string file;  // empty: standard error
    int threaded = -1;

    void merge(const DebugSettings &over);
};

// false with err saying what is wrong; out is then untouched
bool parse_debug_string(std::string_view text, DebugSettings &out, std::string &err);

// the lines of the file that apply to prog ("*" or prog itself), in file
// order; malformed lines are reported through report(where, what) and skipped.
// false when the file cannot be read (reported as well).
template <class Report>
bool read_debug_conf(const std::string &path, const std::string &prog, DebugSettings &out, Report report);

bool read_debug_conf_impl(const std::string &path, const std::string &prog, DebugSettings &out,
                          void (*report)(void *, const std::string &), void *ctx);

template <class Report>
bool read_debug_conf(const std::string &path, const std::string &prog, DebugSettings &out, Report report)
{
    return read_debug_conf_impl(
        path, prog, out, [](void *c, const std::string &msg) { (*static_cast<Report *>(c))(msg); }, &report);
}

}  // namespace orv
