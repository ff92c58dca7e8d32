// log_sink.hpp - an open log destination (a file or standard error) shared
// by every descriptor that logs to the same path. A sink serialises its
// writers, so lines never interleave, and can be held exclusively by one
// thread (tplogfplock) while that thread writes to its stream directly.
#pragma once

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <sys/types.h>

namespace orv {

struct LogSink
{
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    pid_t owner = 0;  // thread that holds the sink through tplogfplock
    int depth = 0;    // its nesting count
    int fd = 2;
    FILE *fp = nullptr;    // stream on fd, made on demand for tplogfpget
    std::string path;      // empty: standard error
    int refs = 0;          // descriptors and locks using it (registry mutex)
    bool pinned = false;   // used by a process-level descriptor: never freed
    bool retired = false;  // pinned but unused: fd closed, reopened on reuse
};

// the sink for path (empty: standard error), opened on first use. A path that
// cannot be opened gives one line on standard error and the standard error
// sink; ok tells the caller which happened. process_level pins the sink.
LogSink *sink_acquire(const std::string &path, bool process_level, bool *ok = nullptr);
// one more user of a sink that is in use (reopened if it was just retired)
LogSink *sink_share(LogSink *s);
// one user less; an unused sink is closed
void sink_release(LogSink *s);
LogSink *sink_stderr();

// write whole lines; waits while another thread holds the sink. load gives
// the sink to use now (it is called again when the one it gave was retired).
template <class Load>
void sink_write(Load load, const char *buf, size_t n);
void sink_write_locked(LogSink *s, const char *buf, size_t n);

// exclusive use by the calling thread (nestable); unlock by any thread
void sink_lock(LogSink *s);
void sink_unlock(LogSink *s);
FILE *sink_stream(LogSink *s);

// the whole buffer, retrying short writes; false on an error (errno tells)
bool write_all(int fd, const char *buf, size_t n);

// kernel thread id of the caller, cached
pid_t cur_tid();
// one line on standard error in the logger's format, for trouble of the logger itself
void log_direct_stderr(const char *file, long line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

template <class Load>
void sink_write(Load load, const char *buf, size_t n)
{
    for (;;)
    {
        LogSink *s = load();
        pthread_mutex_lock(&s->mu);
        pid_t me = cur_tid();
        while (s->depth > 0 && s->owner != me && !s->retired)
            pthread_cond_wait(&s->cv, &s->mu);
        if (s->retired)
        {
            pthread_mutex_unlock(&s->mu);
            continue;
        }
        sink_write_locked(s, buf, n);
        pthread_mutex_unlock(&s->mu);
        return;
    }
}

}  // namespace orv
