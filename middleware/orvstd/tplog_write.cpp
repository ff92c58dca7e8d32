// tplog_write.cpp - the user-level writing calls: messages and dumps on the
// user topic, through the logger that applies to the calling thread.
#include "log_format.hpp"
#include "logger.hpp"

#include <cstdio>

using namespace orv;

namespace {

// level 0 switches a logger off, whatever level a message claims
orv_debug_t *user_logger_for(int lev)
{
    orv_debug_t *d = orv_dbg_effective(&G_tp_debug);
    if (d->level <= 0 || lev > d->level)
        return nullptr;
    return d;
}

}  // namespace

extern "C" void tplog(int lev, const char *message)
{
    if (orv_debug_t *d = user_logger_for(lev))
        __orv_debug__(d, lev, __FILE__, __LINE__, __func__, "%s", message ? message : "");
}

extern "C" void tplogdump(int lev, const char *comment, void *ptr, int len)
{
    if (orv_debug_t *d = user_logger_for(lev))
        __orv_dump__(d, lev, __FILE__, __LINE__, __func__, comment, ptr, len);
}

extern "C" void tplogdumpdiff(int lev, const char *comment, void *ptr1, void *ptr2, int len)
{
    orv_debug_t *d = user_logger_for(lev);
    if (!d)
        return;
    if (len < 0 || !ptr1 || !ptr2)
        len = 0;
    const auto *a = static_cast<const unsigned char *>(ptr1);
    const auto *b = static_cast<const unsigned char *>(ptr2);
    std::string body;
    long differing = 0;
    for (long off = 0; off < len; off += 16)
    {
        long n = len - off < 16 ? len - off : 16;
        bool same = true;
        for (long i = 0; i < n && same; i++)
            same = a[off + i] == b[off + i];
        if (same)
            continue;
        differing++;
        append_dump_line(body, a + off, off, n, "<");
        append_dump_line(body, b + off, off, n, ">");
    }
    char title[512];
    snprintf(title, sizeof title, "%s (nr of bytes: %d, differing lines: %ld)", comment ? comment : "", len, differing);
    std::string text = format_line_text(d->code, lev, d->module, __FILE__, __LINE__, __func__, title);
    text += body;
    // one piece, so the two sides stay together
    desc_write(d, text);
}
