// atmibuf.cpp - the owner of one middleware typed buffer (allocation, reuse,
// ownership transfer, growth on BNOSPACE, the request buffer kept for the
// next call) and of pool scratch memory.
#include "orv_pymod.h"

#include <cstring>
#include <new>
#include <utility>

atmibuf::atmibuf() : pp(&p), p(nullptr), len(0) {}

atmibuf::atmibuf(TPSVCINFO *svcinfo) : pp(&p), p(svcinfo->data), len(svcinfo->len) {}

atmibuf::atmibuf(const char *type, long len) : pp(&p), p(nullptr), len(len) { reinit(type, nullptr, len); }

atmibuf::atmibuf(const char *type, const char *subtype) : pp(&p), p(nullptr), len(0) { reinit(type, subtype, 1024); }

// The pointer slot follows the contents: a handle that viewed its own `p`
// views its own `p` again, one that viewed an outside slot hands that slot
// over with the contents. Neither handle is ever left looking into the other.
atmibuf::atmibuf(atmibuf &&src) : pp(&p), p(nullptr), len(0) { swap(src); }

atmibuf &atmibuf::operator=(atmibuf &&src)
{
    swap(src);
    return *this;
}

void atmibuf::swap(atmibuf &src)
{
    char **mine = (pp == &p) ? nullptr : pp;
    char **theirs = (src.pp == &src.p) ? nullptr : src.pp;
    std::swap(p, src.p);
    std::swap(len, src.len);
    std::swap(reusable, src.reusable);
    pp = theirs ? theirs : &p;
    src.pp = mine ? mine : &src.p;
}

atmibuf::~atmibuf()
{
    if (p != nullptr)
        tpfree(p);
}

void atmibuf::reinit(const char *type, const char *subtype, long len)
{
    if (*pp != nullptr)
    {
        // reuse in place as an empty UBF buffer of the same size
        if (Binit(*fbfr(), static_cast<BFLDLEN>(Bsizeof(*fbfr()))) == -1)
        {
            int err = Berror;
            ORVPY_LOG(log_error, "Failed to reinit buffer: %s", Bstrerror(err));
            throw ubf_exception(err);
        }
        return;
    }

    this->len = len;
    *pp = tpalloc(const_cast<char *>(type), const_cast<char *>(subtype), len);
    if (*pp != nullptr || strcmp(type, "NULL") == 0)
        return;  // a NULL buffer has no memory

    int err = tperrno;
    ORVPY_LOG(log_error, "Failed to realloc: %s", tpstrerror(err));
    throw atmi_exception(err);
}

char *atmibuf::release()
{
    char *ret = p;
    p = nullptr;
    return ret;
}

void atmibuf::mutate(std::function<int(UBFH *)> op, Bfld_loc_info_t *loc)
{
    UBFH *cur = *fbfr();
    while (op(cur) == -1)
    {
        int err = Berror;
        if (err != BNOSPACE)
            throw ubf_exception(err);

        // Double from the known length; a handle that knows none (a borrowed
        // buffer) starts from the buffer's own size, so the loop always grows.
        long base = len > 0 ? len : Bsizeof(*fbfr());
        long newlen = base > 0 ? 2 * base : 1024;
        char *old = *pp;
        // the fast-add position survives a move: the contents move with it
        ptrdiff_t at =
            loc != nullptr && loc->last_checked != nullptr ? static_cast<char *>(loc->last_checked) - old : -1;
        char *grown = tprealloc(old, newlen);
        if (grown == nullptr)
        {
            int terr = tperrno;
            ORVPY_LOG(log_error, "Failed to grow buffer to %ld bytes: %s", newlen, tpstrerror(terr));
            throw atmi_exception(terr);
        }
        *pp = grown;
        len = newlen;
        ORVPY_LOG(log_debug, "Buffer grown to %ld bytes", newlen);
        if (loc != nullptr && at >= 0)
            loc->last_checked = grown + at;
        cur = *fbfr();
    }
}

namespace {
// One request buffer kept between calls: a client's requests are
// mostly alike, and reusing one saves an allocation and a free per call
// (a service's calls too: the dispatcher knows when the service freed its
// request, so it does not free a kept buffer made where that request was).
// Guarded by the interpreter lock; never freed at exit, when the middleware
// may be gone already.
char *M_spare = nullptr;
}  // namespace

char *orvpy_take_spare_request()
{
    char *p = M_spare;
    M_spare = nullptr;
    return p;
}

void atmibuf::give_back_request()
{
    constexpr long k_keep_max = 64 << 10;
    bool mine = reusable && pp == &p && p != nullptr;
    reusable = false;
    if (!mine || M_spare != nullptr)
        return;
    // it owns no pointed buffers (those are never kept): emptied when reused
    long size = Bsizeof(*fbfr());
    if (size > 0 && size <= k_keep_max)
        M_spare = release();
}

tempbuf::tempbuf(long size) : buf(nullptr), size(size)
{
    buf = static_cast<char *>(orv_fpmalloc(size > 0 ? static_cast<size_t>(size) : 1, 0));
    if (buf == nullptr)
        throw std::bad_alloc();
}

tempbuf::~tempbuf() { orv_fpfree(buf); }
