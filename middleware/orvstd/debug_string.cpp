// debug_string.cpp - parser of debug strings and of the logger configuration file.
#include "debug_string.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orv {
namespace {

// Turns key=value text into logger settings and applies the matching lines of a configuration
// file. The file reader trims each line, splits off the program name and hands the rest to the
// parser, which collects into a fresh DebugSettings and merges it into the caller's only when
// every token was good. Unset values stay at their markers, so merging layers one string over
// another and later ones win.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

void DebugSettings::merge(const DebugSettings &over)
{
    // Level 0 is a real setting; only the negative marker leaves the old level in place.
    for (int i = 0; i < TOPIC_COUNT; i++)
        if (over.lev[i] >= 0)
            lev[i] = over.lev[i];
    if (over.has_file)
    {
        // has_file travels with the name because an empty name is itself a choice, not a missing
        // one.
        has_file = true;
        file = over.file;
    }
    if (over.threaded >= 0)
        threaded = over.threaded;
}

bool parse_debug_string(std::string_view text, DebugSettings &out, std::string &err)
{
    DebugSettings got;
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && is_space(text[i]))
            i++;
        if (i >= text.size())
            break;
        size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            i++;
        std::string_view tok = text.substr(start, i - start);
        // Splits at the first '=', so a file name may contain more of them, but no whitespace,
        // which ends the token.
        size_t eq = tok.find('=');
        if (eq == std::string_view::npos)
        {
            err = "token [" + std::string(tok) + "] is not key=value";
            return false;
        }
        std::string_view key = tok.substr(0, eq), val = tok.substr(eq + 1);
        int topic = key == "orv" ? TOPIC_ORV : key == "ubf" ? TOPIC_UBF : key == "tp" ? TOPIC_TP : -1;
        if (topic >= 0)
        {
            // Exactly one digit: an empty value, "10" and "-1" are all refused.
            if (val.size() != 1 || val[0] < '0' || val[0] > '6')
            {
                err = "level [" + std::string(val) + "] of [" + std::string(key) + "] is not 0-6";
                return false;
            }
            got.lev[topic] = val[0] - '0';
        }
        else if (key == "file")
        {
            got.has_file = true;
            got.file = std::string(val);
        }
        else if (key == "threaded")
        {
            if (val == "y" || val == "Y")
                got.threaded = 1;
            else if (val == "n" || val == "N")
                got.threaded = 0;
            else
            {
                err = "threaded=[" + std::string(val) + "] is not y or n";
                return false;
            }
        }
        else
        {
            err = "unknown key [" + std::string(key) + "]";
            return false;
        }
    }
    // Reached only without errors, so "orv=5 tp=9" changes nothing, not even orv. A repeated key
    // keeps its last value.
    out.merge(got);
    return true;
}

bool read_debug_conf_impl(const std::string &path, const std::string &prog, DebugSettings &out,
                          void (*report)(void *, const std::string &), void *ctx)
{
    std::ifstream in(path);
    if (!in)
    {
        report(ctx, "cannot read logger configuration file [" + path + "]: " + strerror(errno));
        return false;
    }
    std::string line;
    long no = 0;
    while (std::getline(in, line))
    {
        no++;
        // Trimming also drops the '\r' of CRLF files and lets a '#' comment be indented.
        std::string_view s = trim(line);
        if (s.empty() || s[0] == '#')
            continue;
        size_t sp = 0;
        while (sp < s.size() && !is_space(s[sp]))
            sp++;
        std::string_view name = s.substr(0, sp);
        // "*" has no lower rank than the exact name; file order decides. "* orv=3 tp=2" and then a
        // matching "orv=5" line give orv 5, tp 2; in reverse order orv ends at 3.
        if (name != "*" && name != prog)
            continue;
        std::string err;
        // A bad line is reported and reading goes on, so the result is still true. A name with
        // nothing after it parses as an empty string and sets nothing.
        if (!parse_debug_string(s.substr(sp), out, err))
            report(ctx, path + ":" + std::to_string(no) + ": " + err + "; line ignored");
    }
    return true;
}

}  // namespace orv
