// tplog_reqfile.cpp - request log files and thread loggers of the calling
// thread: a request file takes over all three topics of the thread until it
// is closed, so that everything done for one request is found in one file.
#include "logger.hpp"

#include <cstring>

using namespace orv;

extern "C" int tplogsetreqfile_direct(const char *filename)
{
    orv_dbg_init();
    if (!filename || !*filename)
    {
        orv_Nset_error_fmt(NEINVAL, "tplogsetreqfile_direct: empty request file name");
        return OVFAIL;
    }
    ThreadLogs &tl = thread_logs();
    if (tl.has_req[TOPIC_TP] && tl.req_path == filename)
        return OVSUCCEED;
    bool ok = true;
    for (int t = 0; t < TOPIC_COUNT; t++)
    {
        static const int k_bits[TOPIC_COUNT] = {LOG_FACILITY_ORV_REQUEST, LOG_FACILITY_UBF_REQUEST,
                                                LOG_FACILITY_TP_REQUEST};
        if (!tl.has_req[t])
        {
            std::lock_guard lk(conf_mutex());  // the process descriptor is read as a whole
            desc_copy(&tl.req[t], thread_or_proc(tl, t), k_bits[t], false);
            tl.has_req[t] = true;
        }
        bool opened = true;
        LogSink *s = sink_acquire(filename, false, &opened);
        desc_set_sink(&tl.req[t], s == sink_stderr() ? nullptr : s);
        ok = ok && opened;
    }
    tl.req_path = filename;
    if (!ok)
    {
        orv_Nset_error_fmt(NESYSTEM, "cannot open request log file [%s]; logging to standard error", filename);
        return OVFAIL;
    }
    return OVSUCCEED;
}

extern "C" int tploggetreqfile(char *filename, int bufsize)
{
    ThreadLogs *tl = tl_logs;
    bool have = tl && tl->has_req[TOPIC_TP];
    if (filename && bufsize > 0)
    {
        size_t n = have ? tl->req_path.size() : 0;
        if (n > size_t(bufsize) - 1)
            n = size_t(bufsize) - 1;
        if (n)
            memcpy(filename, tl->req_path.data(), n);
        filename[n] = '\0';
    }
    return have ? 1 : 0;
}

namespace {

void close_all(bool (&have)[TOPIC_COUNT], orv_debug_t (&descs)[TOPIC_COUNT])
{
    for (int t = 0; t < TOPIC_COUNT; t++)
    {
        if (have[t])
        {
            have[t] = false;
            desc_close(&descs[t]);
        }
    }
}

}  // namespace

extern "C" void tplogclosereqfile(void)
{
    if (ThreadLogs *tl = tl_logs)
    {
        close_all(tl->has_req, tl->req);
        tl->req_path.clear();
    }
}

extern "C" void tplogclosethread(void)
{
    if (ThreadLogs *tl = tl_logs)
        close_all(tl->has_thr, tl->thr);
}
