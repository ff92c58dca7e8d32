// env_int.cpp - bounded whole numbers from text and from the environment.
#include <orv/std/env_int.hpp>

#include <charconv>
#include <cstdlib>

namespace orv {

// Turns text into a bounded whole number. parse_long leaves out untouched on failure; env_long
// runs a variable's value through it and words the complaint.
bool parse_long(std::string_view text, long min, long max, long &out)
{
    if (!text.empty() && text[0] == '+')
    {
        text.remove_prefix(1);
        // from_chars takes a minus sign itself, so "+-5" would otherwise pass as -5.
        if (!text.empty() && text[0] == '-')
            return false;
    }
    long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool env_long(const char *name, long min, long max, long dflt, long &out, std::string &why)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0')
    {
        // Unset and empty both give the default, which is not checked against min and max.
        out = dflt;
        return true;
    }
    if (parse_long(v, min, max, out))
        return true;
    std::string_view shown(v);
    why = std::string(name) + "=[" + std::string(shown.substr(0, 32)) + (shown.size() > 32 ? "..." : "") +
          "] is not a whole number in " + std::to_string(min) + ".." + std::to_string(max);
    return false;
}

}  // namespace orv
