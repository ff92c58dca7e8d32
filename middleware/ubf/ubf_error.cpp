// ubf_error.cpp - the per-thread UBF error number, its texts (Bstrerror) and
// the helper that sets an error, keeps its detail and logs it.
#include "ubf_priv.hpp"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local orv::LastError t_err;
thread_local char t_unknown[64];

const char *const M_texts[] = {
    "No error",                                       // BMINVAL
    "Reserved error",                                 // BERFU0
    "Buffer is damaged: bad sizes or field records",  // BALIGNERR
    "Not a UBF buffer",                               // BNOTFLD
    "No space left in the buffer",                    // BNOSPACE
    "Field occurrence not present",                   // BNOTPRES
    "Bad field id",                                   // BBADFLD
    "Bad field type or impossible conversion",        // BTYPERR
    "Operating system error",                         // BEUNIX
    "Field name not found in the field tables",       // BBADNAME
    "Memory allocation failed",                       // BMALLOC
    "Syntax error in the expression",                 // BSYNTAX
    "Field table cannot be opened",                   // BFTOPEN
    "Syntax error in a field table",                  // BFTSYNTAX
    "Invalid argument",                               // BEINVAL
    "Reserved error",                                 // BERFU1
    "Bad field table",                                // BBADTBL
    "View not found",                                 // BBADVIEW
    "Syntax error in a view file",                    // BVFSYNTAX
    "View file cannot be opened",                     // BVFOPEN
    "Bad access method",                              // BBADACM
    "Field not found in the view",                    // BNOCNAME
    "Operation not supported for the field type",     // BEBADOP
};
static_assert(sizeof(M_texts) / sizeof(M_texts[0]) == BMAXVAL + 1);

}  // namespace

extern "C" int *_Bget_Berror_addr(void) { return &t_err.code; }

// The text of a code; for the thread's current error also its detail.
extern "C" char *Bstrerror(int err)
{
    if (err < BMINVAL || err > BMAXVAL)
    {
        snprintf(t_unknown, sizeof(t_unknown), "Unknown UBF error %d", err);
        return t_unknown;
    }
    return const_cast<char *>(t_err.text(err, M_texts[err]));
}

namespace orv::ubf {

void set_error_at(int code, int lev, const char *file, long line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    t_err.set(code, fmt, ap);
    va_end(ap);
    orv_debug_t *dbg = orv_dbg_effective(&G_ubf_debug);
    if (lev <= dbg->level)
        __orv_debug__(dbg, lev, file, line, func, "%s (%d): %s", M_texts[code], code, t_err.reason());
}

void clear_error() { t_err.set(BMINVAL); }

orv::LastError &error_state() { return t_err; }

}  // namespace orv::ubf
