// help.cpp - orvadmin's help texts: the usage of every command and option,
// and the part about one command, re-wrapped as plain sentences.
#include "help.hpp"

#include <sstream>

#include "domain_commands.hpp"
#include "queue_commands.hpp"
#include "tx_commands.hpp"

namespace orv::admin {

namespace {

// The usage text is built from a template, and the help on one command is cut out of that same
// text, so an entry is written once and serves both. usage() puts the lines of the other command
// groups into the template's two %s marks. usage_of() searches the result for the command's entry,
// tells syntax from description by the layout of blanks, and sends the description through wrap().
// A change to the indentation or gaps of a usage text therefore changes what usage_of() finds.
constexpr size_t WIDTH = 78;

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
                     "%s"
                     "  help [COMMAND]        this text, or the part about one command\n"
                     "\n"
                     "options:\n"
                     "  --json                output for scripts, as JSON\n"
                     "  --timeout SECS        how long stop, boot and shutdown wait for each server\n"
                     "                        (default 30)\n"
                     "  --config FILE         the domain configuration (default: ORV_CONFIG)\n"
                     "  --backoff MS          supervise: first wait before a restart, doubled each\n"
                     "                        time (default 1000)\n"
                     "  --max-restarts N      supervise: restarts within the window before a server\n"
                     "                        is left down (default 5)\n"
                     "  --restart-window SECS supervise: that window (default 60)\n"
                     "  --version             the version of orvadmin\n"
                     "\n"
                     "exit status: 0 done, 1 failed (a message says why), 2 no such domain or bad usage\n";

// Words joined into lines of at most WIDTH characters.
std::string wrap(const std::string &text)
{
    std::istringstream in(text);
    std::string word, line, out;
    while (in >> word)
    {
        // The 1 is the blank before the word: a line of 70 characters takes a word of 7 (70 + 1 +
        // 7 = 78) but not one of 8. A word longer than WIDTH stands uncut on a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > WIDTH)
        {
            out += line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return line.empty() ? out : out + line + '\n';
}

}  // namespace

std::string usage()
{
    std::string u = USAGE;
    // Each find takes the first mark left, so the order must match the template: queue and
    // transaction lines, then domain lines. The text inserted here must hold no %s itself, or the
    // next find would hit it.
    u.replace(u.find("%s"), 2, std::string(QUEUE_USAGE) + TX_USAGE);
    return u.replace(u.find("%s"), 2, DOMAIN_USAGE);
}

// A command's entry is its syntax, two blanks or more, and the start of its
// description, which goes on in the lines indented below it.
std::string usage_of(const std::string &cmd)
{
    std::string u = usage();
    // The newline and two blanks tie the match to the start of an entry, and the blank after the
    // name keeps "serve" from finding "services".
    size_t at = u.find("\n  " + cmd + " ");
    if (at == std::string::npos)
        at = u.find("\n  " + cmd + "\n");
    if (at == std::string::npos)
        return "";
    size_t nl = u.find('\n', at + 1);
    std::string first = u.substr(at + 3, nl - at - 3);
    // Single blanks belong to the syntax: in "qdel SPACE QUEUE MSGID  delete one message" the
    // first double blank comes after MSGID.
    size_t gap = first.find("  ");
    std::string syntax = first.substr(0, gap);
    std::string text = gap == std::string::npos ? "" : first.substr(gap);
    // The next entry has two leading blanks and the empty line before the options has none, so
    // either one ends the description.
    for (size_t p = nl + 1; p < u.size() && u.compare(p, 4, "    ") == 0; p = nl + 1)
    {
        nl = u.find('\n', p);
        text += " " + u.substr(p, nl - p);
    }
    size_t start = text.find_first_not_of(' ');
    text = start == std::string::npos ? "" : text.substr(start);
    if (!text.empty())
    {
        text[0] = (char)toupper((unsigned char)text[0]);
        text += '.';
    }
    return "usage: orvadmin [OPTIONS] " + syntax + "\n\n" + wrap(text) + "\nOptions and exit status: orvadmin help.\n";
}

}  // namespace orv::admin
