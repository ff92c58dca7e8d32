// progname.cpp - derives the program name from the command line. For an
// interpreter (python3 bank_server.py) the script's stem names the program,
// because that is what the operator configures and recognises.
#include <orv/std/progname.hpp>

#include <orvstd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace orv {
namespace {

// Guards g_name, which is empty until a name has been set or derived.
std::mutex g_mu;
std::string g_name;

std::string base_name(const std::string &path)
{
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool is_interpreter(const std::string &base) { return base.rfind("python", 0) == 0; }

// Splits the command line at its zero bytes. For python3 -u /srv/bank_server.py the option is
// skipped and the result is bank_server; a program that is no interpreter gives its own base name.
std::string from_cmdline()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); i++)
    {
        if (all[i] == '\0')
        {
            argv.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    // Also taken if the file cannot be read, as it then yields no arguments.
    if (argv.empty() || argv[0].empty())
        return "orvane";
    std::string exe = base_name(argv[0]);
    if (!is_interpreter(exe))
        return exe;
    for (size_t i = 1; i < argv.size(); i++)
    {
        const std::string &a = argv[i];
        if (a == "-m" && i + 1 < argv.size())
            return argv[i + 1];
        // What follows is program text, not a script name.
        if (a == "-c")
            return exe;
        if (!a.empty() && a[0] != '-')
        {
            std::string s = base_name(a);
            // The length test leaves a file called just .py whole, so the name does not become
            // empty.
            if (s.size() > 3 && s.compare(s.size() - 3, 3, ".py") == 0)
                s.resize(s.size() - 3);
            return s.empty() ? exe : s;
        }
    }
    return exe;
}

}  // namespace

const std::string &progname()
{
    std::lock_guard lk(g_mu);
    // Derived on the first call and kept; a name set earlier prevents the derivation.
    if (g_name.empty())
        g_name = from_cmdline();
    return g_name;
}

void set_progname(std::string_view name)
{
    std::lock_guard lk(g_mu);
    // An empty name is ignored, so it cannot wipe out one already in use.
    if (!name.empty())
        g_name = std::string(name);
}

}  // namespace orv

extern "C" void orv_setprogname(const char *name)
{
    if (name != nullptr)
        orv::set_progname(name);
}
