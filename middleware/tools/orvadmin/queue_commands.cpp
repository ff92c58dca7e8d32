// queue_commands.cpp - orvadmin queues / qpeek / qdel: the queue spaces in
// ORV_QDIR and the configuration, as text columns or JSON.
#include "queue_commands.hpp"

#include <orv/atmi/config.hpp>
#include <orv/atmi/queue.hpp>
#include <orv/atmi/transport.hpp>
#include <orv/atmi/typed_buffer.hpp>
#include <orv/std/hex.hpp>

#include <atmi.h>

#include <algorithm>
#include <dirent.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

#include "text_table.hpp"

namespace orv::admin {

namespace q = orv::atmi::queue;
namespace cfg = orv::atmi::config;
using nlohmann::json;

// Queue spaces are listed, browsed and trimmed by joining two sources: the .qs files in the queue
// directory and the definitions in the configuration. queue_command() picks the command; each one
// first gets the directory and configuration through setup(), then checks a named space with
// check_space(). A space may be defined and have no file yet, so the commands test for the file
// before they call the queue library and otherwise treat the space as empty. Results are gathered
// as JSON or table rows and printed at the end, while errors go to err.
const char QUEUE_USAGE[] = "  queues [SPACE]        queues of the queue spaces (or of SPACE): messages waiting,\n"
                           "                        being forwarded, age of the oldest, mode, automatic settings\n"
                           "  qpeek SPACE QUEUE     the messages of a queue in dequeue order, left in place\n"
                           "  qdel SPACE QUEUE MSGID  delete one message (MSGID as qpeek shows it)\n";

std::set<std::string> space_files(const std::string &dir)
{
    // A directory that cannot be opened gives an empty set, the same as one without spaces.
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str()))
    {
        while (dirent *e = readdir(d))
        {
            std::string n = e->d_name;
            // The length test keeps the subtraction from wrapping and drops a bare ".qs".
            // "orders.qs" gives "orders"; a file whose stem is no valid space name is passed over.
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".qs") == 0 &&
                q::valid_space_name(n.substr(0, n.size() - 3).c_str()))
                out.insert(n.substr(0, n.size() - 3));
        }
        closedir(d);
    }
    return out;
}

std::string failure_text(const TPQCTL &ctl)
{
    // strnlen bounds the read to the array, so a text that fills diagmsg without a terminator is
    // still copied correctly. The fallback reads tperrno, so call this before another ATMI call
    // changes it.
    return ctl.diagmsg[0] ? std::string(ctl.diagmsg, strnlen(ctl.diagmsg, sizeof ctl.diagmsg)) : tpstrerror(tperrno);
}

