// domain.cpp - the domain directory (ORV_RUNDIR) and the identifiers that
// name things in it: endpoint ids, service names, node ids and CLIENTIDs.
#include <orv/atmi/transport.hpp>
#include <orv/std/env_int.hpp>
#include <orv/std/private_dir.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orv::atmi {

namespace {

using orv::PathCheck;
using orv::PathFault;

std::mutex M_domain_mutex;
// Every domain path that passed the checks; never freed, so the pointers
// handed out stay valid even when ORV_RUNDIR changes later.
std::set<std::string> *M_checked = new std::set<std::string>;
std::string M_last_env;        // ORV_RUNDIR value of the last check
const char *M_last = nullptr;  // its checked path

constexpr const char *SUBDIRS[] = {"ep", "svc", "srv", "clt"};

bool refused(const std::string &path, const PathCheck &c, const char *hint = "")
{
    orv_tpset_error(TPEOS, "domain directory [%s]: %s%s", path.c_str(), c.message.c_str(), hint);
    return false;
}

// The checks of a domain directory: fits a socket address, no other user can
// redirect the path to it, exists or can be made, is a directory of ours that
// nobody else can write.
bool check_domain(const std::string &path)
{
    const size_t limit = sizeof(((sockaddr_un *)nullptr)->sun_path) - 1;
    const size_t need = path.size() + strlen("/ep/") + EPID_MAX;
    if (need > limit)
    {
        orv_tpset_error(TPEOS,
                        "domain directory [%s] is too long: its endpoint sockets need %zu bytes, "
                        "a Unix socket address holds at most %zu (keep ORV_RUNDIR within %zu bytes)",
                        path.c_str(), need, limit, limit - strlen("/ep/") - EPID_MAX);
        return false;
    }
    // A link or directory on the way that somebody else controls could lead
    // our endpoints and registry into a directory of their choosing.
    PathCheck c = check_trusted_path(path);
    if (!c.ok())
        return refused(path, c);
    c = make_private_dir(path);
    if (!c.ok())
        return refused(path, c, c.fault == PathFault::link ? "; set ORV_RUNDIR to the directory itself" : "");
    for (const char *sub : SUBDIRS)
    {
        c = make_private_dir(path + "/" + sub);
        if (!c.ok())
            return refused(path, c);
    }
    return true;
}

pthread_once_t M_atfork_once = PTHREAD_ONCE_INIT;
void install_atfork()
{
    pthread_atfork([] { M_domain_mutex.lock(); }, [] { M_domain_mutex.unlock(); }, [] { M_domain_mutex.unlock(); });
}

}  // namespace

namespace {

// What this thread found last: a call asks for the domain on its way, and
// ORV_RUNDIR seldom changes, so the common case costs a look at the one
// entry of the environment where the setting was, and one compare, without
// the lock. Any change of the environment that can move or replace that
// entry (setenv, putenv, unsetenv, a grown table) shows there, and a value
// changed in place shows in the compare. The checked paths are never
// forgotten, so the pointer stays valid. Trivially destructible: contexts
// leave the domain from thread-exit destructors, which may run after this
// one's.
struct SeenDomain
{
    const char *env;
    const char *dir;
    char **table;  // environ when it was found
    size_t slot;   // its entry there ("ORV_RUNDIR=...")
    const char *entry;
    char value[1024];
};
thread_local SeenDomain t_seen;

const char *checked_domain_dir(const char *env);

}  // namespace

const char *domain_dir()
{
    SeenDomain &seen = t_seen;
    if (seen.dir && environ == seen.table && seen.table[seen.slot] == seen.entry && strcmp(seen.env, seen.value) == 0)
        return seen.dir;
    const char *env = getenv("ORV_RUNDIR");
    const char *dir = checked_domain_dir(env);
    size_t n = env ? strlen(env) : sizeof seen.value;
    seen.dir = nullptr;
    if (!dir || n >= sizeof seen.value)
        return dir;
    for (size_t i = 0; environ && environ[i]; i++)
        if (environ[i] + sizeof "ORV_RUNDIR" == env)
        {
            memcpy(seen.value, env, n + 1);
            seen.env = env;
            seen.table = environ;
            seen.slot = i;
            seen.entry = environ[i];
            seen.dir = dir;
            break;
        }
    return dir;
}

