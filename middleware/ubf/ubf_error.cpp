// ubf_error.cpp - the per-thread UBF error number, its texts (Bstrerror) and
// the helper that sets an error, keeps its detail and logs it.
#include "ubf_priv.hpp"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local int t_berror = 0;
thread_local char t_detail[512];
thread_local char t_text[640];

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

extern "C" int *_Bget_Berror_addr(void) { return &t_berror; }

// The text of a code; for the thread's current error also its detail.
extern "C" char *Bstrerror(int err)
{
    if (err < BMINVAL || err > BMAXVAL)
    {
        snprintf(t_text, sizeof(t_text), "Unknown UBF error %d", err);
        return t_text;
    }
    if (err == t_berror && err != BMINVAL && t_detail[0])
        snprintf(t_text, sizeof(t_text), "%s: %s", M_texts[err], t_detail);
    else
        snprintf(t_text, sizeof(t_text), "%s", M_texts[err]);
    return t_text;
}

namespace orv::ubf {

void set_error_at(int code, int lev, const char *file, long line, const char *func, const char *fmt, ...)
{
    t_berror = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_detail, sizeof(t_detail), fmt, ap);
    va_end(ap);
    orv_debug_t *dbg = orv_dbg_effective(&G_ubf_debug);
    if (lev <= dbg->level)
        __orv_debug__(dbg, lev, file, line, func, "%s (%d): %s", M_texts[code], code, t_detail);
}

void clear_error()
{
    t_berror = BMINVAL;
    t_detail[0] = '\0';
}

}  // namespace orv::ubf
