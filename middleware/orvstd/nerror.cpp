// nerror.cpp - error numbers of the standard library: the per-thread Nerror,
// its texts, and the reason of the last error (orv/std/last_error.hpp).
#include <orvstd.h>
#include <orv/std/last_error.hpp>

#include <cstdarg>

namespace {

thread_local orv::LastError tl_err;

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

const char *generic_text(int err) { return (err >= NMINVAL && err <= NMAXVAL) ? k_texts[err] : "Unknown error"; }

}  // namespace

extern "C" int *_Nget_Nerror_addr(void) { return &tl_err.code; }

extern "C" const char *Nstrerror(int err) { return tl_err.text(err, generic_text(err)); }

extern "C" void orv_Nset_error_at(const char *file, long line, const char *func, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tl_err.set(err, fmt, ap);
    va_end(ap);
    // the caller gets the reason with the error: below error level
    orv_debug_t *dbg = orv_dbg_effective(&G_orv_debug);
    if (err != NMINVAL && fmt != nullptr && log_warn <= dbg->level)
        __orv_debug__(dbg, log_warn, file, line, func, "%s: %s", generic_text(err), tl_err.reason());
}
