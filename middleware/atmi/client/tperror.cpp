// tperror.cpp - the per-thread XATMI error state (tperrno, tpurcode), the
// texts of the TP error codes, and orv_tpset_error, through which every
// refusal in libatmi sets its code and says why in the log.

#include <atmi.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

thread_local int t_tperrno = 0;
thread_local long t_tpurcode = 0;
thread_local std::string t_text;  // text of an unknown code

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

extern "C" int *_tperrno_addr(void) { return &t_tperrno; }

extern "C" long *_tpurcode_addr(void) { return &t_tpurcode; }

extern "C" char *tpstrerror(int err)
{
    if (err < 0 || err >= k_ntexts)
    {
        t_text = "unknown XATMI error " + std::to_string(err);
        return t_text.data();
    }
    return const_cast<char *>(k_texts[err]);
}

extern "C" void orv_tpset_error(int err, const char *fmt, ...)
{
    t_tperrno = err;
    // Outcomes that callers poll for or expect are not errors of the
    // middleware: a TPNOBLOCK loop must not flood the error log.
    int lev = err == TPEBLOCK ? log_debug : (err == TPETIME || err == TPESVCFAIL) ? log_warn : log_error;
    // the reason goes to the log only: tperrno is also set directly elsewhere,
    // so a remembered reason could be shown for an error it does not explain
    if (fmt == nullptr || !ORV_LOG_ON(G_orv_debug, lev))
        return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    const char *name = (err >= 0 && err < k_ntexts) ? k_texts[err] : "TP?";
    // the code name is the text up to the colon
    int namelen = 0;
    while (name[namelen] && name[namelen] != ':')
        namelen++;
    ORV_LOGO(lev, "%.*s: %s", namelen, name, msg);
}
