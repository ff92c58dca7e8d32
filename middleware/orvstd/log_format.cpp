// log_format.cpp - formatting of log lines and dump lines.
#include "log_format.hpp"
#include "log_sink.hpp"

#include <orv/std/hex.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace orv {
namespace {

// "YYYY-MM-DD HH:MM:SS" of the current second, recomputed once a second per thread
const char *date_time(time_t sec)
{
    // Starts at a value other than the current second, so a thread's first call fills the text;
    // later calls in that second skip localtime_r and strftime.
    thread_local time_t tl_sec = -1;
    thread_local char tl_text[32];
    if (sec != tl_sec)
    {
        struct tm tm;
        localtime_r(&sec, &tm);
        strftime(tl_text, sizeof tl_text, "%Y-%m-%d %H:%M:%S", &tm);
        tl_sec = sec;
    }
    return tl_text;
}

// Null gives "?", "a/b/tplog.cpp" gives "tplog.cpp", and a name without a slash comes back whole.
const char *base_name(const char *file)
{
    if (!file)
        return "?";
    const char *s = strrchr(file, '/');
    return s ? s + 1 : file;
}

void append_header(std::string &out, char code, int lev, const char *module, const char *file, long line,
                   const char *func)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char head[256];
    int n = snprintf(head, sizeof head, "%s.%06ld %d:%d %c%d %s %s:%ld %s: ", date_time(ts.tv_sec), ts.tv_nsec / 1000,
                     int(getpid()), int(cur_tid()), code ? code : '?', lev, module && *module ? module : "-",
                     base_name(file), line, func ? func : "?");
    if (n < 0)
        n = 0;
    // snprintf returns the length the whole header would have had, so a header of 300 characters
    // is cut to the 255 that head holds.
    out.append(head, size_t(n) < sizeof head ? size_t(n) : sizeof head - 1);
}

void finish_line(std::string &out)
{
    // a message's own trailing newline would leave an empty line
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    out += '\n';
}

}  // namespace

std::string format_line(char code, int lev, const char *module, const char *file, long line, const char *func,
                        const char *fmt, va_list ap)
{
    std::string out;
    out.reserve(256);
    append_header(out, code, lev, module, file, line, func);
    if (fmt)
    {
        char buf[512];
        // The first vsnprintf uses up ap; a second pass for a long message needs its own copy.
        va_list ap2;
        va_copy(ap2, ap);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        if (n >= 0 && size_t(n) < sizeof buf)
        {
            out.append(buf, size_t(n));
        }
        else if (n >= 0)
        {
            size_t at = out.size();
            // One byte more than the message, for the terminator vsnprintf writes: n = 600 grows
            // the string by 601, and the later resize drops the extra byte.
            out.resize(at + size_t(n) + 1);
            vsnprintf(&out[at], size_t(n) + 1, fmt, ap2);
            out.resize(at + size_t(n));
        }
        va_end(ap2);
    }
    finish_line(out);
    return out;
}

std::string format_line_text(char code, int lev, const char *module, const char *file, long line, const char *func,
                             const char *text)
{
    std::string out;
    out.reserve(256);
    append_header(out, code, lev, module, file, line, func);
    if (text)
        out += text;
    finish_line(out);
    return out;
}

// p points at this line's first byte and off is only printed. n must be at most 16, as the text
// column loops up to n while the hex column stops at 16.
void append_dump_line(std::string &out, const unsigned char *p, long off, long n, const char *mark)
{
    char buf[128];
    int len = 0;
    if (mark && *mark)
        len = snprintf(buf, sizeof buf, "%s ", mark);
    len += snprintf(buf + len, sizeof buf - size_t(len), "%04lx:", off);
    for (long i = 0; i < 16; i++)
    {
        buf[len++] = ' ';
        if (i < n)
        {
            hex_byte(p[i], buf + len);
            len += 2;
        }
        else
        {
            // Missing bytes take the same three columns, so the text of a last line with 4 bytes
            // still starts under the others.
            buf[len++] = ' ';
            buf[len++] = ' ';
        }
    }
    buf[len++] = ' ';
    buf[len++] = ' ';
    for (long i = 0; i < n; i++)
        buf[len++] = (p[i] >= 0x20 && p[i] < 0x7f) ? char(p[i]) : '.';
    buf[len++] = '\n';
    out.append(buf, size_t(len));
}

}  // namespace orv
