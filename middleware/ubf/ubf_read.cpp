// ubf_read.cpp - the calls that read a buffer: sizes, Bget/CBget, Bfind,
// Bpres, Boccur, the iteration Bnext/Bnext2 and Bcmp.
#include "ubf_priv.hpp"

#include <cmath>

namespace orv::ubf {
namespace {

// One per thread: the next Bfind of a view field on the same thread overwrites it.
thread_local BVIEWFLD t_find_vf;    // what Bfind returns for a view field
// One per thread, so a second Bnext loop started inside another on the same thread takes over its
// position; nested loops need Bnext2 with a state each.
thread_local Bnext_state_t t_next;  // state of Bnext

// the record's value, checked (terminated string, sound embedded buffer,
// view record of the view's size)
int rec_value(const UBFH *p_ub, const Rec &r)
{
    int t = fld_type(r.id);
    if (t == BFLD_STRING || t == BFLD_UBF || t == BFLD_VIEW)
        return check_value(t, r.data(p_ub), r.len);
    return 0;
}

// `vf.data` points into the stored record and is good only while that record stays in place. A
// value that is just the view head, an empty view, gives null.
void view_of(const char *data, size_t dlen, BVIEWFLD &vf)
{
    ViewHead vh;
    memcpy(&vh, data, sizeof vh);
    vf.vflags = vh.vflags;
    memcpy(vf.vname, vh.vname, sizeof vf.vname);
    vf.data = dlen > VIEWHDR ? const_cast<char *>(data + VIEWHDR) : nullptr;
}

// copy a stored value out as user type `usrtype` (-1: the field's own type)
int get_value(int ft, const char *data, size_t dlen, int usrtype, char *buf, BFLDLEN *len)
{
    if (usrtype < 0)
        usrtype = ft;
    if (ft == BFLD_UBF && usrtype == BFLD_UBF)
    {
        // `*len` is the capacity on entry and the copied size on return. A null `len` skips this
        // check, so the caller must then know that the value fits.
        if (len && (*len < 0 || (size_t)*len < dlen))
        {
            UBF_ERR(BNOSPACE, LEV_NORMAL, "embedded buffer of %zu bytes does not fit %d", dlen, *len);
            return -1;
        }
        if (!buf)
        {
            UBF_ERR(BEINVAL, LEV_BAD, "output buffer is null");
            return -1;
        }
        memmove(buf, data, dlen);
        // the copy owns duplicates of the pointed buffers
        if (dup_owned(BFLD_UBF, buf, dlen) != 0)
            return -1;
        if (len)
        {
            // A stored embedded buffer is compact, so its copy would have no room to grow. The
            // caller's capacity, rounded down to 8, becomes its size: 1003 gives 1000.
            hdr(buf)->size = (uint32_t)(*len & ~7);
            *len = (BFLDLEN)dlen;
        }
        return 0;
    }
    if (ft == BFLD_VIEW && usrtype == BFLD_VIEW)
    {
        if (!buf)
        {
            UBF_ERR(BEINVAL, LEV_BAD, "output view field is null");
            return -1;
        }
        BVIEWFLD *vf = reinterpret_cast<BVIEWFLD *>(buf);
        // For views `*len` counts the record alone, without the head. An empty view has n = 0 and
        // needs neither room nor storage.
        size_t n = dlen - VIEWHDR;
        if (n)
        {
            if (len && (*len < 0 || (size_t)*len < n))
            {
                UBF_ERR(BNOSPACE, LEV_NORMAL, "view record of %zu bytes does not fit %d", n, *len);
                return -1;
            }
            if (!vf->data)
            {
                UBF_ERR(BEINVAL, LEV_BAD, "no storage for the view record given");
                return -1;
            }
        }
        // view_of sets `data` to the record inside the buffer, so the caller's storage pointer is
        // saved first and put back before the record is copied into it.
        char *dst = vf->data;
        view_of(data, dlen, *vf);
        vf->data = dst;
        if (n)
            memmove(dst, data + VIEWHDR, n);
        if (len)
            *len = (BFLDLEN)n;
        return 0;
    }
    return deliver(ft, data, dlen, usrtype, buf, len);
}

// Finds one occurrence and checks its value before a caller may use it. An absent occurrence is an
// error here (BNOTPRES), unlike in Bpres.
int find_occ(UBFH *p_ub, BFLDID id, BFLDOCC occ, Rec &r)
{
    if (check_header(p_ub) != 0)
        return -1;
    if (occ < 0)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "negative occurrence %d of field %d", occ, id);
        return -1;
    }
    size_t end;
    BFLDOCC count;
    int found = scan(p_ub, hdr(p_ub)->used, HDR, id, occ, r, end, count);
    if (found < 0)
        return -1;
    if (!found)
    {
        UBF_ERR(BNOTPRES, LEV_NORMAL, "field %d occurrence %d is not present", id, occ);
        return -1;
    }
    return rec_value(p_ub, r);
}