namespace {

const char *checked_domain_dir(const char *env)
{
    pthread_once(&M_atfork_once, install_atfork);
    std::string key = env ? env : "";
    std::lock_guard<std::mutex> lk(M_domain_mutex);
    if (M_last && key == M_last_env)
        return M_last;
    std::string path = orv_rundir();
    if (path.empty())
    {
        orv_tpset_error(TPEOS, "the domain directory is empty: set ORV_RUNDIR to a directory");
        return nullptr;
    }
    if (path[0] != '/')
    {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
        {
            orv_tpset_error(TPEOS, "domain directory [%s]: cannot resolve a relative path: %s", path.c_str(),
                            strerror(errno));
            return nullptr;
        }
        path = std::string(cwd) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!check_domain(path))
        return nullptr;
    M_last = M_checked->insert(path).first->c_str();
    M_last_env = key;
    ORV_LOG(G_orv_debug, log_debug, "domain directory [%s]", M_last);
    return M_last;
}

}  // namespace

std::string domain_path(const std::string &rel)
{
    const char *d = domain_dir();
    if (!d)
        return std::string();
    std::string p(d);
    p += '/';
    p += rel;
    return p;
}

namespace {

// the characters of an endpoint id after its first: a table, as every
// received request's reply address is checked
struct EpidChars
{
    bool ok[256];
};
constexpr EpidChars k_epid_chars = [] {
    EpidChars t{};
    for (int c = 'a'; c <= 'z'; c++)
        t.ok[c] = true;
    for (int c = '0'; c <= '9'; c++)
        t.ok[c] = true;
    t.ok[int('-')] = true;
    return t;
}();

}  // namespace

bool valid_epid(const char *s, size_t n)
{
    if (n < 2 || n > EPID_MAX || s[0] < 'a' || s[0] > 'z')
        return false;
    bool ok = true;
    for (size_t i = 1; i < n; i++)
        ok &= k_epid_chars.ok[static_cast<unsigned char>(s[i])];
    return ok;
}

namespace {

// Where the process-local part of an id starts: after "n<node>-", else 0;
// `node` receives the node (0 when there is none). npos when the prefix is
// malformed.
size_t local_start(const std::string &epid, int *node = nullptr)
{
    if (node)
        *node = 0;
    if (epid.size() < 2 || epid[0] != 'n')
        return 0;
    size_t dash = epid.find('-');
    if (dash == std::string::npos || dash < 2 || dash > 3 || epid[1] == '0')
        return std::string::npos;
    int n = 0;
    for (size_t i = 1; i < dash; i++)
    {
        if (epid[i] < '0' || epid[i] > '9')
            return std::string::npos;
        n = n * 10 + (epid[i] - '0');
    }
    if (n < NODEID_MIN || n > NODEID_MAX)
        return std::string::npos;
    if (node)
        *node = n;
    return dash + 1;
}

long local_pid(const std::string &epid)
{
    if (epid.size() < 2 || (epid[0] != 's' && epid[0] != 'c') || epid[1] < '1' || epid[1] > '9')
        return 0;
    long pid = 0;
    size_t i = 1;
    for (; i < epid.size() && epid[i] >= '0' && epid[i] <= '9'; i++)
    {
        if (pid > (1L << 31))
            return 0;
        pid = pid * 10 + (epid[i] - '0');
    }
    if (epid[0] == 's')
        return i == epid.size() ? pid : 0;
    // "c<pid>-<n>": a number after the dash, nothing else
    if (i + 1 >= epid.size() || epid[i] != '-')
        return 0;
    for (size_t j = i + 1; j < epid.size(); j++)
        if (epid[j] < '0' || epid[j] > '9')
            return 0;
    return pid;
}

}  // namespace

long epid_pid(const std::string &epid)
{
    size_t at = local_start(epid);
    return at == std::string::npos ? 0 : local_pid(at ? epid.substr(at) : epid);
}

int epid_node(const std::string &epid)
{
    int n = 0;
    local_start(epid, &n);
    return n;
}

std::string epid_local(const std::string &epid)
{
    size_t at = local_start(epid);
    return at == std::string::npos ? std::string() : epid.substr(at);
}

