// config_domain.cpp - the configuration ORV_CONFIG names, parsed once and
// again when the file changes, and the lookups of spaces and queues in it.
#include <orv/atmi/config.hpp>

#include <orvstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace orv::atmi::config {

namespace {

// Guards the last good parse and the path, size, inode and mtime it belongs to; domain_config
// hands out shared pointers, so a caller keeps its configuration even after a newer parse replaces
// it here.
std::mutex M_mutex;  // the cached parse below
std::shared_ptr<const DomainConfig> M_cfg;
std::string M_path;
struct timespec M_mtime = {};
off_t M_size = -1;
ino_t M_ino = 0;

std::shared_ptr<const DomainConfig> no_file()
{
    static const std::shared_ptr<const DomainConfig> empty = std::make_shared<const DomainConfig>();
    return empty;
}

}  // namespace

const QueueDef *SpaceDef::find(const std::string &queue) const
{
    const QueueDef *tmpl = nullptr;
    for (const QueueDef &q : queues)
    {
        // An exact name wins wherever it stands; "*" is only remembered, as a queue listed after
        // it may still match.
        if (q.name == queue)
            return &q;
        if (q.name == "*")
            tmpl = &q;
    }
    return tmpl;
}

const SpaceDef *DomainConfig::find_space(const std::string &name) const
{
    // An empty file name marks the configuration of no_file(), under which every space name is
    // accepted.
    if (file.empty())
        return &any_space;
    for (const SpaceDef &s : spaces)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::shared_ptr<const DomainConfig> domain_config(std::string &err)
{
    const char *env = getenv("ORV_CONFIG");
    if (!env || !*env)
        return no_file();
    std::string path = env;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
    {
        err = path + " (ORV_CONFIG): " + strerror(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(M_mutex);
    if (M_cfg && path == M_path && st.st_size == M_size && st.st_ino == M_ino && st.st_mtim.tv_sec == M_mtime.tv_sec &&
        st.st_mtim.tv_nsec == M_mtime.tv_nsec)
        return M_cfg;
    auto cfg = std::make_shared<DomainConfig>();
    // A failed parse leaves the cache as it was and is not remembered, so the next call parses and
    // logs again.
    if (!parse_file(path, *cfg, err))
    {
        ORV_LOG(G_orv_debug, log_error, "domain configuration: %s", err.c_str());
        return nullptr;
    }
    ORV_LOG(G_orv_debug, log_debug, "domain configuration [%s]: %zu servers, %zu queue spaces", path.c_str(),
            cfg->servers.size(), cfg->spaces.size());
    M_cfg = cfg;
    M_path = path;
    // These values were taken before the parse, so a file changed during it differs at the next
    // call and is read again.
    M_size = st.st_size;
    M_ino = st.st_ino;
    M_mtime = st.st_mtim;
    return M_cfg;
}

}  // namespace orv::atmi::config
