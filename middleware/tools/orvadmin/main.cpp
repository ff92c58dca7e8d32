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
#include "queue_commands.hpp"
#include "tx_commands.hpp"

namespace {

const char USAGE[] = "usage: orvadmin [--json] COMMAND [ARGS]\n"
                     "\n"
                     "Shows and steers the domain named by ORV_RUNDIR.\n"
                     "\n"
                     "commands:\n"
                     "  services              advertised services and the servers providing them\n"
                     "  servers               server processes: pid, program, threads, requests served,\n"
                     "                        state and services\n"
                     "  clients               client endpoints: pid, program, endpoint, node\n"
                     "  subscriptions         event subscriptions: event expression, filter, service,\n"
                     "                        server and flags\n"
                     "  stop PID|PROGRAM...   stop servers gracefully (they finish the requests in\n"
                     "                        flight, withdraw their services and run tpsvrdone) and\n"
                     "                        wait until they are gone\n"
                     "%s"
                     "  help                  this text\n"
                     "\n"
                     "options:\n"
                     "  --json                output for scripts, as JSON\n"
                     "  --timeout SECS        how long stop waits for a server to end (default 30)\n"
                     "\n"
                     "exit status: 0 done, 1 failed (a message says why), 2 no such domain or bad usage\n";

std::string usage()
{
    std::string u = USAGE;
    return u.replace(u.find("%s"), 2, std::string(orv::admin::QUEUE_USAGE) + orv::admin::TX_USAGE);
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
    for (int i = 1; i < argc; i++)
    {
        std::string a = argv[i];
        if (a == "--json")
            o.json = true;
        else if (a == "-h" || a == "--help")
            words.insert(words.begin(), "help");
        else if (a == "--timeout" || a.rfind("--timeout=", 0) == 0)
        {
            std::string v = a == "--timeout" ? (i + 1 < argc ? argv[++i] : "") : a.substr(10);
            long n = 0;
            if (!orv::parse_long(v, 0, 86400, n))
            {
                std::cerr << "orvadmin: --timeout needs a number of seconds (0..86400)\n";
                return 2;
            }
            o.stop_timeout_s = static_cast<int>(n);
        }
        else if (a == "--recover")
            words.push_back(a);  // an argument of transactions
        else if (a.size() > 1 && a[0] == '-')
        {
            std::cerr << "orvadmin: unknown option " << a << "\n" << usage();
            return 2;
        }
        else
            words.push_back(a);
    }
    if (words.empty() || words[0] == "help")
    {
        (words.empty() ? std::cerr : std::cout) << usage();
        return words.empty() ? 2 : 0;
    }
    const std::string cmd = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    // queues live in ORV_QDIR: they need no domain
    int qrc = orv::admin::queue_command(cmd, rest, o, std::cout, std::cerr);
    if (qrc >= 0)
        return qrc;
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
    return orv::admin::cmd_stop(o, rest, std::cout, std::cerr);
}
