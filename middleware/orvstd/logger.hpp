// logger.hpp - internal state of the logger: the implementation part of a
// topic descriptor, the thread and request loggers of a thread, and the
// operations that tplogconfig and the request-file calls build on.
#pragma once

#include "debug_string.hpp"
#include "log_sink.hpp"

#include <orvstd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace orv {

struct DescImpl
{
    std::atomic<LogSink *> sink{nullptr};  // null: standard error
    bool threaded = false;                 // a file per thread (process level only)
};

inline DescImpl *impl_of(orv_debug_t *d) { return static_cast<DescImpl *>(d->impl); }

// the sink a descriptor writes to now
LogSink *desc_sink(orv_debug_t *d);
// write finished lines through a descriptor (its thread's own file when threaded)
void desc_write(orv_debug_t *d, const std::string &text);
// point a descriptor at a sink it has acquired, releasing the previous one
void desc_set_sink(orv_debug_t *d, LogSink *s);

// process-level descriptor of a topic, and the topic of a process-level descriptor (-1 otherwise)
orv_debug_t *proc_desc(int topic);
int topic_of(const orv_debug_t *d);

// serialises configuration changes of the process-level descriptors
std::mutex &conf_mutex();

// a thread's own loggers; exists only once the thread has asked for one
struct ThreadLogs
{
    orv_debug_t thr[TOPIC_COUNT];
    DescImpl thr_impl[TOPIC_COUNT];
    bool has_thr[TOPIC_COUNT] = {false, false, false};
    orv_debug_t req[TOPIC_COUNT];
    DescImpl req_impl[TOPIC_COUNT];
    bool has_req[TOPIC_COUNT] = {false, false, false};
    std::string req_path;

    ThreadLogs();
    ~ThreadLogs();
};

extern constinit thread_local ThreadLogs *tl_logs;
ThreadLogs &thread_logs();  // creates them
// the descriptor below the request level that a new request logger starts from
orv_debug_t *thread_or_proc(ThreadLogs &tl, int topic);

// start a descriptor as a copy of another one: level and module, and the file too with_file
void desc_copy(orv_debug_t *to, orv_debug_t *from, int facility, bool with_file);
// drop a thread or request descriptor's file
void desc_close(orv_debug_t *d);

// configure the process-level topics afresh: defaults, then ORV_DEBUG_CONF, then ORV_DEBUG
void dbg_reload();

// apply settings to one descriptor of the given topic; false when the file could not be opened
bool desc_apply(orv_debug_t *d, int topic, const DebugSettings &set, bool process_level);

}  // namespace orv
