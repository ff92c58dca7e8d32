// userlog.cpp - the user log: one line per call (time, pid, program name,
// message) appended to ULOG.YYYYMMDD in ORV_ULOG, by default the domain
// directory. The directory is not created here; while it is missing the
// lines go to standard error, and that is said once.
#include "log_sink.hpp"
#include <orv/std/progname.hpp>

#include <orvstd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> g_said_fallback{false};

}  // namespace

extern "C" int userlog(const char *fmt, ...)
{
    char msg[4096];
    msg[0] = '\0';
    if (fmt)
    {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
    }
    size_t mlen = strlen(msg);
    if (mlen > 0 && msg[mlen - 1] == '\n')
        msg[--mlen] = '\0';

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char day[16], clock[16];
    strftime(day, sizeof day, "%Y%m%d", &tm);
    strftime(clock, sizeof clock, "%H:%M:%S", &tm);

    char head[128];
    snprintf(head, sizeof head, "%s.%06ld %d ", clock, ts.tv_nsec / 1000, int(getpid()));
    std::string line = head;
    line += orv::progname();
    line += ": ";
    line += msg;
    line += '\n';

    const char *env = getenv("ORV_ULOG");
    std::string dir = env && *env ? env : orv_rundir();
    std::string path = dir + "/ULOG." + day;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd >= 0)
    {
        bool ok = orv::write_all(fd, line.data(), line.size());
        int err = errno;
        close(fd);
        if (ok)
            return OVSUCCEED;
        orv_Nset_error_fmt(NEWRITE, "userlog: cannot write to [%s]: %s", path.c_str(), strerror(err));
        return OVFAIL;
    }
    int err = errno;
    if (!g_said_fallback.exchange(true))
        orv::log_direct_stderr(__FILE__, __LINE__, __func__,
                               "cannot open user log [%s]: %s; user log lines go to standard error", path.c_str(),
                               strerror(err));
    if (!orv::write_all(2, line.data(), line.size()))
    {
        orv_Nset_error_fmt(NEWRITE, "userlog: cannot write to standard error either");
        return OVFAIL;
    }
    return OVSUCCEED;
}
