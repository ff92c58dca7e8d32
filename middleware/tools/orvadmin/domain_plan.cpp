// domain_plan.cpp - the servers orvadmin boots from the domain
// configuration, and the readiness probe of a started instance.
#include "domain_plan.hpp"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <orv/atmi/transport.hpp>

namespace orv::admin {

namespace {

// orvqfwd is installed beside orvadmin; else it is looked up on PATH
std::string forwarder_program()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0)
    {
        // readlink writes no terminating zero, so the length must come from n.
        std::string self(buf, n);
        // Keeps the slash: "/opt/bin/orvadmin" becomes "/opt/bin/orvqfwd".
        std::string p = self.substr(0, self.rfind('/') + 1) + "orvqfwd";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "orvqfwd";
}

}  // namespace

// The command-line option wins over ORV_CONFIG. The plan is the configured servers followed by one
// generated server for each queue space that needs a forwarder.
bool load_plan(const Options &o, DomainPlan &plan, std::string &err)
{
    std::string path = o.config;
    if (path.empty())
    {
        const char *env = getenv("ORV_CONFIG");
        path = env ? env : "";
    }
    if (path.empty())
    {
        err = "no domain configuration: give --config FILE or set ORV_CONFIG";
        return false;
    }
    // realpath also fails for a file that does not exist, so that error is reported here with the
    // path as given. The result is allocated and must be freed.
    char *abs = realpath(path.c_str(), nullptr);
    if (!abs)
    {
        err = path + ": " + strerror(errno);
        return false;
    }
    plan.config_path = abs;
    free(abs);
    // "/etc/orv/domain.conf" gives "/etc/orv"; a file directly under the root gives an empty
    // string, which is turned into "/".
    plan.base_dir = plan.config_path.substr(0, plan.config_path.rfind('/'));
    if (plan.base_dir.empty())
        plan.base_dir = "/";
    orv::atmi::config::DomainConfig cfg;
    if (!orv::atmi::config::parse_file(plan.config_path, cfg, err))
        return false;
    plan.servers = cfg.servers;
    for (auto &sp : cfg.spaces)
    {
        bool automatic = false;
        // One automatic queue is enough for the space to need a forwarder, unless the space has
        // its forwarder switched off.
        for (auto &q : sp.queues)
            automatic = automatic || q.autoq;
        if (!automatic || !sp.forwarder)
            continue;
        // A space "bank" yields server "orvqfwd-bank". Being appended, forwarders boot after the
        // configured servers and are shut down before them.
        orv::atmi::config::ServerDef f;
        f.name = "orvqfwd-" + sp.name;
        f.command = "orvqfwd " + sp.name;
        f.argv = {forwarder_program(), sp.name};
        f.restart = true;
        f.line = sp.line;
        plan.servers.push_back(f);
    }
    return true;
}

bool load_plan(const Options &o, DomainPlan &plan, std::ostream &err, const char *after)
{
    std::string why;
    if (load_plan(o, plan, why))
        return true;
    err << "orvadmin: " << why << after << '\n';
    return false;
}

// False covers a pid not yet registered, no answer within a second and any other phase alike, so
// callers ask again until their own deadline. `services` is written only on success.
bool instance_ready(AdminClient &ac, long pid, std::vector<std::string> &services)
{
    std::vector<orv::atmi::PeerInfo> v;
    orv::atmi::transport().list_servers(v);
    for (auto &p : v)
    {
        if (p.pid != pid)
            continue;
        auto st = ac.status({p.epid}, 1000);
        auto it = st.find(p.epid);
        if (it == st.end() || it->second.values["phase"] != "running")
            return false;
        services = it->second.services;
        return true;
    }
    return false;
}

std::string definition_change(const orv::atmi::config::ServerDef &was, const orv::atmi::config::ServerDef &now)
{
    std::vector<std::string> what;
    // "args" is named only when the command text is unchanged. Differences in count or restart are
    // not reported, since they do not alter how a process is started.
    if (was.command != now.command)
        what.push_back("command");
    else if (was.argv != now.argv)
        what.push_back("args");
    if (was.env != now.env)
        what.push_back("env");
    if (was.cwd != now.cwd)
        what.push_back("cwd");
    if (was.threads != now.threads)
        what.push_back("threads");
    return join_words(what, ", ");
}

std::string definition_digest(const orv::atmi::config::ServerDef &s)
{
    // each word with its length, so that no two definitions run together alike
    std::string text = std::to_string(s.threads) + ":" + std::to_string(s.cwd.size()) + ":" + s.cwd;
    // Words "ab" and "c" add "2:ab1:c", while "a" and "bc" add "1:a2:bc".
    for (auto &w : s.argv)
        text += std::to_string(w.size()) + ":" + w;
    for (auto &[k, v] : s.env)
        text += std::to_string(k.size()) + "=" + k + std::to_string(v.size()) + ":" + v;
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    // unsigned char keeps bytes above 127 from being sign-extended into the hash, and the product
    // wraps modulo 2^64 as FNV-1a requires.
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    // Sixteen zero-padded hex digits and the terminator.
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
    return hex;
}

// Status 9 gives "signal 9 (SIGKILL)" and status 256 gives "exit status 1". The name is left out
// when sigabbrev_np knows none and returns null.
std::string exit_text(int status)
{
    if (WIFSIGNALED(status))
    {
        const char *n = sigabbrev_np(WTERMSIG(status));
        return "signal " + std::to_string(WTERMSIG(status)) + (n ? std::string(" (SIG") + n + ")" : "");
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string instance_name(const std::string &server, int instance)
{
    return server + "[" + std::to_string(instance) + "]";
}

}  // namespace orv::admin