namespace {

std::string hex(const std::string &b)
{
    // Two digits for each byte: byte i goes to positions 2i and 2i + 1.
    std::string s(b.size() * 2, '0');
    for (size_t i = 0; i < b.size(); i++)
        orv::hex_byte((unsigned char)b[i], &s[2 * i]);
    return s;
}

// A corrid as people set it: its text when it is printable up to the
// trailing zeros, else hex.
std::string corrid_text(const std::string &c)
{
    // With nothing but zeros find_last_not_of gives npos, and npos + 1 wraps to 0, so t is empty.
    // "ord-7" padded with zeros gives "ord-7"; the bytes 01 02 00 00 give "0x0102". A zero between
    // other bytes is kept and forces hex.
    std::string t = c.substr(0, c.find_last_not_of('\0') + 1);
    if (c.empty() || t.empty())
        return "";
    for (unsigned char ch : t)
        if (ch < 0x20 || ch >= 0x7f)
            return "0x" + hex(t);
    return t;
}

// Age in one unit, rounded down: 119 seconds give "119s", 120 give "2m", 7199 give "119m" and 7200
// give "2h". A time of 0 stands for no message and gives "-".
std::string age(int64_t since_ms)
{
    if (!since_ms)
        return "-";
    int64_t s = (orv::atmi::wall_ms() - since_ms) / 1000;
    // A time stamp ahead of this clock would give a negative age; it is shown as 0s.
    if (s < 0)
        s = 0;
    if (s < 120)
        return std::to_string(s) + "s";
    if (s < 7200)
        return std::to_string(s / 60) + "m";
    return std::to_string(s / 3600) + "h";
}

// The AUTO cell, for example "BILL tries=3 delay=10s failure=BAD". It is empty for a queue without
// a definition (null) or without automatic forwarding, and queues that are not set are left out.
std::string auto_text(const cfg::QueueDef *d)
{
    if (!d || !d->autoq)
        return "";
    std::string s =
        d->service + " tries=" + std::to_string(d->tries) + " delay=" + std::to_string(d->retrydelay_s) + "s";
    if (!d->replyqueue.empty())
        s += " reply=" + d->replyqueue;
    if (!d->failurequeue.empty())
        s += " failure=" + d->failurequeue;
    return s;
}

// Spaces with a file in ORV_QDIR, and those the configuration defines.
std::set<std::string> known_spaces(const std::string &dir, const cfg::DomainConfig &conf)
{
    // The set merges a space found in both places into one entry and keeps the listing sorted by
    // name.
    std::set<std::string> out = space_files(dir);
    for (auto &s : conf.spaces)
        out.insert(s.name);
    return out;
}

bool space_file_exists(const std::string &dir, const std::string &space)
{
    struct stat st;
    return stat((dir + "/" + space + ".qs").c_str(), &st) == 0;
}

// Common start of every queue command: ORV_QDIR and the configuration.
bool setup(std::string &dir, std::shared_ptr<const cfg::DomainConfig> &conf, std::ostream &err)
{
    TPQCTL ctl{};
    // An empty directory name is the failure signal, and the reason is then in ctl. On success
    // conf is not null, so callers dereference it without a test.
    dir = q::qdir(&ctl);
    if (dir.empty())
    {
        err << "orvadmin: " << ctl.diagmsg << '\n';
        return false;
    }
    std::string why;
    conf = cfg::domain_config(why);
    if (!conf)
    {
        err << "orvadmin: " << why << '\n';
        return false;
    }
    return true;
}

// Accepts a space that has a file or that a configuration file defines. True therefore does not
// promise a file, and callers must still test for one.
bool check_space(const std::string &dir, const cfg::DomainConfig &conf, const std::string &space, std::ostream &err)
{
    // Comes first because the name becomes part of a path in space_file_exists().
    if (!q::valid_space_name(space.c_str()))
    {
        err << "orvadmin: \"" << space << "\" is not a queue space name (1 to 15 characters of A-Z a-z 0-9 _ -)\n";
        return false;
    }
    // Without a configuration file "configured" is true for every name, but the test below also
    // asks for a file name, so then the .qs file alone decides.
    bool configured = conf.file.empty() || conf.find_space(space);
    if (!space_file_exists(dir, space) && !(configured && !conf.file.empty()))
    {
        err << "orvadmin: no queue space " << space << " in " << dir << (conf.file.empty() ? "" : " or " + conf.file)
            << '\n';
        return false;
    }
    return true;
}

// The start of a command on one space: ORV_QDIR, the configuration, and a space that exists.
bool open_space(const std::string &space, std::string &dir, std::shared_ptr<const cfg::DomainConfig> &conf,
                std::ostream &err)
{
    return setup(dir, conf, err) && check_space(dir, *conf, space, err);
}

// Lists one space or the known ones. A space that cannot be read is reported and skipped; the
// others are still printed, and the exit code becomes 1.
int cmd_queues(const Options &o, const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    if (args.size() > 1)
    {
        err << "orvadmin: queues takes at most one queue space\n";
        return 2;
    }
    std::string dir;
    std::shared_ptr<const cfg::DomainConfig> conf;
    if (!setup(dir, conf, err))
        return 1;
    std::set<std::string> spaces;
    if (args.empty())
        spaces = known_spaces(dir, *conf);
    else if (!check_space(dir, *conf, args[0], err))
        return 1;
    else
        spaces.insert(args[0]);
    json arr = json::array();
    TextTable t({"SPACE", "QUEUE", "MESSAGES", "FORWARDING", "OLDEST", "MODE", "AUTO"});
    int rc = 0;
    for (const std::string &space : spaces)
    {
        std::vector<q::QueueStat> stats;
        if (space_file_exists(dir, space))
        {
            TPQCTL ctl{};
            if (!q::list_queues(space.c_str(), stats, &ctl))
            {
                err << "orvadmin: queue space " << space << ": " << failure_text(ctl) << '\n';
                rc = 1;
                continue;
            }
        }
        else if (const cfg::SpaceDef *sd = conf->find_space(space))
            for (auto &qd : sd->queues)
                if (qd.name != "*")
                    stats.push_back(q::QueueStat{qd.name});
        // Looked up again for both cases above, since a space with a file may have a definition
        // too; a null sd leaves its queues as fifo without automatic settings.
        const cfg::SpaceDef *sd = conf->find_space(space);
        for (auto &s : stats)
        {
            // The result may be the definition named "*". Its mode and automatic settings are
            // shown for the queue, but "configured" below stays false, as that entry does not name
            // the queue itself.
            const cfg::QueueDef *d = sd ? sd->find(s.name) : nullptr;
            std::string mode = d && d->lifo ? "lifo" : "fifo";
            if (o.json)
            {
                json j{{"space", space},
                       {"queue", s.name},
                       {"messages", s.depth},
                       {"forwarding", s.taken},
                       {"oldest_age_s", s.oldest_ms ? (orv::atmi::wall_ms() - s.oldest_ms) / 1000 : 0},
                       {"mode", mode},
                       {"configured", d && d->name != "*"},
                       {"auto", d && d->autoq}};
                // These keys are absent when "auto" is false, so a script must look at "auto"
                // before reading them.
                if (d && d->autoq)
                    j.update({{"service", d->service},
                              {"tries", d->tries},
                              {"retrydelay", d->retrydelay_s},
                              {"replyqueue", d->replyqueue},
                              {"failurequeue", d->failurequeue}});
                arr.push_back(j);
            }
            else
                t.add({space, s.name, std::to_string(s.depth), std::to_string(s.taken), age(s.oldest_ms), mode,
                       auto_text(d)});
        }
    }
    if (o.json)
        out << json{{"queues", arr}}.dump(2) << '\n';
    else
        t.print(out);
    return rc;
}

// A short view of a message's data: text types as text, others by size.
std::string preview(const q::MsgInfo &m)
{
    char *b = nullptr;
    long l = 0;
    // The body is stored in wire form and is unpacked into a typed buffer, which has to be given
    // back with tpfree once the text is copied. "?" marks a body that cannot be unpacked.
    if (!orv::atmi::buffer_from_wire(m.body.data(), m.body.size(), &b, &l))
        return "?";
    std::string s;
    if (b && (m.type == "STRING" || m.type == "JSON"))
        s = std::string(b, strnlen(b, (size_t)l));
    if (b)
        tpfree(b);
    // 57 characters and the three dots make 60, the longest preview.
    if (s.size() > 60)
        s = s.substr(0, 57) + "...";
    // Line feeds and tabs inside a message would break the table's rows and columns.
    for (char &c : s)
        if ((unsigned char)c < 0x20)
            c = ' ';
    return s;
}

// Shows the messages of one queue without removing them. The table trims the correlation id
// through corrid_text(), while the JSON gives its full bytes in hex.
int cmd_qpeek(const Options &o, const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    if (args.size() != 2)
    {
        err << "orvadmin: usage: qpeek SPACE QUEUE\n";
        return 2;
    }
    std::string dir;
    std::shared_ptr<const cfg::DomainConfig> conf;
    if (!open_space(args[0], dir, conf, err))
        return 1;
    std::vector<q::MsgInfo> msgs;
    TPQCTL ctl{};
    // A space that is configured but has no file skips the call and prints an empty list with
    // status 0.
    if (space_file_exists(dir, args[0]) && !q::peek_messages(args[0].c_str(), args[1].c_str(), true, msgs, &ctl))
    {
        err << "orvadmin: " << failure_text(ctl) << '\n';
        return 1;
    }
    static const char *const states[] = {"ready", "in transaction", "dequeued in transaction", "forwarding"};
    json arr = json::array();
    TextTable t({"MSGID", "CORRID", "TYPE", "SIZE", "AGE", "TRIES", "STATE", "DATA"});
    for (auto &m : msgs)
    {
        // m.state indexes the array, so the order of the names is tied to the state numbers 0 to
        // 3; another number shows as "?".
        const char *st = m.state >= 0 && m.state <= 3 ? states[m.state] : "?";
        if (o.json)
            arr.push_back({{"msgid", hex(m.msgid)},
                           {"corrid", hex(m.corrid)},
                           {"type", m.type},
                           {"size", m.size},
                           {"age_s", (orv::atmi::wall_ms() - m.enq_ms) / 1000},
                           {"tries", m.tries},
                           {"state", st},
                           {"replyqueue", m.replyqueue},
                           {"failurequeue", m.failurequeue},
                           {"data", preview(m)}});
        else
            t.add({hex(m.msgid), corrid_text(m.corrid), m.type, std::to_string(m.size), age(m.enq_ms),
                   std::to_string(m.tries), st, preview(m)});
    }
    if (o.json)
        out << json{{"space", args[0]}, {"queue", args[1]}, {"messages", arr}}.dump(2) << '\n';
    else
        t.print(out);
    return 0;
}

// Deletes one message by its id. A malformed id returns 2 before the directory or configuration is
// looked at; a missing space or message returns 1.
int cmd_qdel(const Options &o, const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    if (args.size() != 3)
    {
        err << "orvadmin: usage: qdel SPACE QUEUE MSGID\n";
        return 2;
    }
    std::string id(q::ID_LEN, '\0');
    // The length is compared first because hex_decode is told how many bytes to produce, not how
    // many digits there are. It writes straight into id, which was sized to ID_LEN beforehand.
    if (args[2].size() != 2 * q::ID_LEN ||
        !orv::hex_decode(args[2].data(), q::ID_LEN, reinterpret_cast<unsigned char *>(&id[0])))
    {
        err << "orvadmin: MSGID must be the 64 hexadecimal digits that qpeek shows\n";
        return 2;
    }
    std::string dir;
    std::shared_ptr<const cfg::DomainConfig> conf;
    if (!open_space(args[0], dir, conf, err))
        return 1;
    TPQCTL ctl{};
    // Without a file there is nothing to delete and the call is skipped; ctl is still zeroed then,
    // so the message falls back to "no such message".
    if (!space_file_exists(dir, args[0]) || !q::delete_message(args[0].c_str(), args[1].c_str(), id, &ctl))
    {
        err << "orvadmin: " << (ctl.diagmsg[0] ? ctl.diagmsg : "no such message") << '\n';
        return 1;
    }
    if (o.json)
        out << json{{"deleted", args[2]}, {"space", args[0]}, {"queue", args[1]}}.dump(2) << '\n';
    else
        out << "deleted message " << args[2] << " from " << args[0] << "/" << args[1] << '\n';
    return 0;
}

}  // namespace

int queue_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
                  std::ostream &err)
{
    if (cmd == "queues")
        return cmd_queues(o, args, out, err);
    if (cmd == "qpeek")
        return cmd_qpeek(o, args, out, err);
    if (cmd == "qdel")
        return cmd_qdel(o, args, out, err);
    // Not an error: main goes on to the next group of commands.
    return -1;
}

}  // namespace orv::admin
