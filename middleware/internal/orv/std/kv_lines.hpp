// kv_lines.hpp - the text form of registry entries and admin replies: one
// "key=value" per line, a key given several times for a list. Keys are plain
// words; a value is one line, so a control character in it is written as '?'.
#pragma once

#include <string>
#include <string_view>

namespace orv {

inline void kv_put(std::string &out, std::string_view key, std::string_view value)
{
    out.append(key);
    out += '=';
    for (char c : value)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    out += '\n';
}

inline void kv_put(std::string &out, std::string_view key, long long value) { kv_put(out, key, std::to_string(value)); }

// fn(key, value) for every line in `text` that has a '=', in order; the views
// point into `text`. Other lines are skipped.
template <class F>
void kv_each(std::string_view text, F &&fn)
{
    while (!text.empty())
    {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            fn(line.substr(0, eq), line.substr(eq + 1));
    }
}

}  // namespace orv
