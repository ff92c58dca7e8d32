// tlog.cpp - the decision log: one durable commit record per transaction
// decided to commit, in ORV_TLOGDIR. Its absence means abort.
#include "tx/tx.hpp"

#include <orv/atmi/tran.hpp>

#include <orv/std/private_dir.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::atmi::tx {

namespace {

// Keeps commit decisions and participants' reports as small files in one private directory.
// tlog_commit makes the XID.commit record durable and tlog_has_commit tests for it; join_note
// appends lines to XID.join and join_read gathers them. tlog_forget removes both files, and
// drop_finished_records does so for transactions that are no longer needed. Each of these first
// asks tlog_dir for the directory, whose checked path is cached under M_dir_mutex.
std::mutex M_dir_mutex;
std::string M_dir_env, M_dir;

// ORV_TLOGDIR, made private on first use; "" with tperrno set.
std::string tlog_dir()
{
    const char *env = getenv("ORV_TLOGDIR");
    std::string key = env ? env : "";
    std::lock_guard<std::mutex> lk(M_dir_mutex);
    // The cache is keyed by the variable's value, so a changed ORV_TLOGDIR is checked afresh.
    // Unset gives the key "", which also equals the initial M_dir_env; the test for a non-empty
    // M_dir tells the two apart.
    if (!M_dir.empty() && key == M_dir_env)
        return M_dir;
    std::string path = key;
    if (path.empty() && (path = orv::default_data_dir("tlog")).empty())
    {
        orv_tpset_error(TPEOS, "no transaction log directory: set ORV_TLOGDIR (neither XDG_DATA_HOME nor HOME is set)");
        return "";
    }
    if (path[0] != '/')
    {
        orv_tpset_error(TPEOS, "transaction log directory %s (ORV_TLOGDIR) must be an absolute path", path.c_str());
        return "";
    }
    orv::PathCheck c = orv::make_private_dir_tree(path);
    if (!c.ok())
    {
        orv_tpset_error(TPEOS, "transaction log directory %s (ORV_TLOGDIR): %s", path.c_str(), c.message.c_str());
        return "";
    }
    // Stored only after the check passed, so a failed attempt is repeated at the next call.
    M_dir_env = key;
    M_dir = path;
    return path;
}

bool fsync_path(const std::string &p, int flags)
{
    int fd = open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool tlog_commit(const std::string &xid, const std::vector<std::string> &branches)
{
    std::string dir = tlog_dir();
    if (dir.empty())
        return false;
    std::string rec = "xid " + xid + "\n";
    for (auto &b : branches)
        rec += "qspace " + b + "\n";
    // The record is written under a temporary name first, so the .commit name does not show a
    // half-written one. drop_finished_records passes over the .tmp ending.
    std::string tmp = dir + "/." + xid + ".tmp", path = dir + "/" + xid + ".commit";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, rec.data(), rec.size()) == (ssize_t)rec.size() && fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    int err = errno;
    if (fd >= 0)
        close(fd);
    // the rename and the directory entry must be on disk before phase 2
    if (ok && (rename(tmp.c_str(), path.c_str()) != 0 || !fsync_path(dir, O_RDONLY | O_DIRECTORY)))
        ok = false, err = errno;
    if (!ok)
    {
        unlink(tmp.c_str());
        orv_tpset_error(TPEOS, "transaction %s: cannot log the commit decision in %s: %s", xid.c_str(), dir.c_str(),
                        strerror(err));
    }
    return ok;
}

bool tlog_has_commit(const std::string &xid)
{
    std::string dir = tlog_dir();
    struct stat st;
    // An unusable directory also gives false, so false alone does not prove that no record exists.
    return !dir.empty() && stat((dir + "/" + xid + ".commit").c_str(), &st) == 0;
}

void tlog_forget(const std::string &xid)
{
    std::string dir = tlog_dir();
    if (!dir.empty())
    {
        unlink((dir + "/" + xid + ".commit").c_str());
        unlink((dir + "/" + xid + ".join").c_str());
    }
}

bool join_note(const std::string &xid, const std::string &line)
{
    std::string dir = tlog_dir();
    if (dir.empty())
        return false;
    // one write per line with O_APPEND: participants of one transaction may note at once
    std::string rec = line + "\n";
    std::string path = dir + "/" + xid + ".join";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, rec.data(), rec.size()) == (ssize_t)rec.size();
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (!ok)
        orv_tpset_error(TPEOS, "transaction %s: cannot note a branch in %s: %s", xid.c_str(), path.c_str(),
                        strerror(err));
    return ok;
}

void join_read(const std::string &xid, std::vector<std::string> &branches, std::string &rollback_why)
{
    std::string dir = tlog_dir();
    if (dir.empty())
        return;
    FILE *f = fopen((dir + "/" + xid + ".join").c_str(), "re");
    // No file means that nothing was reported; the output arguments stay as they were.
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof line, f))
    {
        std::string l(line);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (l.empty())
            continue;
        if (l[0] == '!')
        {
            // The first mark wins. Lines "qa", "!late", "qa", "!other" give the branch qa once and
            // the reason "late".
            if (rollback_why.empty())
                rollback_why = l.substr(1);
        }
        else if (std::find(branches.begin(), branches.end(), l) == branches.end())
            branches.push_back(l);
    }
    fclose(f);
}

bool coordinator_running(const std::string &xid) { return coordinator_alive(xid); }
bool valid_transaction_id(const std::string &xid) { return valid_xid(xid); }

long drop_finished_records(const std::set<std::string> &needed)
{
    std::string dir = tlog_dir();
    if (dir.empty())
        return -1;
    DIR *d = opendir(dir.c_str());
    if (!d)
    {
        orv_tpset_error(TPEOS, "transaction log directory %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    // A set, because one transaction may have both a .commit and a .join file; it is then
    // forgotten once and counted once.
    std::set<std::string> drop;
    while (dirent *e = readdir(d))
    {
        std::string n = e->d_name;
        size_t dot = n.rfind('.');
        if (dot == std::string::npos || (n.compare(dot, 7, ".commit") != 0 && n.compare(dot, 5, ".join") != 0))
            continue;
        // Cuts at the last dot, since the XID has dots of its own:
        // 1.20.300.4.0123456789abcdef.join gives 1.20.300.4.0123456789abcdef.
        std::string xid = n.substr(0, dot);
        // A record stays while the caller lists it as needed or its coordinator may still run;
        // coordinator_alive also says true for another node's XID, so those stay too.
        if (valid_xid(xid) && !needed.count(xid) && !coordinator_alive(xid))
            drop.insert(xid);
    }
    closedir(d);
    for (auto &x : drop)
        tlog_forget(x);
    return (long)drop.size();
}

void crash_point(const char *step)
{
    const char *want = getenv("ORV_TX_CRASH");
    size_t n = strlen(step);
    // Matches the step alone or with :stop after it. For step "phase2", n is 6: phase2 kills,
    // phase2:stop pauses, and phase2x does nothing.
    if (!want || strncmp(want, step, n) != 0 || (want[n] && strcmp(want + n, ":stop") != 0))
        return;
    bool pause = want[n] != '\0';
    ORV_LOG(G_orv_debug, log_error, "ORV_TX_CRASH=%s: %s this process", want, pause ? "stopping" : "killing");
    kill(getpid(), pause ? SIGSTOP : SIGKILL);
}

}  // namespace orv::atmi::tx
