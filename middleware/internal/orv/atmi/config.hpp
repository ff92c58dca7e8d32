// config.hpp - the domain configuration file orvconfig.xml (ORV_CONFIG): the
// servers to boot and the queue spaces with their queues. One parser for
// every user (queue store, forwarder, orvadmin).
//
//   <orvconfig>
//     <server name="bank" command="python3 bank_server.py" count="2" threads="4" restart="yes"
//             args="--verbose" env="BANK_DB=bank.db" cwd="srv"/>
//     <queuespace name="QSPACE1">
//       <queue name="ORDERS" mode="fifo"/>
//       <queue name="WORK" auto="yes" service="PROCESS" tries="3" retrydelay="1"
//              replyqueue="DONE" failurequeue="FAILED"/>
//       <queue name="*" mode="fifo"/>
//     </queuespace>
//   </orvconfig>
//
// Unknown elements and attributes, text, duplicate names, bad values and
// missing required attributes are refused; the error names the file, the
// line and what is wrong. No network access, no entity expansion. Without
// ORV_CONFIG there is no server and every queue space holds only the `*`
// template (fifo, not automatic).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orv::atmi::config {

struct QueueDef
{
    std::string name;  // "*" for the template of queues made on first enqueue
    bool lifo = false;
    bool autoq = false;    // served by orvqfwd
    std::string service;   // required when autoq
    int tries = 1;         // attempts before the failure queue, 1..1000
    int retrydelay_s = 0;  // between attempts, 0..86400
    std::string replyqueue, failurequeue;
    int line = 0;
};

struct SpaceDef
{
    std::string name;
    std::vector<QueueDef> queues;
    bool forwarder = true;  // orvadmin boot starts orvqfwd when a queue is automatic
    int line = 0;
    // The definition of `queue`: its own, else the `*` template; null if neither.
    const QueueDef *find(const std::string &queue) const;
};

struct ServerDef
{
    std::string name;
    std::string command;
    int count = 1;    // 1..1000
    int threads = 1;  // dispatch threads, 1..1024
    bool restart = false;
    std::vector<std::string> argv;                         // command split into words, then args
    std::vector<std::pair<std::string, std::string>> env;  // env="NAME=VALUE ..."
    std::string cwd;                                       // working directory, relative to the file's; "" = the file's
    int line = 0;
};

struct DomainConfig
{
    DomainConfig()
    {
        QueueDef t;
        t.name = "*";
        any_space.queues.push_back(t);
    }
    std::string file;  // "" when ORV_CONFIG is not set
    std::vector<ServerDef> servers;
    std::vector<SpaceDef> spaces;
    // The space `name`: with a file, only the ones it defines; without, every
    // name gets the `*` template.
    const SpaceDef *find_space(const std::string &name) const;
    SpaceDef any_space;  // what every space is without a file
};

// Splits a command line into words: blanks separate them, '...' and "..."
// quote, a backslash escapes the next character. No shell runs it, so no
// other character means anything. false with `err` on an open quote.
bool split_words(const std::string &line, std::vector<std::string> &out, std::string &err);

// Parse one file. false with `err` = "FILE:LINE: what is wrong".
bool parse_file(const std::string &path, DomainConfig &out, std::string &err);

// The configuration ORV_CONFIG names, parsed on first use and again when the
// file changes; null with `err` set when it cannot be read or parsed.
std::shared_ptr<const DomainConfig> domain_config(std::string &err);

}  // namespace orv::atmi::config