int get_common(UBFH *p_ub, BFLDID id, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype)
{
    Rec r;
    if (find_occ(p_ub, id, occ, r) != 0)
        return -1;
    return get_value(fld_type(id), r.data(p_ub), r.len, usrtype, buf, len);
}

// delivered length of a value that stays in the buffer
BFLDLEN value_len(int ft, size_t dlen) { return (BFLDLEN)(ft == BFLD_VIEW ? dlen - VIEWHDR : dlen); }

int cmp_num(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The common prefix decides first, then the length: "ab" sorts before "abc". The memcmp result is
// reduced to -1 or 1 because cmp_bufs uses -2 for an error.
int cmp_bytes(const char *a, size_t na, const char *b, size_t nb)
{
    int c = memcmp(a, b, na < nb ? na : nb);
    if (c)
        return c < 0 ? -1 : 1;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

int cmp_bufs(UBFH *a, UBFH *b, int depth);

// two stored values of one fixed-size type (slots need not be aligned)
template <class T>
int cmp_stored(const char *a, const char *b)
{
    // A floating-point NaN is neither less nor greater, so it compares as equal to any number.
    T x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Both values must be of type `t` and already checked by rec_value. Embedded buffers recurse
// through cmp_bufs one level deeper; pointer fields compare the pointer itself, not what it points
// to.
int cmp_value(int t, const char *a, size_t na, const char *b, size_t nb, int depth)
{
    switch (t)
    {
    case BFLD_SHORT: return cmp_stored<short>(a, b);
    case BFLD_LONG: return cmp_stored<long>(a, b);
    // Compared as unsigned, so 0x80 sorts after 0x7f whether or not plain char is signed.
    case BFLD_CHAR: return cmp_num((unsigned char)*a, (unsigned char)*b);
    case BFLD_FLOAT: return cmp_stored<float>(a, b);
    case BFLD_DOUBLE: return cmp_stored<double>(a, b);
    case BFLD_UBF: return cmp_bufs(const_cast<char *>(a), const_cast<char *>(b), depth + 1);
    default:  // string (both terminated), carray, ptr (the pointer), view (name and record)
        return cmp_bytes(a, na, b, nb);
    }
}

// Walks both buffers record by record and lets the first difference decide: -1, 0 or 1, or -2 on
// an error. The size in the header takes no part, so equal contents in buffers of different
// capacity compare equal.
int cmp_bufs(UBFH *a, UBFH *b, int depth)
{
    if (depth > MAX_DEPTH)
    {
        UBF_ERR(BALIGNERR, LEV_BAD, "embedded buffers nested deeper than %d", MAX_DEPTH);
        return -2;
    }
    if (check_header(a) != 0 || check_header(b) != 0)
        return -2;
    size_t ua = hdr(a)->used, ub = hdr(b)->used;
    size_t oa = HDR, ob = HDR;
    while (oa < ua && ob < ub)
    {
        Rec ra, rb;
        if (read_rec(a, ua, oa, ra) != 0 || read_rec(b, ub, ob, rb) != 0 || rec_value(a, ra) != 0 ||
            rec_value(b, rb) != 0)
            return -2;
        if (ra.id != rb.id)
            return ra.id < rb.id ? -1 : 1;
        int c = cmp_value(fld_type(ra.id), ra.data(a), ra.len, rb.data(b), rb.len, depth);
        // A -2 from a nested comparison leaves through here too, so errors pass up unchanged.
        if (c)
            return c;
        oa = ra.next;
        ob = rb.next;
    }
    // Records matched up to here, so the buffer that still has some is the greater.
    if (oa < ua)
        return 1;
    if (ob < ub)
        return -1;
    return 0;
}

}  // namespace
}  // namespace orv::ubf

using namespace orv::ubf;

extern "C" long Bsizeof(UBFH *p_ub) { return check_header(p_ub) ? -1 : (long)hdr(p_ub)->size; }

extern "C" long Bused(UBFH *p_ub) { return check_header(p_ub) ? -1 : (long)hdr(p_ub)->used; }

extern "C" long Bunused(UBFH *p_ub) { return check_header(p_ub) ? -1 : (long)(hdr(p_ub)->size - hdr(p_ub)->used); }

extern "C" int Bisubf(UBFH *p_ub) { return header_sound(p_ub) ? 1 : 0; }

extern "C" long Bneeded(BFLDOCC nrfields, BFLDLEN totsize)
{
    if (nrfields < 0 || totsize < 0)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "negative field count %d or size %d", nrfields, totsize);
        return -1;
    }
    // every record: its head and at most 7 bytes of padding
    long n = (long)HDR + (long)nrfields * (long)(RECHDR + 7) + (long)totsize;
    // `totsize` must count values as stored: a string includes its terminating zero, a view its
    // head.
    if (n > (long)MAX_BUF)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "%d fields of %d bytes exceed the largest buffer", nrfields, totsize);
        return -1;
    }
    return (long)pad8((size_t)n);
}

