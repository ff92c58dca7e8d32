// logger.cpp - the logger core: the three process-level topic descriptors,
// configuration from the environment on first use, the choice of the
// descriptor that applies to the calling thread, and the writing of lines
// and dumps.
#include "logger.hpp"
#include "log_format.hpp"
#include <orv/std/progname.hpp>

#include <cstdarg>
#include <cstring>
#include <unistd.h>

namespace orv {
namespace {

// Turns a log call into finished text and sends it to the sink of the descriptor that applies.
// orv_dbg_effective configures the process-level topics on first use and picks the request, thread
// or process descriptor; __orv_debug__ and __orv_dump__ format the text and pass it to desc_write,
// which finds the sink. A descriptor holds one use of its sink, and a null sink stands for
// standard error. dbg_reload rebuilds the process-level descriptors under conf_mutex, while
// writers read the sink pointers atomically without that lock.
DescImpl g_impl[TOPIC_COUNT];

std::once_flag g_init_once;

const int k_default_level[TOPIC_COUNT] = {2, 2, 3};
const char *const k_default_module[TOPIC_COUNT] = {"ORV", "UBF", "USER"};

void init_from_environment()
{
    dbg_reload();
    // Set only after the whole configuration is in place: until then other threads go to
    // orv_dbg_init and wait in call_once.
    for (int t = 0; t < TOPIC_COUNT; t++)
        proc_desc(t)->init_done = 1;
}

}  // namespace

void dbg_reload()
{
    std::lock_guard lk(conf_mutex());
    for (int t = 0; t < TOPIC_COUNT; t++)
    {
        orv_debug_t *d = proc_desc(t);
        d->level = k_default_level[t];
        snprintf(d->module, sizeof d->module, "%s", k_default_module[t]);
        impl_of(d)->threaded = false;
        desc_set_sink(d, nullptr);
    }
    // Both sources fill this one object, which is applied to the topics once, after both were
    // read.
    DebugSettings set;
    const char *conf = getenv("ORV_DEBUG_CONF");
    if (conf && *conf)
    {
        read_debug_conf(conf, progname(), set, [](const std::string &msg) {
            // Written straight to standard error: on first use the topics are still being
            // configured, and a call through orv_dbg_effective would re-enter call_once.
            log_direct_stderr(__FILE__, __LINE__, "orv_dbg_init", "ORV_DEBUG_CONF: %s", msg.c_str());
        });
    }
    const char *env = getenv("ORV_DEBUG");
    if (env && *env)
    {
        std::string err;
        if (!parse_debug_string(env, set, err))
            log_direct_stderr(__FILE__, __LINE__, "orv_dbg_init", "ORV_DEBUG [%s]: %s; the debug string is ignored",
                              env, err.c_str());
    }
    for (int t = 0; t < TOPIC_COUNT; t++)
        desc_apply(proc_desc(t), t, set, true);
}

namespace {

// threaded=y: the calling thread's own file next to the process file
struct ThreadedSinks
{
    LogSink *base[TOPIC_COUNT] = {};
    LogSink *mine[TOPIC_COUNT] = {};
    ~ThreadedSinks()
    {
        for (auto *s : mine)
            sink_release(s);
    }
};
thread_local ThreadedSinks tl_threaded;

LogSink *threaded_sink(int topic, LogSink *base)
{
    ThreadedSinks &ts = tl_threaded;
    // A thread's file is cached per topic and replaced when the process sink changes. For
    // "app.log" and thread 12350 it is "app.log.12350".
    if (ts.base[topic] != base || !ts.mine[topic])
    {
        sink_release(ts.mine[topic]);
        ts.mine[topic] = sink_acquire(base->path + "." + std::to_string(cur_tid()), false);
        ts.base[topic] = base;
    }
    return ts.mine[topic];
}

}  // namespace

void desc_write(orv_debug_t *dbg, const std::string &text)
{
    DescImpl *im = impl_of(dbg);
    // In the main thread the thread id equals the process id, so it stays with the process file.
    if (im->threaded && cur_tid() != getpid())
    {
        int t = topic_of(dbg);
        LogSink *base = desc_sink(dbg);
        if (t >= 0 && base != sink_stderr())
        {
            LogSink *s = threaded_sink(t, base);
            sink_write([s] { return s; }, text.data(), text.size());
            return;
        }
    }
    // The function loads the sink anew on each try: desc_set_sink may have swapped it and retired
    // the old one while this writer waited.
    sink_write([dbg] { return desc_sink(dbg); }, text.data(), text.size());
}

constinit thread_local ThreadLogs *tl_logs = nullptr;

std::mutex &conf_mutex()
{
    static std::mutex mu;
    return mu;
}

orv_debug_t *proc_desc(int topic)
{
    switch (topic)
    {
    case TOPIC_ORV: return &G_orv_debug;
    case TOPIC_UBF: return &G_ubf_debug;
    default: return &G_tp_debug;
    }
}

int topic_of(const orv_debug_t *d)
{
    if (d == &G_orv_debug)
        return TOPIC_ORV;
    if (d == &G_ubf_debug)
        return TOPIC_UBF;
    if (d == &G_tp_debug)
        return TOPIC_TP;
    return -1;
}

LogSink *desc_sink(orv_debug_t *d)
{
    LogSink *s = impl_of(d)->sink.load(std::memory_order_acquire);
    return s ? s : sink_stderr();
}

void desc_set_sink(orv_debug_t *d, LogSink *s)
{
    // Swap first, release second: a writer that finds the old sink retired then already loads the
    // new one.
    LogSink *old = impl_of(d)->sink.exchange(s, std::memory_order_acq_rel);
    sink_release(old);
}

void desc_copy(orv_debug_t *to, orv_debug_t *from, int facility, bool with_file)
{
    to->level = from->level;
    to->init_done = 1;
    to->facility = facility;
    to->code = from->code;
    memcpy(to->module, from->module, sizeof to->module);
    if (!with_file)
        return;
    LogSink *s = sink_share(desc_sink(from));
    desc_set_sink(to, s == sink_stderr() ? nullptr : s);
}

orv_debug_t *thread_or_proc(ThreadLogs &tl, int topic) { return tl.has_thr[topic] ? &tl.thr[topic] : proc_desc(topic); }

void desc_close(orv_debug_t *d) { desc_set_sink(d, nullptr); }

bool desc_apply(orv_debug_t *d, int topic, const DebugSettings &set, bool process_level)
{
    if (set.lev[topic] >= 0)
        d->level = set.lev[topic];
    if (process_level && set.threaded >= 0)
        impl_of(d)->threaded = set.threaded == 1;
    if (!set.has_file)
        return true;
    bool ok = true;
    LogSink *s = set.file.empty() ? nullptr : sink_acquire(set.file, process_level, &ok);
    // Standard error is kept as null, also when the file could not be opened; the caller learns of
    // that from ok.
    desc_set_sink(d, s == sink_stderr() ? nullptr : s);
    return ok;
}

ThreadLogs::ThreadLogs()
{
    for (int t = 0; t < TOPIC_COUNT; t++)
    {
        thr[t] = orv_debug_t{};
        // Points into this same object, so a ThreadLogs must not be copied or moved.
        thr[t].impl = &thr_impl[t];
        req[t] = orv_debug_t{};
        req[t].impl = &req_impl[t];
    }
}

ThreadLogs::~ThreadLogs()
{
    for (int t = 0; t < TOPIC_COUNT; t++)
    {
        desc_close(&thr[t]);
        desc_close(&req[t]);
    }
}

ThreadLogs &thread_logs()
{
    // the holder frees them at thread exit; the fast path only reads tl_logs
    thread_local struct Holder
    {
        ThreadLogs *p = nullptr;
        ~Holder()
        {
            // Cleared before the delete, so a later call in this thread falls back to the process
            // descriptors instead of reading freed memory.
            tl_logs = nullptr;
            delete p;
        }
    } holder;
    if (!holder.p)
    {
        holder.p = new ThreadLogs;
        tl_logs = holder.p;
    }
    return *holder.p;
}

}  // namespace orv

