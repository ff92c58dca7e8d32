// main.cpp - orvadmin, the operator's tool: see and steer a running domain
// (the one ORV_RUNDIR names) without writing code.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <orv/std/env_int.hpp>
#include <orvstd.h>

#include "commands.hpp"
#include "domain_commands.hpp"
#include "help.hpp"
#include "queue_commands.hpp"
#include "tx_commands.hpp"

using orv::admin::usage;
using orv::admin::usage_of;

namespace {

// --NAME VALUE or --NAME=VALUE as a whole number in lo..hi
bool number_option(int argc, char **argv, int &i, const std::string &name, long lo, long hi, int &out)
{
    std::string a = argv[i];
    // rfind from position 0 tests for a prefix, and the "=" in it keeps --timeoutX from passing as
    // --timeout. On false, i and out are untouched, so the caller can try the next option.
    if (a != name && a.rfind(name + "=", 0) != 0)
        return false;
    // The separate form moves the caller's i onto the value, so main's loop does not read it again
    // as a word. A missing value becomes "" and is refused below.
    std::string v = a == name ? (i + 1 < argc ? argv[++i] : "") : a.substr(name.size() + 1);
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // strtol makes 0 of "" with *end at the terminator, hence the test for empty. *end refuses
    // trailing text, as in "30s". A number too large for long comes back as LONG_MAX and fails the
    // range.
    if (v.empty() || *end || n < lo || n > hi)
    {
        std::cerr << "orvadmin: " << name << " needs a number, a whole one from " << lo << " to " << hi << "\n";
        exit(2);
    }
    out = static_cast<int>(n);
    return true;
}

// The domain must exist: orvadmin looks at it and never creates it.
bool domain_exists(std::string &why)
{
    std::string dir = orv_rundir();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
    {
        why = "no domain at " + dir + " (ORV_RUNDIR): " + strerror(errno) + "; no server or client has used it yet";
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        why = dir + " (ORV_RUNDIR) is not a directory";
        return false;
    }
    // An existing directory is not enough: the entry srv inside it is what marks a domain.
    if (stat((dir + "/srv").c_str(), &st) != 0)
    {
        why = "no domain at " + dir + " (ORV_RUNDIR): the directory holds no domain yet";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    orv::admin::Options o;
    std::vector<std::string> words;
    // Options may stand before, between or after the words. The number options do their work
    // inside the condition, which is why that branch has an empty body; the first one that matches
    // ends the chain.
    for (int i = 1; i < argc; i++)
    {
        std::string a = argv[i];
        if (a == "--json")
            o.json = true;
        else if (a == "-h" || a == "--help")
            words.insert(words.begin(), "help");
        else if (a == "--version")
        {
            std::cout << "orvadmin " << ORV_ADMIN_VERSION << " (revision " << ORV_ADMIN_REVISION << ")\n";
            return 0;
        }
        else if (a == "--config" || a.rfind("--config=", 0) == 0)
        {
            // 9 is the length of "--config=". The separate form takes the next argument whatever
            // it looks like, even one starting with "-".
            o.config = a == "--config" ? (i + 1 < argc ? argv[++i] : "") : a.substr(9);
            if (o.config.empty())
            {
                std::cerr << "orvadmin: --config needs a file\n";
                return 2;
            }
        }
        else if (number_option(argc, argv, i, "--timeout", 0, 86400, o.stop_timeout_s) ||
                 number_option(argc, argv, i, "--backoff", 1, 3600000, o.backoff_ms) ||
                 number_option(argc, argv, i, "--max-restarts", 0, 1000000, o.max_restarts) ||
                 number_option(argc, argv, i, "--restart-window", 1, 86400, o.restart_window_s))
            ;
        else if (a == "--recover" || a == "--rollback" || a == "--commit")
            words.push_back(a);  // arguments of transactions
        else if (a.size() > 1 && a[0] == '-')
        {
            // A lone "-" does not come here; the length test lets it through as a word.
            std::cerr << "orvadmin: unknown option " << a << "\n" << usage();
            return 2;
        }
        else
            words.push_back(a);
    }
    // --help was put in front of the words, so "stop --help" arrives as help, stop and prints the
    // same entry as "help stop".
    if (words.size() == 2 && words[0] == "help")
    {
        std::string part = usage_of(words[1]);
        if (part.empty())
        {
            std::cerr << "orvadmin: unknown command " << words[1] << "\n" << usage();
            return 2;
        }
        std::cout << part;
        return 0;
    }
    // help with two or more names also ends here and gets the whole text. Giving no command counts
    // as bad usage, so the same text then goes to stderr with status 2.
    if (words.empty() || words[0] == "help")
    {
        (words.empty() ? std::cerr : std::cout) << usage();
        return words.empty() ? 2 : 0;
    }
    const std::string cmd = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    // queues live in ORV_QDIR: they need no domain
    int qrc = orv::admin::queue_command(cmd, rest, o, std::cout, std::cerr);
    // 0 or more is the exit status of a command that was recognised; a negative result hands the
    // word to the next group.
    if (qrc >= 0)
        return qrc;
    // these read the configuration and make the domain when it is new
    int drc = orv::admin::domain_command(cmd, rest, o, std::cout, std::cerr);
    if (drc >= 0)
        return drc;
    int trc = orv::admin::tx_command(cmd, rest, o, std::cout, std::cerr);
    if (trc >= 0)
        return trc;
    if (cmd != "services" && cmd != "servers" && cmd != "clients" && cmd != "subscriptions" && cmd != "stop")
    {
        std::cerr << "orvadmin: unknown command " << cmd << "\n" << usage();
        return 2;
    }
    if (cmd != "stop" && !rest.empty())
    {
        std::cerr << "orvadmin: " << cmd << " takes no arguments\n";
        return 2;
    }
    std::string why;
    // Tested after the command and its arguments, so a misspelled command is reported as such even
    // where no domain exists.
    if (!domain_exists(why))
    {
        std::cerr << "orvadmin: " << why << "\n";
        return 2;
    }
    if (cmd == "services")
        return orv::admin::cmd_services(o, std::cout, std::cerr);
    if (cmd == "servers")
        return orv::admin::cmd_servers(o, std::cout, std::cerr);
    if (cmd == "clients")
        return orv::admin::cmd_clients(o, std::cout, std::cerr);
    if (cmd == "subscriptions")
        return orv::admin::cmd_subscriptions(o, std::cout, std::cerr);
    // stop is what remains: the test of names let five commands through and four have returned.
    return orv::admin::cmd_stop(o, rest, std::cout, std::cerr);
}
