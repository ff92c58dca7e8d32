// log_sink.cpp - the registry of open log destinations, their writers and
// their exclusive lock.
#include "log_sink.hpp"
#include "log_format.hpp"

#include <orvstd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/syscall.h>
#include <unistd.h>

namespace orv {
namespace {

// Keeps one shared sink per log path and lets threads write to it one at a time. sink_acquire
// opens or reuses a sink and counts its users; sink_release closes it when the count reaches zero,
// keeping a pinned object marked retired so that a late writer can notice and load another.
// g_reg_mu guards the map and the counts, each sink's mu guards its descriptor, stream and holder.
// Where both are taken, g_reg_mu comes first. An exclusive hold is owner and depth, not a locked
// mu, so it can last across calls.
pthread_mutex_t g_reg_mu = PTHREAD_MUTEX_INITIALIZER;

std::map<std::string, LogSink *> &registry()
{
    static auto *m = new std::map<std::string, LogSink *>;  // outlives every thread's exit
    return *m;
}

thread_local pid_t tl_tid = 0;

int open_log(const std::string &path, int &err)
{
    // O_APPEND puts each write at the current end of the file, even when another process appends
    // to it too.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    err = fd < 0 ? errno : 0;
    return fd;
}

void close_sink_fd(LogSink *s)
{
    if (s->fp)
    {
        fclose(s->fp);  // closes fd as well
        s->fp = nullptr;
    }
    else if (s->fd > 2)
    {
        close(s->fd);
    }
    s->fd = -1;
}

// the child of fork must find every logger lock free; locks held by threads
// that do not exist there are dropped
void prepare_fork()
{
    // Registry first, then the sinks, as in sink_acquire and sink_release; the opposite order
    // could deadlock with them.
    pthread_mutex_lock(&g_reg_mu);
    pthread_mutex_lock(&sink_stderr()->mu);
    for (auto &[p, s] : registry())
        pthread_mutex_lock(&s->mu);
}
void parent_fork()
{
    for (auto &[p, s] : registry())
        pthread_mutex_unlock(&s->mu);
    pthread_mutex_unlock(&sink_stderr()->mu);
    pthread_mutex_unlock(&g_reg_mu);
}
void child_fork()
{
    // The cached id is that of the parent's thread; the forked thread has a new one.
    tl_tid = 0;
    auto reset = [](LogSink *s) {
        s->owner = 0;
        s->depth = 0;
        pthread_cond_init(&s->cv, nullptr);
        pthread_mutex_unlock(&s->mu);
    };
    for (auto &[p, s] : registry())
        reset(s);
    reset(sink_stderr());
    pthread_mutex_unlock(&g_reg_mu);
}
struct AtforkInstaller
{
    AtforkInstaller() { pthread_atfork(prepare_fork, parent_fork, child_fork); }
} g_atfork_installer;

}  // namespace

bool write_all(int fd, const char *buf, size_t n)
{
    while (n > 0)
    {
        ssize_t w = write(fd, buf, n);
        if (w < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write of 60 out of 100 bytes leaves 40 to go from buf + 60.
        buf += w;
        n -= size_t(w);
    }
    return true;
}

pid_t cur_tid()
{
    if (tl_tid == 0)
        tl_tid = pid_t(syscall(SYS_gettid));
    return tl_tid;
}

LogSink *sink_stderr()
{
    static LogSink *s = [] {
        auto *p = new LogSink;  // never freed: lines may be written during exit
        p->fd = 2;
        p->pinned = true;
        return p;
    }();
    return s;
}

void log_direct_stderr(const char *file, long line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_line('O', log_error, "ORV", file, line, func, fmt, ap);
    va_end(ap);
    LogSink *s = sink_stderr();
    sink_write([s] { return s; }, text.data(), text.size());
}

LogSink *sink_acquire(const std::string &path, bool process_level, bool *ok)
{
    if (ok)
        *ok = true;
    if (path.empty())
        return sink_stderr();
    pthread_mutex_lock(&g_reg_mu);
    auto &reg = registry();
    auto it = reg.find(path);
    LogSink *s = it == reg.end() ? nullptr : it->second;
    if (!s || s->retired)
    {
        int err;
        int fd = open_log(path, err);
        if (fd < 0)
        {
            // Let go before reporting: the line may have to wait for a holder of standard error,
            // and that must not block the whole registry.
            pthread_mutex_unlock(&g_reg_mu);
            log_direct_stderr(__FILE__, __LINE__, __func__, "cannot open log file [%s]: %s; logging to standard error",
                              path.c_str(), strerror(err));
            if (ok)
                *ok = false;
            return sink_stderr();
        }
        if (!s)
        {
            s = new LogSink;
            s->path = path;
            reg.emplace(path, s);
        }
        // A retired sink keeps its object, so a writer may be looking at these fields under mu
        // right now.
        pthread_mutex_lock(&s->mu);
        s->fd = fd;
        s->retired = false;
        pthread_mutex_unlock(&s->mu);
    }
    s->refs++;
    if (process_level)
        s->pinned = true;
    pthread_mutex_unlock(&g_reg_mu);
    return s;
}

LogSink *sink_share(LogSink *s)
{
    if (!s || s == sink_stderr())
        return sink_stderr();
    // Going by path instead of raising refs here reopens a sink that has been retired meanwhile.
    return sink_acquire(s->path, false);
}

void sink_release(LogSink *s)
{
    if (!s || s == sink_stderr())
        return;
    pthread_mutex_lock(&g_reg_mu);
    if (--s->refs <= 0)
    {
        s->refs = 0;
        pthread_mutex_lock(&s->mu);
        close_sink_fd(s);
        if (s->pinned)
        {
            // another thread may still be about to write through it: keep the object
            s->retired = true;
            // Writers waiting for a holder wake, see retired and ask their load function for the
            // current sink.
            pthread_cond_broadcast(&s->cv);
            pthread_mutex_unlock(&s->mu);
        }
        else
        {
            // only its owning threads wrote through it, and they have let it go
            pthread_mutex_unlock(&s->mu);
            registry().erase(s->path);
            delete s;
        }
    }
    pthread_mutex_unlock(&g_reg_mu);
}

void sink_write_locked(LogSink *s, const char *buf, size_t n)
{
    if (s->fp)
        fflush(s->fp);         // anything a user put into the stream goes first
    write_all(s->fd, buf, n);  // a failed log write has nowhere else to be reported
}

void sink_lock(LogSink *s)
{
    pthread_mutex_lock(&s->mu);
    pid_t me = cur_tid();
    // The owner passes straight through and only raises depth: two locks give depth 2 and need two
    // unlocks.
    while (s->depth > 0 && s->owner != me)
        pthread_cond_wait(&s->cv, &s->mu);
    s->owner = me;
    s->depth++;
    pthread_mutex_unlock(&s->mu);
}

void sink_unlock(LogSink *s)
{
    pthread_mutex_lock(&s->mu);
    // An unlock with depth 0 changes nothing, so depth never goes negative.
    if (s->depth > 0 && --s->depth == 0)
    {
        s->owner = 0;
        pthread_cond_broadcast(&s->cv);
    }
    pthread_mutex_unlock(&s->mu);
}

FILE *sink_stream(LogSink *s)
{
    pthread_mutex_lock(&s->mu);
    if (!s->fp && s->fd >= 0)
    {
        if (s->fd == 2)
        {
            s->fp = stderr;
        }
        else
        {
            s->fp = fdopen(s->fd, "a");
            // Without buffering, stream output reaches the file in order with the lines sink_write
            // sends through fd.
            if (s->fp)
                setvbuf(s->fp, nullptr, _IONBF, 0);
        }
    }
    FILE *fp = s->fp;
    pthread_mutex_unlock(&s->mu);
    return fp;
}

}  // namespace orv
