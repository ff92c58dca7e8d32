// domain_runs.cpp - records of booted server instances under ORV_RUNDIR/boot
// and the start of one instance as a child process.
#include "domain_runs.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orvstd.h>
#include <orv/std/kv_lines.hpp>
#include <orv/std/private_dir.hpp>

namespace orv::admin {

namespace {

// Gives the directory without its error text, for helpers that have no way to pass one on. Callers
// that must explain a failure ask runs_dir themselves, as spawn_for does before it starts a
// process.
std::string dir_or_empty()
{
    std::string err;
    return runs_dir(err);
}

// Server "bank", instance 2 and ".run" give DIR/bank.2.run. The record and the output file of an
// instance differ in the extension alone.
std::string slot_path(const std::string &server, int instance, const char *ext)
{
    return dir_or_empty() + "/" + server + "." + std::to_string(instance) + ext;
}

bool read_text(const std::string &path, std::string &out)
{
    std::ifstream f(path);
    if (!f)
        return false;
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

// Written beside and renamed, so a reader never sees half a record.
void write_text(const std::string &path, const std::string &text)
{
    // The temporary file lies in the same directory, so the rename stays within one filesystem and
    // replaces the old record in one step. The pid in its name keeps two processes that write the
    // same record from sharing a temporary file.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A short write counts as a failure: the rename is skipped, the old record stays as it was and
    // the temporary file is removed. The caller is not told.
    bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ::close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
}

}  // namespace

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string runs_dir(std::string &err)
{
    std::string dir = std::string(orv_rundir()) + "/boot";
    PathCheck top = make_private_dir(orv_rundir());
    // When the parent cannot be made, its result is carried on in `c`, so `err` holds the message
    // of the first step that failed.
    PathCheck c = top.ok() ? make_private_dir(dir) : top;
    if (!c.ok())
    {
        err = c.message;
        return "";
    }
    return dir;
}

std::string output_path(const std::string &server, int instance) { return slot_path(server, instance, ".out"); }

namespace {

// The supervisor's pid file holds the first two keys of a record.
RunRecord parse_run(const std::string &text)
{
    // Keys missing from the text leave the defaults of RunRecord and unknown keys are ignored. So
    // a text with just pid and start_ticks still gives a record that run_alive can judge.
    RunRecord r;
    kv_each(text, [&](std::string_view k, std::string_view v) {
        std::string s(v);
        if (k == "pid")
            r.pid = atol(s.c_str());
        else if (k == "start_ticks")
            r.start_ticks = strtoull(s.c_str(), nullptr, 10);
        else if (k == "state")
            r.state = s;
        else if (k == "restarts")
            r.restarts = atoi(s.c_str());
        else if (k == "started_ms")
            r.started_ms = atoll(s.c_str());
        else if (k == "why")
            r.why = s;
        else if (k == "def")
            r.def = s;
        else if (k == "next_pid")
            r.next_pid = atol(s.c_str());
        else if (k == "next_ticks")
            r.next_ticks = strtoull(s.c_str(), nullptr, 10);
    });
    return r;
}

}  // namespace

bool read_run(const std::string &server, int instance, RunRecord &r)
{
    std::string text;
    if (!read_text(slot_path(server, instance, ".run"), text))
        return false;
    // The caller's record is replaced once the file has been read. On false it keeps its earlier
    // contents, so a caller that ignores the result goes on with what it had.
    r = parse_run(text);
    return true;
}

// Rewrites the whole file from `r`, so a caller that changes one field must pass a record with the
// others filled in, normally one it has read before.
void write_run(const std::string &server, int instance, const RunRecord &r)
{
    std::string t;
    kv_put(t, "pid", r.pid);
    kv_put(t, "start_ticks", std::to_string(r.start_ticks));
    kv_put(t, "state", r.state);
    kv_put(t, "restarts", r.restarts);
    kv_put(t, "started_ms", (long long)r.started_ms);
    kv_put(t, "why", r.why);
    kv_put(t, "def", r.def);
    // The two keys of a replacement are written only while there is one. Writing a record with
    // next_pid 0 thus removes them, and the next read gives zeros for both.
    if (r.next_pid)
    {
        kv_put(t, "next_pid", r.next_pid);
        kv_put(t, "next_ticks", std::to_string(r.next_ticks));
    }
    write_text(slot_path(server, instance, ".run"), t);
}

void remove_run(const std::string &server, int instance) { unlink(slot_path(server, instance, ".run").c_str()); }

long supervisor_pid()
{
    std::string text;
    if (!read_text(dir_or_empty() + "/supervisor.pid", text))
        return 0;
    RunRecord r = parse_run(text);
    // A pid file left behind by an ended supervisor gives 0 here, because its start time no longer
    // matches a living process.
    return run_alive(r) ? r.pid : 0;
}

bool claim_supervisor(std::string &err)
{
    long other = supervisor_pid();
    // Our own pid is no conflict, so a supervisor that already holds the claim may claim again.
    if (other && other != getpid())
    {
        err = "a supervisor (pid " + std::to_string(other) + ") already runs this domain";
        return false;
    }
    std::string t;
    kv_put(t, "pid", (long long)getpid());
    // supervisor_pid compares this start time, so a later process that gets the same pid is not
    // taken for the supervisor.
    kv_put(t, "start_ticks", std::to_string(proc_start_ticks(getpid())));
    write_text(dir_or_empty() + "/supervisor.pid", t);
    return true;
}

void release_supervisor() { unlink((dir_or_empty() + "/supervisor.pid").c_str()); }

bool marked_down(const std::string &server)
{
    // The existence of the file is the whole mark; mark_down writes it empty.
    return access((dir_or_empty() + "/" + server + ".down").c_str(), F_OK) == 0;
}

void mark_down(const std::string &server, bool down)
{
    std::string p = dir_or_empty() + "/" + server + ".down";
    if (down)
        write_text(p, "");
    else
        unlink(p.c_str());
}

// Reads the start time from /proc/PID/stat. The result is 0 for a pid that is not positive, a
// process that is gone, a text that cannot be parsed and a zombie, so callers must treat 0 as "not
// running".
unsigned long long proc_start_ticks(long pid)
{
    std::string text;
    if (pid <= 0 || !read_text("/proc/" + std::to_string(pid) + "/stat", text))
        return 0;
    // the program name in (...) may hold blanks: count fields after the last ')'
    size_t rp = text.rfind(')');
    if (rp == std::string::npos)
        return 0;
    // Skips the ')' and the blank after it, so the stream begins at the state field.
    std::istringstream in(text.substr(rp + 2));
    std::string field;
    // field 3 (state) is first here; the start time is field 22
    for (int i = 3; i < 22 && in >> field; i++)
        ;
    // The loop has consumed fields 3 to 21, which leaves field 22 as the next number. `t` stays 0
    // when the text ends early.
    unsigned long long t = 0;
    in >> t;
    // A zombie keeps its /proc entry and start time until its parent waits for it. Without this
    // test an ended child that is not yet reaped would count as alive.
    if (text.substr(rp + 2, 1) == "Z")
        return 0;  // a zombie has ended already
    return t;
}

// The start time must not be 0: proc_start_ticks gives 0 for a process that is gone, and 0 == 0
// would make an incomplete record look alive.
bool run_alive(const RunRecord &r) { return r.pid > 0 && r.start_ticks && proc_start_ticks(r.pid) == r.start_ticks; }

// Forks, prepares the child and then waits on the pipe until the program has been executed or the
// child has reported an error. A returned pid therefore says nothing about the server being ready;
// start_server and tick find that out later. The caller is the parent and has to reap the process.
pid_t spawn_instance(const orv::atmi::config::ServerDef &s, const std::string &base_dir, const std::string &config_path,
                     const std::string &out_path, std::string &err)
{
    // With base_dir "/srv/dom", a cwd of "bank" gives "/srv/dom/bank", "/tmp" stays as it is and
    // an empty one gives "/srv/dom".
    std::string cwd = s.cwd.empty() ? base_dir : (s.cwd[0] == '/' ? s.cwd : base_dir + "/" + s.cwd);
    // the child reports a failed exec through this pipe; success closes it
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
    {
        err = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    int out_fd = -1;
    if (!out_path.empty())
    {
        // Appending keeps the output of earlier starts of the instance. This descriptor closes on
        // exec; the copies made by dup2 on 1 and 2 stay open in the server.
        out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out_fd < 0)
        {
            err = out_path + ": " + strerror(errno);
            ::close(pfd[0]);
            ::close(pfd[1]);
            return -1;
        }
    }
    std::vector<char *> argv;
    for (auto &w : s.argv)
        argv.push_back(const_cast<char *>(w.c_str()));
    // execvp needs a null pointer as the end of the list. The other pointers lead into the strings
    // of `s`, which the child has as its own copy after fork.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
    {
        err = std::string("fork: ") + strerror(errno);
        ::close(pfd[0]);
        ::close(pfd[1]);
        if (out_fd >= 0)
            ::close(out_fd);
        return -1;
    }
    if (pid == 0)
    {
        int e = 0;
        const char *step = "";
        // its own session: a ^C or hang-up at the operator's terminal reaches
        // the supervisor alone, which stops the servers in order
        setsid();
        // The signal mask survives fork and exec, and the supervisor runs with SIGTERM and others
        // blocked. Without the reset a server would inherit that, and the SIGTERM of stop_process
        // would stay pending.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        if (out_fd >= 0)
        {
            dup2(out_fd, 1);
            dup2(out_fd, 2);
        }
        // The server's own env is applied after ORV_THREADS and ORV_CONFIG and overwrites, so an
        // entry there with one of these names wins.
        setenv("ORV_THREADS", std::to_string(s.threads).c_str(), 1);
        if (!config_path.empty())
            setenv("ORV_CONFIG", config_path.c_str(), 1);
        for (auto &[k, v] : s.env)
            setenv(k.c_str(), v.c_str(), 1);
        if (chdir(cwd.c_str()) != 0)
            e = errno, step = "cwd ";
        else
        {
            execvp(argv[0], argv.data());
            e = errno, step = "";
        }
        std::string msg = std::string(step) + (step[0] ? cwd : s.argv[0]) + ": " + strerror(e);
        (void)!::write(pfd[1], msg.data(), msg.size());
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be flushed a second time.
        _exit(127);
    }
    ::close(pfd[1]);
    if (out_fd >= 0)
        ::close(out_fd);
    char buf[512];
    ssize_t n;
    // The parent has closed its write end, so the read returns 0 as soon as exec closes the
    // child's. A positive count is the child's error text.
    while ((n = ::read(pfd[0], buf, sizeof buf)) < 0 && errno == EINTR)
        ;
    ::close(pfd[0]);
    if (n > 0)
    {
        err = "cannot start: " + std::string(buf, n);
        // The failed child is reaped here, so no zombie is left and Supervisor::reap does not meet
        // an unknown pid.
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace orv::admin