using namespace orv;

extern "C" {

orv_debug_t G_orv_debug = {2, 0, LOG_FACILITY_ORV, 'O', "ORV", &g_impl[TOPIC_ORV]};
orv_debug_t G_ubf_debug = {2, 0, LOG_FACILITY_UBF, 'U', "UBF", &g_impl[TOPIC_UBF]};
orv_debug_t G_tp_debug = {3, 0, LOG_FACILITY_TP, 'T', "USER", &g_impl[TOPIC_TP]};

void orv_dbg_init(void) { std::call_once(g_init_once, init_from_environment); }

orv_debug_t *orv_dbg_effective(orv_debug_t *proc)
{
    if (__builtin_expect(!proc->init_done, 0))
        orv_dbg_init();
    ThreadLogs *t = tl_logs;
    if (__builtin_expect(t == nullptr, 1))
        return proc;
    int topic = topic_of(proc);
    // A descriptor that is not process-level has no thread or request counterpart and is used as
    // given.
    if (topic < 0)
        return proc;
    // The request logger wins over the thread logger, and that one over the process.
    if (t->has_req[topic])
        return &t->req[topic];
    if (t->has_thr[topic])
        return &t->thr[topic];
    return proc;
}

void __orv_debug__(orv_debug_t *dbg, int lev, const char *file, long line, const char *func, const char *fmt, ...)
{
    if (!dbg)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_line(dbg->code, lev, dbg->module, file, line, func, fmt, ap);
    va_end(ap);
    desc_write(dbg, text);
}

void __orv_dump__(orv_debug_t *dbg, int lev, const char *file, long line, const char *func, const char *comment,
                  const void *ptr, long len)
{
    if (!dbg)
        return;
    // A negative length or a null pointer still gives the title line, with 0 bytes.
    if (len < 0 || (!ptr && len > 0))
        len = 0;
    char title[512];
    snprintf(title, sizeof title, "%s (nr of bytes: %ld)", comment ? comment : "", len);
    std::string text = format_line_text(dbg->code, lev, dbg->module, file, line, func, title);
    const auto *p = static_cast<const unsigned char *>(ptr);
    // 20 bytes give two lines: off 0 with 16 bytes and off 16 with the remaining 4.
    for (long off = 0; off < len; off += 16)
        append_dump_line(text, p + off, off, len - off < 16 ? len - off : 16, nullptr);
    // the whole dump in one piece: no other line lands inside it
    desc_write(dbg, text);
}

}  // extern "C"
