// nerror.cpp - error numbers of the standard library: the per-thread Nerror,
// its texts, and a per-thread detail text that says what exactly went wrong.
#include <orvstd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

thread_local int tl_nerror = 0;
// detail of the last error set with orv_Nset_error_fmt, valid while Nerror still holds tl_detail_code
thread_local int tl_detail_code = 0;
thread_local std::string tl_detail;
thread_local std::string tl_text;

const char *const k_texts[NMAXVAL + 1] = {
    "No error",                 // NMINVAL
    "Invalid configuration",    // NEINVALINI
    "Out of memory",            // NEMALLOC
    "Operating system error",   // NEUNIX
    "Invalid argument",         // NEINVAL
    "System failure",           // NESYSTEM
    "Mandatory value missing",  // NEMANDATORY
    "Invalid format",           // NEFORMAT
    "Timed out",                // NETOUT
    "No connection",            // NENOCONN
    "Limit reached",            // NELIMIT
    "Plugin failure",           // NEPLUGIN
    "No space left",            // NENOSPACE
    "Invalid key",              // NEINVALKEY
    "No such entry",            // NENOENT
    "Write failed",             // NEWRITE
    "Execution failed",         // NEEXEC
    "Not supported",            // NESUPPORT
    "Already exists",           // NEEXISTS
    "Version mismatch",         // NEVERSION
};

}  // namespace

extern "C" int *_Nget_Nerror_addr(void) { return &tl_nerror; }

extern "C" const char *Nstrerror(int err)
{
    const char *base = (err >= NMINVAL && err <= NMAXVAL) ? k_texts[err] : "Unknown error";
    if (err != NMINVAL && err == tl_nerror && err == tl_detail_code && !tl_detail.empty())
    {
        tl_text = base;
        tl_text += ": ";
        tl_text += tl_detail;
        return tl_text.c_str();
    }
    return base;
}

extern "C" void orv_Nset_error_fmt(int err, const char *fmt, ...)
{
    char buf[1024];
    buf[0] = '\0';
    if (fmt)
    {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    }
    tl_nerror = err;
    tl_detail_code = err;
    tl_detail = buf;
    if (err != NMINVAL)
    {
        const char *base = (err >= NMINVAL && err <= NMAXVAL) ? k_texts[err] : "Unknown error";
        ORV_LOG(G_orv_debug, log_error, "%s: %s", base, buf);
    }
}
