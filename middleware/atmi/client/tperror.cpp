// tperror.cpp - the per-thread XATMI error state (tperrno with its reason,
// tpurcode), the texts of the TP error codes, and orv_tpset_error, through
// which every refusal sets its code and says why, to the caller through
// tpstrerror and in the log.

#include <atmi.h>
#include <orv/atmi/tperror.hpp>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

thread_local orv::LastError t_err;
thread_local long t_tpurcode = 0;
thread_local std::string t_unknown;  // text of an unknown code

const char *const k_texts[] = {
    /* TPMINVAL     */ "TPMINVAL: no error",
    /* TPEABORT     */ "TPEABORT: transaction could not commit and was rolled back",
    /* TPEBADDESC   */ "TPEBADDESC: invalid call or connection descriptor",
    /* TPEBLOCK     */ "TPEBLOCK: the call would block",
    /* TPEINVAL     */ "TPEINVAL: invalid argument",
    /* TPELIMIT     */ "TPELIMIT: a system limit was reached",
    /* TPENOENT     */ "TPENOENT: no such service, entry or type",
    /* TPEOS        */ "TPEOS: operating system error",
    /* TPEPERM      */ "TPEPERM: permission denied",
    /* TPEPROTO     */ "TPEPROTO: called in the wrong context",
    /* TPESVCERR    */ "TPESVCERR: service error",
    /* TPESVCFAIL   */ "TPESVCFAIL: service returned failure",
    /* TPESYSTEM    */ "TPESYSTEM: internal system error",
    /* TPETIME      */ "TPETIME: time-out",
    /* TPETRAN      */ "TPETRAN: transaction error",
    /* TPGOTSIG     */ "TPGOTSIG: interrupted by a signal",
    /* TPERMERR     */ "TPERMERR: resource manager error",
    /* TPEITYPE     */ "TPEITYPE: input buffer type not accepted",
    /* TPEOTYPE     */ "TPEOTYPE: output buffer type not accepted",
    /* TPERELEASE   */ "TPERELEASE: release mismatch",
    /* TPEHAZARD    */ "TPEHAZARD: heuristic hazard, outcome unknown",
    /* TPEHEURISTIC */ "TPEHEURISTIC: heuristic decision, mixed outcome",
    /* TPEEVENT     */ "TPEEVENT: conversation event",
    /* TPEMATCH     */ "TPEMATCH: duplicate or unmatched entry",
    /* TPEDIAGNOSTIC*/ "TPEDIAGNOSTIC: queue diagnostic, see the control record",
    /* TPEMIB       */ "TPEMIB: management interface error",
};
constexpr int k_ntexts = sizeof(k_texts) / sizeof(k_texts[0]);

}  // namespace

orv::LastError &orv::atmi::tperror_state() { return t_err; }

extern "C" int *_tperrno_addr(void) { return &t_err.code; }

extern "C" long *_tpurcode_addr(void) { return &t_tpurcode; }

extern "C" char *tpstrerror(int err)
{
    const char *generic;
    if (err < 0 || err >= k_ntexts)
    {
        t_unknown = "unknown XATMI error " + std::to_string(err);
        generic = t_unknown.c_str();
    }
    else
        generic = k_texts[err];
    return const_cast<char *>(t_err.text(err, generic));
}

extern "C" void orv_tpset_error_at(const char *file, long line, const char *func, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    t_err.set(err, fmt, ap);
    va_end(ap);
    // The caller gets the reason with the error, so a refusal is logged below
    // error level; outcomes that callers poll for or expect ("not there",
    // time-out, a service's failure) lower still, so that a TPNOBLOCK loop
    // does not flood the log.
    int lev = log_warn;
    if (err == TPEBLOCK)
        lev = log_debug;
    else if (err == TPETIME || err == TPESVCFAIL || err == TPENOENT || err == TPGOTSIG)
        lev = log_info;
    orv_debug_t *dbg = orv_dbg_effective(&G_orv_debug);
    if (fmt == nullptr || lev > dbg->level)
        return;
    const char *name = (err >= 0 && err < k_ntexts) ? k_texts[err] : "TP?";
    // the code name is the text up to the colon
    int namelen = 0;
    while (name[namelen] && name[namelen] != ':')
        namelen++;
    __orv_debug__(dbg, lev, file, line, func, "%.*s: %s", namelen, name, t_err.reason());
}