extern "C" int Bget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len)
{
    return get_common(p_ub, bfldid, occ, buf, len, -1);
}

extern "C" int CBget(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype)
{
    // get_value reads a negative user type as the field's own type, so the caller's type is
    // checked before it gets there.
    if (!storable_type(usrtype))
    {
        UBF_ERR(BTYPERR, LEV_BAD, "bad user type %d", usrtype);
        return -1;
    }
    return get_common(p_ub, bfldid, occ, buf, len, usrtype);
}

// Nothing is copied: the result points into the buffer and goes stale once a change moves the
// record. For a pointer field it is the address of the slot, not the pointer held there.
extern "C" char *Bfind(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, BFLDLEN *p_len)
{
    Rec r;
    if (find_occ(p_ub, bfldid, occ, r) != 0)
        return nullptr;
    int ft = fld_type(bfldid);
    if (p_len)
        *p_len = value_len(ft, r.len);
    if (ft == BFLD_VIEW)
    {
        view_of(r.data(p_ub), r.len, t_find_vf);
        return reinterpret_cast<char *>(&t_find_vf);
    }
    return r.data(p_ub);
}

extern "C" int Bpres(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ)
{
    // A negative occurrence must stop here, since scan takes -1 as a request to count (see
    // Boccur).
    if (check_header(p_ub) != 0 || occ < 0)
        return 0;
    Rec r;
    size_t end;
    BFLDOCC count;
    return scan(p_ub, hdr(p_ub)->used, HDR, bfldid, occ, r, end, count) == 1 ? 1 : 0;
}

extern "C" BFLDOCC Boccur(UBFH *p_ub, BFLDID bfldid)
{
    if (check_header(p_ub) != 0)
        return -1;
    Rec r;
    size_t end;
    BFLDOCC count;
    // Occurrence -1 matches no record, so scan passes them all and `count` ends as the total.
    if (scan(p_ub, hdr(p_ub)->used, HDR, bfldid, -1, r, end, count) < 0)
        return -1;
    return count;
}

extern "C" int Bnext2(Bnext_state_t *st, UBFH *p_ub, BFLDID *bfldid, BFLDOCC *occ, char *buf, BFLDLEN *len,
                      char **d_ptr)
{
    if (!st || !bfldid)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "iteration state or field id pointer is null");
        return -1;
    }
    if (check_header(p_ub) != 0)
        return -1;
    size_t used = hdr(p_ub)->used;
    // BFIRSTFLDID starts over. Otherwise the saved offset must still lie within the used bytes on
    // an 8-byte step, as the buffer may have changed since the last call.
    if (*bfldid == BFIRSTFLDID)
    {
        st->p_ub = p_ub;
        st->offset = HDR;
        st->cur_fld = BBADFLDID;
        st->cur_occ = -1;
        st->size = (long)used;
    }
    else if (st->p_ub != p_ub || st->offset < (long)HDR || (size_t)st->offset > used || (st->offset - HDR) % 8)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "iteration state does not belong to buffer %p", (void *)p_ub);
        return -1;
    }
    if ((size_t)st->offset == used)
        return 0;
    Rec r;
    if (read_rec(p_ub, used, (size_t)st->offset, r) != 0 || rec_value(p_ub, r) != 0)
        return -1;
    int ft = fld_type(r.id);
    // Occurrences of a field are adjacent, so comparing with the previous id is enough: ids 5, 5,
    // 9 give 0, 1, 0.
    BFLDOCC o = r.id == st->cur_fld ? st->cur_occ + 1 : 0;
    if (buf)
    {
        // A failure returns before the state advances, so a value that did not fit can be fetched
        // again with a larger buffer.
        if (get_value(ft, r.data(p_ub), r.len, -1, buf, len) != 0)
            return -1;
    }
    else if (len)
        *len = value_len(ft, r.len);
    if (d_ptr)
    {
        if (ft == BFLD_VIEW)
        {
            // The view lives in the caller's state, so the next view field read with this state
            // overwrites it.
            view_of(r.data(p_ub), r.len, st->vf);
            *d_ptr = reinterpret_cast<char *>(&st->vf);
        }
        else
            *d_ptr = r.data(p_ub);
    }
    st->offset = (long)r.next;
    st->cur_fld = r.id;
    st->cur_occ = o;
    *bfldid = r.id;
    if (occ)
        *occ = o;
    return 1;
}

extern "C" int Bnext(UBFH *p_ub, BFLDID *bfldid, BFLDOCC *occ, char *buf, BFLDLEN *len)
{
    return Bnext2(&t_next, p_ub, bfldid, occ, buf, len, nullptr);
}

extern "C" int Bcmp(UBFH *p_ubf1, UBFH *p_ubf2) { return cmp_bufs(p_ubf1, p_ubf2, 0); }
