// main.cpp - orvqfwd SPACE: the middleware server that serves the automatic
// queues of one queue space (see forwarder.hpp). One per space: a lock file
// in ORV_QDIR keeps a second one out, and lets the one that starts take back
// what a killed one was working on. Stops on SIGTERM/SIGINT or orvadmin stop.
#include "forwarder.hpp"

#include <orv/atmi/config.hpp>
#include <orv/atmi/queue.hpp>

#include <atmisrv.h>
#include <orvstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace q = orv::atmi::queue;
namespace cfg = orv::atmi::config;

namespace {

const char USAGE[] = "usage: orvqfwd SPACE\n"
                     "\n"
                     "Serves the automatic queues (auto=\"yes\") of queue space SPACE as ORV_CONFIG\n"
                     "defines them: each message is passed to the queue's service, the reply goes to\n"
                     "the reply queue, a message that fails every try goes to the failure queue.\n"
                     "Stop it with SIGTERM or `orvadmin stop orvqfwd`.\n";

std::string M_space;
std::unique_ptr<orv::qfwd::Forwarder> M_fwd;

int fwd_init(int, char **)
{
    M_fwd = std::make_unique<orv::qfwd::Forwarder>(M_space);
    if (!M_fwd->start())
    {
        fprintf(stderr, "orvqfwd: cannot serve queue space %s (see the log)\n", M_space.c_str());
        return -1;
    }
    return 0;
}

void fwd_done() { M_fwd.reset(); }  // finishes the message in hand

// Check the space and its automatic queues before serving; false with a
// message for the operator.
bool check_space(const std::string &space, std::string &why)
{
    if (!q::valid_space_name(space.c_str()))
    {
        why = "queue space name \"" + space + "\" must be 1 to 15 characters of A-Z a-z 0-9 _ -";
        return false;
    }
    std::string err;
    auto conf = cfg::domain_config(err);
    if (!conf)
    {
        why = err;
        return false;
    }
    if (conf->file.empty())
    {
        why = "ORV_CONFIG is not set: automatic queues are defined in the domain configuration file";
        return false;
    }
    const cfg::SpaceDef *sd = conf->find_space(space);
    if (!sd)
    {
        why = "queue space " + space + " is not defined in " + conf->file;
        return false;
    }
    for (const auto &qd : sd->queues)
        if (qd.autoq)
            return true;
    why = "queue space " + space + " has no automatic queue (auto=\"yes\") in " + conf->file;
    return false;
}

// Hold the space's forwarder lock for the life of the process.
bool lock_space(const std::string &space, std::string &why)
{
    TPQCTL ctl{};
    std::string dir = q::qdir(&ctl);
    if (dir.empty())
    {
        why = ctl.diagmsg;
        return false;
    }
    std::string path = dir + "/." + space + ".fwd";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        why = path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        char pid[32] = {0};
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        why = "another orvqfwd serves queue space " + space + (n > 0 ? " (pid " + std::string(pid, n) + ")" : "");
        close(fd);
        return false;
    }
    std::string me = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) < 0)
        ORV_LOG(G_orv_debug, log_warn, "orvqfwd: %s: %s", path.c_str(), strerror(errno));
    return true;  // fd stays open: the lock lasts until the process ends
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-')
    {
        bool help = argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"));
        fputs(USAGE, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    M_space = argv[1];
    std::string why;
    if (!check_space(M_space, why) || !lock_space(M_space, why))
    {
        fprintf(stderr, "orvqfwd: %s\n", why.c_str());
        return 1;
    }
    TPQCTL ctl{};
    long back = q::recover_taken(M_space.c_str(), &ctl);
    if (back < 0)
    {
        fprintf(stderr, "orvqfwd: %s\n", ctl.diagmsg);
        return 1;
    }
    if (back > 0)
        userlog("orvqfwd [%s]: took back %ld message(s) that a previous forwarder was working on", M_space.c_str(),
                back);
    static tmdsptchtbl_t table[] = {{nullptr, nullptr, nullptr, 0, 0}};
    tmsvrargs_t args{};
    args.svctab = table;
    args.p_tpsvrinit = fwd_init;
    args.p_tpsvrdone = fwd_done;
    return _tmstartserver(argc, argv, &args) == 0 ? 0 : 1;
}
