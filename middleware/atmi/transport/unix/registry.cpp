// registry.cpp - the service registry in the domain directory (layout in
// transport.hpp): server, client and provider entries, cached look-ups, and
// removal of the entries of processes that died without cleaning up.
#include "transport/backends.hpp"
#include "transport/endpoint_book.hpp"
#include "transport/peer_entry.hpp"
#include "transport/unix/unix_transport.hpp"
#include <orv/atmi/tperror.hpp>

#include <orv/std/env_int.hpp>
#include <orv/std/kv_lines.hpp>
#include <orv/std/progname.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>
#include <unordered_map>

namespace orv::atmi {

// Keeps the domain's registry as small files: svc/<service>/<endpoint id> for providers, srv/ and
// clt/ for peers. open_endpoint starts listening, records the endpoint in book_ and writes its
// peer entry; advertise and unadvertise change book_ first and the files after it. A look-up tries
// the thread's last answer, then the process's cache under mu_, then the directory, and forget()
// makes both caches stale after a change made here. Entries of vanished processes are removed when
// an endpoint is opened, when peers or services are listed, and by remove_stale.
std::vector<std::pair<std::string, std::string>> registry_fields(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    kv_each(text, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
    return out;
}

namespace {

using unixsock::endpoint_alive;

// the user log's name too, so that both name a client alike (the entry
// codec keeps it to one line)
std::string program_name(const char *prog) { return prog && *prog ? prog : orv::progname(); }

// Write dir/name atomically: a whole entry or none is ever visible.
bool write_entry(const std::string &dir, const std::string &name, const std::string &content)
{
    // Pid and sequence number give each writer in the domain its own temporary name, and the
    // leading dot makes list_dir pass over a file that is still being written.
    static std::atomic<unsigned> seq{0};
    std::string tmp = dir + "/.tmp." + std::to_string(getpid()) + "." + std::to_string(seq++);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        orv_tpset_error(TPEOS, "cannot write registry entry [%s/%s]: %s", dir.c_str(), name.c_str(), strerror(errno));
        return false;
    }
    // A short write counts as a failure. On the next line close stands left of the && so that the
    // descriptor is closed even when the write failed.
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    ok = (::close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0)
    {
        // unlink may overwrite errno, which the callers print as the reason, so it is saved and
        // put back.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

bool read_file(const std::string &path, std::string &out)
{
    // A symbolic link in place of an entry fails to open. Reading stops once 1 MiB is held, so a
    // huge file is cut short instead of filling memory.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20))
        out.append(buf, (size_t)n);
    ::close(fd);
    return true;
}

// Names in a directory that can be entries (no '.' files).
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    // A directory that is missing or cannot be opened looks like an empty one to the callers.
    if (!d)
        return v;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            v.emplace_back(e->d_name);
    closedir(d);
    return v;
}

// A provider list is trusted for PROVIDER_CACHE_MS before the directory is
// looked at again; removals show up at once anyway, as failed sends.
constexpr int64_t CACHE_CHECK_MS = PROVIDER_CACHE_MS;
constexpr int64_t SWEEP_EVERY_MS = 5000;

// The coarse clock is cheap enough to read on each look-up, and its steps of a few milliseconds do
// not matter for the intervals here. Being monotonic, it is not disturbed when the wall clock is
// set.
int64_t coarse_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A thread's last provider look-up (see providers()). It may be gone
// already when a thread-exit destructor calls: then it is not used.
struct LastLookup
{
    const char *domain = nullptr;
    // The cache_gen_ value read before the look-up; once forget() has moved the counter, this
    // answer no longer matches.
    uint64_t gen = 0;
    int64_t checked_ms = 0;
    std::string svc;
    std::shared_ptr<const std::vector<std::string>> providers;
    ~LastLookup();
};
// A plain bool has no destructor, so it can still be read after t_last has been destroyed at
// thread exit.
thread_local bool t_last_alive = true;
thread_local LastLookup t_last;
LastLookup::~LastLookup()
{
    if (this == &t_last)
        t_last_alive = false;
}

struct CacheEntry
{
    // Modification time of the service's directory when it was listed. It moves when a name is
    // added or removed, so an equal time means the list still holds.
    timespec mtime{};
    int64_t checked_ms = 0;
    std::shared_ptr<const std::vector<std::string>> providers;
};

class UnixTransport;
// pthread_atfork takes plain functions without an argument, so the fork handlers reach the object
// and its mutex through this pointer.
UnixTransport *M_self;

class UnixTransport final : public Transport
{
public:
    UnixTransport()
    {
        // A fork while another thread holds the lock must not leave the
        // child with a lock nobody will release.
        M_self = this;
        pthread_atfork([] { M_self->mu_.lock(); }, [] { M_self->mu_.unlock(); }, [] { M_self->mu_.unlock(); });
    }

    std::unique_ptr<Endpoint> open_endpoint(EndpointRole role, const char *prog, EventLoop *loop) override
    {
        if (!domain_dir())
            return nullptr;
        std::string id;
        pid_t pid = getpid();
        if (role == EndpointRole::server)
        {
            // Process 1234 has the one server id "s1234", hence the check for a second one, while
            // its clients count up: "c1234-1", "c1234-2".
            id = "s" + std::to_string(pid);
            if (book_.has(id))
            {
                orv_tpset_error(TPEPROTO, "this process already has a server endpoint [%s]", id.c_str());
                return nullptr;
            }
        }
        else
            id = "c" + std::to_string(pid) + "-" + std::to_string(++client_seq_);
        int node = node_id();
        if (node < 0)
            return nullptr;
        // The endpoint listens before its entry is written, so a peer that reads the entry does
        // not find the socket missing.
        auto ep = unixsock::open_listening(role, id, loop);
        if (!ep)
            return nullptr;
        EpState st;
        st.server = role == EndpointRole::server;
        st.prog = program_name(prog);
        book_.add(id, st);
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Endpoints may be opened by several threads; the flag is tested and set under the
            // lock so that the exit handler is registered once.
            if (!atexit_done_)
            {
                atexit_done_ = true;
                atexit(clean_up_at_exit);
            }
        }
        if (!write_peer_entry(id, st))
        {
            KeepTpError keep;
            withdraw(*ep);
            ep->close();
            return nullptr;
        }
        sweep_dead_entries();
        return ep;
    }

    void withdraw(const Endpoint &ep) override
    {
        // When book_ has no state for this id, for instance after an earlier withdraw, the files
        // are left alone. Otherwise the state taken out names the services whose provider entries
        // must go.
        EpState st;
        if (!book_.take(ep.id(), st))
            return;
        for (auto &s : st.services)
            remove_provider(s, ep.id());
        unlink(domain_path((st.server ? "srv/" : "clt/") + ep.id()).c_str());
    }

    int advertise(const Endpoint &ep, const char *svc) override
    {
        if (!check_service_name(svc, "advertise"))
            return -1;
        EpState st;
        int added = book_.add_service(ep.id(), svc, st);
        // Zero or less is handed on as the result and writes no file; a positive value means a
        // provider entry is needed. st then holds the state that both entries are written from.
        if (added <= 0)
            return added;
        std::string dir = domain_path(std::string("svc/") + svc);
        if (dir.empty())
        {
            book_.undo_service(ep.id(), svc);
            return -1;
        }
        std::string content = peer_entry_text(st.prog);
        bool ok = false;
        // The rmdir in another process's remove_provider can fall between mkdir and write_entry,
        // which then fails to open its file. Each of the up to five passes makes the directory
        // again.
        for (int i = 0; i < 5 && !ok; i++)
        {
            // The directory may be removed by a provider that just left.
            if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                break;
            ok = write_entry(dir, ep.id(), content);
        }
        if (!ok)
        {
            orv_tpset_error(TPEOS, "cannot advertise [%s] in [%s]: %s", svc, dir.c_str(), strerror(errno));
            book_.undo_service(ep.id(), svc);
            return -1;
        }
        // Without this, look-ups in this process could go on using the list from before the new
        // provider until their cached answer ages out.
        forget(dir);
        // The peer entry carries the service list, which remove_dead_peer reads to find the
        // providers of a process that was killed.
        write_peer_entry(ep.id(), st);
        ORV_LOG(G_orv_debug, log_debug, "[%s] advertised by [%s]", svc, ep.id().c_str());
        return 0;
    }

    int unadvertise(const Endpoint &ep, const char *svc) override
    {
        if (!check_service_name(svc, "unadvertise"))
            return -1;
        EpState st;
        if (!book_.remove_service(ep.id(), svc, st))
            return -1;
        // The provider goes first: if the process dies before the next line, the peer entry names
        // one service too many, which clean-up tolerates.
        remove_provider(svc, ep.id());
        write_peer_entry(ep.id(), st);
        return 0;
    }

    std::shared_ptr<const std::vector<std::string>> providers(const char *svc) override
    {
        // A thread calling one service again and again takes its own last
        // answer while it is fresh: no lock, no hashing, no name check (it
        // passed when the answer was taken).
        const char *d = svc ? domain_dir() : nullptr;
        if (!d)
        {
            check_service_name(svc, "service look-up");  // a bad name is the error to report
            return nullptr;
        }
        LastLookup *last = t_last_alive ? &t_last : nullptr;
        const int64_t now = coarse_ms();
        // Read before the look-up. If forget() runs while the look-up is under way, the answer is
        // stored with the older number and the next call does not use it.
        const uint64_t gen = cache_gen_.load(std::memory_order_acquire);
        // The domain is compared by address, not by text, which keeps this path to a few integer
        // tests and one string comparison.
        if (last && last->domain == d && last->gen == gen && now - last->checked_ms < CACHE_CHECK_MS &&
            last->svc == svc)
            return last->providers;
        int64_t checked = now;
        auto v = lookup_providers(d, svc, now, checked);
        // Failed and empty look-ups are not kept, so a service that is advertised a moment later
        // is found by the next call.
        if (last && v && !v->empty())
        {
            last->domain = d;
            last->gen = gen;
            // The time of the registry check, not of this call: an entry checked at 1000 and
            // picked up at 1200 is stored with 1000. Storing 1200 would let the thread's copy
            // outlive the process's entry.
            last->checked_ms = checked;
            last->svc = svc;
            last->providers = v;
        }
        return v;
    }

    // The look-up through the process's cache; `checked` receives when the
    // answer was last checked against the registry.
    std::shared_ptr<const std::vector<std::string>> lookup_providers(const char *d, const char *svc, int64_t now,
                                                                     int64_t &checked)
    {
        if (!check_service_name(svc, "service look-up"))
            return nullptr;
        // Kept per thread so that its storage is reused and a look-up that hits the cache needs no
        // fresh allocation for the key.
        thread_local std::string dir;
        dir.assign(d);
        dir += "/svc/";
        dir += svc;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = cache_.find(dir);
            // An empty list is not served on age alone; it goes on to the stat below, so a first
            // provider is noticed without waiting for the interval to pass.
            if (it != cache_.end() && now - it->second.checked_ms < CACHE_CHECK_MS && !it->second.providers->empty())
            {
                checked = it->second.checked_ms;
                return it->second.providers;
            }
        }
        // The time is taken before the directory is listed. A provider added between the two moves
        // the directory past the stored time, so a later check lists again; taken afterwards, the
        // time would hide that provider for good.
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
        {
            orv_tpset_error(TPENOENT, "service [%s] is not advertised", svc);
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = cache_.find(dir);
            // Seconds and nanoseconds both match, so the names are unchanged and only the age is
            // renewed. This saves the listing, not the stat.
            if (it != cache_.end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
                it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
            {
                it->second.checked_ms = now;
                if (it->second.providers->empty())
                {
                    orv_tpset_error(TPENOENT, "service [%s] is not advertised", svc);
                    return nullptr;
                }
                return it->second.providers;
            }
        }
        auto v = std::make_shared<std::vector<std::string>>();
        for (auto &n : list_dir(dir))
        {
            if (!valid_epid(n))
                continue;
            if (is_server_epid(n))
                v->push_back(std::move(n));
            else
            {
                // a request sent to a client would go unanswered until its deadline
                ORV_LOG(G_orv_debug, log_warn, "removing provider entry [%s] of [%s]: it is no server endpoint",
                        n.c_str(), svc);
                // This also moves the directory's time past the one in st, so the check after the
                // interval lists the directory once more.
                unlink((dir + "/" + n).c_str());
            }
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            // An empty list is stored too: while the directory stays unchanged, further look-ups
            // cost a stat and no listing. The list is replaced as a whole and not altered once
            // stored, so callers may read theirs without the lock.
            cache_[dir] = CacheEntry{st.st_mtim, now, v};
        }
        if (v->empty())
        {
            orv_tpset_error(TPENOENT, "service [%s] is not advertised", svc);
            return nullptr;
        }
        return v;
    }

    void remove_stale(const char *svc, const std::string &epid) override
    {
        std::string dir = domain_path(std::string("svc/") + svc);
        if (dir.empty() || !valid_epid(epid))
            return;
        // Done before the probe, so even when the provider turns out to be alive and stays, the
        // next look-up goes back to the registry.
        forget(dir);
        long pid = epid_pid(epid), listener = 0;
        bool proc_gone = process_gone(pid);
        // A vanished process needs no probe; its endpoint is treated as refused. For a live one,
        // listener receives the pid that is compared with the id's below.
        unixsock::EndpointProbe probe =
            proc_gone ? unixsock::EndpointProbe::refused : unixsock::probe_endpoint(epid, &listener);
        const char *why = nullptr;
        bool dead = false;  // nothing of that endpoint is left: its entries and socket go
        if (proc_gone)
            why = "its process is gone", dead = true;
        else if (probe == unixsock::EndpointProbe::refused)
            why = "nobody listens at its socket", dead = true;  // its owner died; the pid is another's now
        else if (probe == unixsock::EndpointProbe::missing)
            why = "it has no socket";  // a server that stops, or a wrong entry
        else if (probe == unixsock::EndpointProbe::listening && listener != pid)
            why = "another process listens at its socket";
        else
            return;
        ORV_LOG(G_orv_debug, log_warn, "removing stale provider [%s] of [%s] (process %ld): %s", epid.c_str(), svc, pid,
                why);
        // Each reason above costs the endpoint this provider entry. If process 500 lives but
        // process 700 listens at the socket of s500, dead stays false and srv/s500 and the socket
        // remain.
        remove_provider(svc, epid);
        if (dead)
            remove_dead_peer(is_server_epid(epid) ? "srv/" : "clt/", epid);
    }

    void list_services(std::vector<std::pair<std::string, std::vector<std::string>>> &out) override
    {
        out.clear();
        std::string root = domain_path("svc");
        if (root.empty())
            return;
        for (auto &svc : list_dir(root))
        {
            std::vector<std::string> live;
            for (auto &epid : list_dir(root + "/" + svc))
            {
                PeerInfo pi;
                std::string text;
                // An entry removed since the directory was listed fails to open and is passed
                // over.
                if (!valid_epid(epid) || !read_file(root + "/" + svc + "/" + epid, text))
                    continue;
                parse_peer_entry(text, pi);
                if (process_gone(pi.pid))
                    remove_provider(svc, epid);
                else
                    live.push_back(epid);
            }
            // A service whose providers have all gone is left out, even if its directory still
            // exists.
            if (!live.empty())
                out.emplace_back(svc, std::move(live));
        }
    }

    void list_servers(std::vector<PeerInfo> &out) override { list_peers("srv/", out); }
    void list_clients(std::vector<PeerInfo> &out) override { list_peers("clt/", out); }

    bool put_entry(const std::string &dir, const std::string &name, const std::string &content) override
    {
        std::string d = domain_path(dir);
        if (d.empty())
            return false;
        bool ok = false;
        for (int i = 0; i < 3 && !ok; i++)
        {
            if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
                break;
            ok = write_entry(d, name, content);
        }
        if (!ok)
            orv_tpset_error(TPEOS, "cannot write registry entry [%s/%s]: %s", d.c_str(), name.c_str(), strerror(errno));
        return ok;
    }

    bool remove_entry(const std::string &dir, const std::string &name) override
    {
        std::string d = domain_path(dir);
        // The empty path is tested first because "/" + name would otherwise point into the root
        // directory. An entry that is already gone gives false as well.
        return !d.empty() && unlink((d + "/" + name).c_str()) == 0;
    }

    std::vector<std::pair<std::string, std::string>> read_entries(const std::string &dir) override
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::string d = domain_path(dir);
        if (d.empty())
            return out;
        for (auto &n : list_dir(d))
        {
            std::string text;
            if (read_file(d + "/" + n, text))
                out.emplace_back(std::move(n), std::move(text));
        }
        return out;
    }

    // The directory's modification time in nanoseconds, 3 s and 5 ns giving 3000000005, or -1 when
    // it cannot be read. write_entry creates and renames a file there, so replacing an entry moves
    // the stamp too.
    int64_t entries_stamp(const std::string &dir) override
    {
        std::string d = domain_path(dir);
        struct stat st;
        if (d.empty() || stat(d.c_str(), &st) != 0)
            return -1;
        return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    }

    bool ready() override { return domain_dir() != nullptr; }
    bool reaches_node(int node) override { return node == node_id(); }

private:
    bool write_peer_entry(const std::string &id, const EpState &st)
    {
        std::string dir = domain_path(st.server ? "srv" : "clt");
        if (dir.empty())
            return false;
        std::string c = peer_entry_text(st.prog, node_id(), st.services);
        if (!write_entry(dir, id, c))
        {
            orv_tpset_error(TPEOS, "cannot write registry entry [%s/%s]: %s", dir.c_str(), id.c_str(), strerror(errno));
            return false;
        }
        return true;
    }

    void remove_provider(const std::string &svc, const std::string &epid)
    {
        std::string dir = domain_path("svc/" + svc);
        if (dir.empty())
            return;
        unlink((dir + "/" + epid).c_str());
        rmdir(dir.c_str());  // fails while other providers remain
        // Dropped after the unlink: if it came earlier, another thread could list the old provider
        // in between and serve it until its next check.
        forget(dir);
    }

    // Remove what a dead process left: its peer entry, its providers, its socket.
    void remove_dead_peer(const char *kind, const std::string &epid)
    {
        std::string path = domain_path(kind + epid);
        std::string text;
        // Read before the unlink below, since the service list in this entry is what leads to the
        // dead process's providers.
        if (read_file(path, text))
        {
            PeerInfo pi;
            parse_peer_entry(text, pi);
            // The names come from a file and become part of a path, so each is checked before it
            // is used to remove something.
            for (auto &s : pi.services)
                if (check_service_name(s.c_str(), "registry clean-up"))
                    remove_provider(s, epid);
        }
        unlink(path.c_str());
        // a socket somebody still listens at is not left over
        if (unixsock::probe_endpoint(epid) != unixsock::EndpointProbe::listening)
            unlink(unixsock::socket_path(epid).c_str());
    }

    // What processes that were killed left behind: their server and client
    // entries, providers and sockets. Done when joining the domain, so the
    // registry does not wait for orvadmin to be cleaned; at most once per
    // SWEEP_EVERY_MS in a process.
    void sweep_dead_entries()
    {
        int64_t now = coarse_ms();
        // 0 means no sweep yet. Without that test, a process that joins when the clock stands at
        // 3000 would skip its first sweep, as 3000 - 0 is below 5000. The exchange lets one of
        // several threads do the work.
        int64_t last = last_sweep_ms_.load(std::memory_order_relaxed);
        if ((last && now - last < SWEEP_EVERY_MS) || !last_sweep_ms_.compare_exchange_strong(last, now))
            return;
        for (const char *kind : {"srv/", "clt/", "ep/"})
        {
            // Drops the slash: "srv/" has length 4, so 3 characters remain and the path is that of
            // the directory itself.
            std::string dir = domain_path(std::string(kind, strlen(kind) - 1));
            if (dir.empty())
                return;
            for (auto &epid : list_dir(dir))
                if (valid_epid(epid) && epid_pid(epid) && process_gone(epid_pid(epid)))
                {
                    ORV_LOG(G_orv_debug, log_info, "removing [%s%s]: its process %ld is gone", kind, epid.c_str(),
                            epid_pid(epid));
                    // The id, not the directory, tells where the peer entry is: an s500 found
                    // under ep/ has its entry in srv/.
                    remove_dead_peer(is_server_epid(epid) ? "srv/" : "clt/", epid);
                }
        }
        // The second pass finds providers that no peer entry led to, because that entry was
        // already gone or did not name the service.
        std::string root = domain_path("svc");
        for (auto &svc : root.empty() ? std::vector<std::string>() : list_dir(root))
            for (auto &epid : list_dir(root + "/" + svc))
                if (valid_epid(epid) && process_gone(epid_pid(epid)) &&
                    check_service_name(svc.c_str(), "registry clean-up"))
                {
                    ORV_LOG(G_orv_debug, log_info, "removing provider [%s] of [%s]: its process is gone", epid.c_str(),
                            svc.c_str());
                    remove_provider(svc, epid);
                }
    }

    void list_peers(const char *kind, std::vector<PeerInfo> &out)
    {
        out.clear();
        std::string dir = domain_path(std::string(kind, strlen(kind) - 1));
        if (dir.empty())
            return;
        for (auto &epid : list_dir(dir))
        {
            std::string text;
            if (!valid_epid(epid) || !read_file(dir + "/" + epid, text))
                continue;
            PeerInfo pi;
            pi.epid = epid;
            parse_peer_entry(text, pi);
            // The pid comes from the entry's text, while the endpoint id is the file's name.
            if (process_gone(pi.pid))
            {
                ORV_LOG(G_orv_debug, log_warn, "removing entry [%s%s] of a process that is gone", kind, epid.c_str());
                remove_dead_peer(kind, epid);
                continue;
            }
            out.push_back(std::move(pi));
        }
    }

    static void clean_up_at_exit()
    {
        unixsock::for_each_endpoint([](Endpoint &ep) {
            // The entries go before the socket closes, so that other processes stop finding the
            // endpoint while it can still be reached.
            transport().withdraw(ep);
            ep.close();
        });
    }

    // Drop the cached providers of a service directory (and every thread's
    // last answer).
    void forget(const std::string &dir)
    {
        std::lock_guard<std::mutex> lk(mu_);
        cache_.erase(dir);
        // Other threads' t_last cannot be reached from here, so they notice by number: an answer
        // stored with 7 fails the comparison once this is 8. That makes last answers for other
        // services stale as well, but those are refilled from cache_.
        cache_gen_.fetch_add(1, std::memory_order_acq_rel);
    }

    // Also guards atexit_done_. It is not held while a directory is read, so a slow file system
    // does not block look-ups that hit the cache.
    std::mutex mu_;  // cache_
    EndpointBook book_;
    std::unordered_map<std::string, CacheEntry> cache_;
    std::atomic<uint64_t> cache_gen_{1};  // moves whenever a cache entry is dropped
    std::atomic<unsigned> client_seq_{0};
    std::atomic<int64_t> last_sweep_ms_{0};
    bool atexit_done_ = false;
};

}  // namespace

namespace unixsock {

// The fork handlers use the object through M_self for as long as the process runs, so it must not
// be deleted.
Transport *make_transport() { return new UnixTransport; }

}  // namespace unixsock

}  // namespace orv::atmi