bool is_server_epid(const std::string &epid)
{
    size_t at = local_start(epid);
    return at != std::string::npos && epid.size() > at + 1 && epid[at] == 's';
}

bool is_client_epid(const std::string &epid)
{
    size_t at = local_start(epid);
    return at != std::string::npos && epid.size() > at + 1 && epid[at] == 'c';
}

bool check_service_name(const char *svc, const char *what)
{
    if (!svc || !*svc)
    {
        orv_tpset_error(TPEINVAL, "%s: service name is missing or empty", what);
        return false;
    }
    size_t n = strnlen(svc, XATMI_SERVICE_NAME_LENGTH + 1);
    if (n > XATMI_SERVICE_NAME_LENGTH)
    {
        orv_tpset_error(TPEINVAL, "%s: service name [%.*s...] is longer than %d bytes", what, XATMI_SERVICE_NAME_LENGTH,
                        svc, XATMI_SERVICE_NAME_LENGTH);
        return false;
    }
    if (svc[0] == '.')
    {
        orv_tpset_error(TPEINVAL, "%s: service name [%s] must not start with '.'", what, svc);
        return false;
    }
    for (size_t i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char)svc[i];
        if (c <= 0x20 || c >= 0x7f || c == '/')
        {
            orv_tpset_error(TPEINVAL,
                            "%s: service name has a character 0x%02x at offset %zu that is not allowed "
                            "(printable ASCII other than space and '/')",
                            what, c, i);
            return false;
        }
    }
    return true;
}

int node_id()
{
    long n = 0;
    std::string why;
    if (!orv::env_long("ORV_NODEID", NODEID_MIN, NODEID_MAX, 1, n, why))
    {
        orv_tpset_error(TPESYSTEM, "%s (this host's node id)", why.c_str());
        return -1;
    }
    return (int)n;
}

bool make_clientid(const std::string &epid, CLIENTID &out)
{
    int node = node_id();
    if (node < 0)
        return false;
    memset(&out, 0, sizeof out);
    snprintf(out.clientdata, sizeof out.clientdata, "%d:%s", node, epid.c_str());
    return true;
}

bool parse_clientid(const CLIENTID &cid, int &node, std::string &epid)
{
    const char *d = cid.clientdata;
    const char *nul = (const char *)memchr(d, 0, sizeof cid.clientdata);
    if (!nul)
    {
        orv_tpset_error(TPEINVAL, "CLIENTID is not terminated within its %zu bytes", sizeof cid.clientdata);
        return false;
    }
    for (const char *p = nul; p < d + sizeof cid.clientdata; p++)
        if (*p)
        {
            orv_tpset_error(TPEINVAL, "CLIENTID has bytes after its text [%s]", d);
            return false;
        }
    const char *colon = strchr(d, ':');
    size_t nlen = colon ? (size_t)(colon - d) : 0;
    if (!colon || nlen < 1 || nlen > 2 || d[0] == '0')
    {
        orv_tpset_error(TPEINVAL, "CLIENTID [%s] is not <node>:<endpoint>", d);
        return false;
    }
    int n = 0;
    for (size_t i = 0; i < nlen; i++)
    {
        if (d[i] < '0' || d[i] > '9')
        {
            orv_tpset_error(TPEINVAL, "CLIENTID [%s]: node id is not a number", d);
            return false;
        }
        n = n * 10 + (d[i] - '0');
    }
    if (n < NODEID_MIN || n > NODEID_MAX)
    {
        orv_tpset_error(TPEINVAL, "CLIENTID [%s]: node id %d is not in %d..%d", d, n, NODEID_MIN, NODEID_MAX);
        return false;
    }
    const char *e = colon + 1;
    if (!valid_epid(e, (size_t)(nul - e)))
    {
        orv_tpset_error(TPEINVAL, "CLIENTID [%s]: endpoint id is not valid", d);
        return false;
    }
    std::string id(e, nul);
    int named = epid_node(id);
    if (named && named != n)
    {
        orv_tpset_error(TPEINVAL, "CLIENTID [%s]: its endpoint is on node %d, not %d", d, named, n);
        return false;
    }
    node = n;
    epid = std::move(id);
    return true;
}

}  // namespace orv::atmi
