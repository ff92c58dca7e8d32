// callinfo.cpp - call info: a UBF block that rides along with any typed
// buffer but NULL. The buffer keeps its own copy, frees it with itself, and
// the wire form and the export form carry it.

#include "buffers/buffer_int.hpp"

#include <orv/ubf/ubf_int.hpp>

namespace {

using namespace orv::atmi;

// tpgetcallinfo flag: hand the caller a new UBF buffer (which it tpfree's)
constexpr long k_ci_alloc = 1;

BufHdr *message_header(const char *msg, const char *what)
{
    if (msg == nullptr)
    {
        orv_tpset_error(TPEINVAL, "%s: a NULL buffer has no call info", what);
        return nullptr;
    }
    return live_buffer(msg, what);
}

bool check_ubf(UBFH *ub, const char *what)
{
    if (ub == nullptr)
    {
        orv_tpset_error(TPEINVAL, "%s: no call info buffer given", what);
        return false;
    }
    if (orv::ubf::validate(ub) != 0)
    {
        orv_tpset_error(TPEINVAL, "%s: the call info is not a sound UBF buffer: %s", what, Bstrerror(Berror));
        return false;
    }
    return true;
}

}  // namespace

// Attach a copy of cibuf to msg, replacing call info it had; a null cibuf
// removes it. 0 on success, -1 with tperrno set.
extern "C" int tpsetcallinfo(const char *msg, UBFH *cibuf, long flags)
{
    BufHdr *h = message_header(msg, "tpsetcallinfo");
    if (h == nullptr)
        return -1;
    if (flags != 0)
    {
        orv_tpset_error(TPEINVAL, "tpsetcallinfo: unknown flags 0x%lx", flags);
        return -1;
    }
    if (cibuf == nullptr)
    {
        char *old = h->callinfo;
        h->callinfo = nullptr;
        buffer_free(old);
        return 0;
    }
    if (!check_ubf(cibuf, "tpsetcallinfo"))
        return -1;
    long used = Bused(cibuf);
    char *copy = buffer_alloc(BufKind::Ubf, nullptr, used);
    if (copy == nullptr)
        return -1;
    if (Bcpy(copy, cibuf) != 0)
    {
        int berr = Berror;
        buffer_free(copy);
        orv_tpset_error(TPESYSTEM, "tpsetcallinfo: copying the call info failed: %s", Bstrerror(berr));
        return -1;
    }
    char *old = h->callinfo;
    h->callinfo = copy;
    buffer_free(old);
    return 0;
}

// 1 when msg has call info, which is then in *cibuf: with flags 1 as a new UBF
// buffer for the caller to tpfree (the previous *cibuf is not touched), with
// flags 0 copied into the UBF buffer *cibuf (a typed buffer grows to fit).
// 0 when there is none, -1 with tperrno set on error.
extern "C" int tpgetcallinfo(const char *msg, UBFH **cibuf, long flags)
{
    if (msg == nullptr)
        return 0;
    BufHdr *h = message_header(msg, "tpgetcallinfo");
    if (h == nullptr)
        return -1;
    if (cibuf == nullptr)
    {
        orv_tpset_error(TPEINVAL, "tpgetcallinfo: no place for the call info given");
        return -1;
    }
    if ((flags & ~k_ci_alloc) != 0)
    {
        orv_tpset_error(TPEINVAL, "tpgetcallinfo: unknown flags 0x%lx", flags);
        return -1;
    }
    if (h->callinfo == nullptr)
        return 0;
    if (flags & k_ci_alloc)
    {
        char *copy = buffer_dup(h->callinfo);
        if (copy == nullptr)
            return -1;
        *cibuf = copy;
        return 1;
    }
    if (!check_ubf(*cibuf, "tpgetcallinfo"))
        return -1;
    long need = Bused(h->callinfo);
    BufHdr *dh = find_buffer(*cibuf);
    if (dh != nullptr && dh->kind == BufKind::Ubf && dh->size < need)
    {
        char *grown = buffer_realloc(dh, need);
        if (grown == nullptr)
            return -1;
        *cibuf = grown;
    }
    if (Bcpy(*cibuf, h->callinfo) != 0)
    {
        orv_tpset_error(Berror == BNOSPACE ? TPELIMIT : TPEINVAL, "tpgetcallinfo: copying the call info failed: %s",
                        Bstrerror(Berror));
        return -1;
    }
    return 1;
}
