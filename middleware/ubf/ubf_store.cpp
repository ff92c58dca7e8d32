// ubf_store.cpp - the calls that change a buffer: Binit, Badd/CBadd,
// Baddfast/CBaddfast (O(1) per value when adding in ascending id order),
// Bchg/CBchg, Bdel and Bcpy, with pointer fields owned by the buffer.
#include "ubf_priv.hpp"
#include <orv/ubf/ubf_int.hpp>

namespace orv::ubf {
namespace {

// One value ready to be stored: up to two byte parts and an optional zero.
// A copied embedded buffer whose pointed buffers were duplicated owns those
// duplicates until the value is committed to the buffer.
struct Value
{
    // The parts are borrowed: they point to the caller's data, to static empties or into this
    // object's own `copy`, `conv` or `vh`. A Value must therefore not be copied, and the caller's
    // data must last until write().
    const char *p1 = nullptr;
    size_t n1 = 0;
    const char *p2 = nullptr;
    size_t n2 = 0;
    bool nul = false;
    int type = 0;
    // Set by make_value when an embedded buffer holds pointer slots; dup() clears it, so a second
    // call does nothing.
    bool needs_dup = false;
    bool committed = false;
    std::string copy;  // embedded buffer with duplicated pointers
    Conv conv;
    ViewHead vh;

    size_t total() const { return n1 + n2 + (nul ? 1 : 0); }
    ~Value()
    {
        // Frees the duplicates when an add or change gives up after dup(). Once `committed` is
        // set, the target buffer owns them.
        if (!copy.empty() && !committed)
            free_owned(BFLD_UBF, copy.data(), copy.size());
    }
    // duplicate the pointed buffers of an embedded buffer (before storing)
    int dup()
    {
        if (!needs_dup)
            return 0;
        // Works on a private copy so that the caller's embedded buffer keeps its own pointers. Its
        // size is cut to the bytes really copied.
        copy.assign(p1, n1);
        hdr(copy.data())->size = (uint32_t)n1;
        if (dup_owned(BFLD_UBF, copy.data(), copy.size()) != 0)
        {
            // dup_owned has already freed what it duplicated; an empty `copy` keeps the destructor
            // from freeing anything again.
            copy.clear();
            return -1;
        }
        p1 = copy.data();
        needs_dup = false;
        return 0;
    }
    void write(char *dst) const
    {
        memcpy(dst, p1, n1);
        if (n2)
            memcpy(dst + n1, p2, n2);
        if (nul)
            dst[n1 + n2] = '\0';
        if (type == BFLD_UBF)
            hdr(dst)->size = (uint32_t)n1;  // an embedded buffer is compact
    }
};

int check_id(BFLDID id)
{
    // The `id <= 0` test comes first so that the table index is taken from a positive id only. A
    // negative TYPE_SIZE marks a type that cannot be stored, and the number part of an id may not
    // be zero.
    if (__builtin_expect(id <= 0 || TYPE_SIZE[(uint32_t)id >> BFLD_SHIFT] < 0 || (id & BFLD_NUM_MASK) == 0, 0))
    {
        UBF_ERR(BBADFLD, LEV_BAD, "bad field id %d", id);
        return -1;
    }
    return 0;
}

// Build the stored form of a value given as user type `usrtype` (-1: the
// field's own type, as Badd takes it).
int make_value(BFLDID id, const char *buf, BFLDLEN len, int usrtype, Value &v)
{
    int ft = fld_type(id);
    v.type = ft;
    if (!buf)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "value of field %d is null", id);
        return -1;
    }
    if (usrtype < 0 || usrtype == ft)
    {
        switch (ft)
        {
        case BFLD_STRING:
            v.p1 = buf;
            // The length of a string comes from its terminating zero; `len` is ignored.
            v.n1 = strlen(buf);
            v.nul = true;
            return 0;
        case BFLD_CARRAY:
            if (len < 0)
            {
                UBF_ERR(BEINVAL, LEV_BAD, "negative carray length %d for field %d", len, id);
                return -1;
            }
            v.p1 = buf;
            v.n1 = (size_t)len;
            return 0;
        case BFLD_UBF: {
            if (check_header(buf) != 0)
                return -1;
            v.p1 = buf;
            // Only the used part is stored, without the spare room behind it.
            v.n1 = hdr(buf)->used;
            // Slots are looked for only when pointer functions are set. The duplication itself
            // waits for dup(), after the space check, so a value that does not fit costs no
            // duplicates.
            if (ptr_ops_active())
            {
                std::vector<size_t> slots;
                if (collect_ptr_slots(buf, buf, slots, 0) != 0)
                    return -1;
                v.needs_dup = !slots.empty();
            }
            return 0;
        }
        case BFLD_VIEW: {
            const BVIEWFLD *vf = reinterpret_cast<const BVIEWFLD *>(buf);
            // Clears the bytes after the name as well: Bcmp compares the whole head byte by byte,
            // and leftovers there would make equal views differ.
            memset(&v.vh, 0, sizeof v.vh);
            v.vh.vflags = vf->vflags;
            size_t nl = strnlen(vf->vname, sizeof vf->vname);
            if (nl == sizeof vf->vname)
            {
                UBF_ERR(BEINVAL, LEV_BAD, "view name of field %d is not terminated", id);
                return -1;
            }
            memcpy(v.vh.vname, vf->vname, nl);
            v.p1 = reinterpret_cast<const char *>(&v.vh);
            v.n1 = VIEWHDR;
            // An empty name stands for an empty view, stored as the head alone. Otherwise the
            // record size comes from the view's definition, not from `len`.
            if (nl)
            {
                const ViewDef *d = find_view(vf->vname);
                if (!d)
                    return -1;
                if (!vf->data)
                {
                    UBF_ERR(BEINVAL, LEV_BAD, "record of view %s for field %d is null", vf->vname, id);
                    return -1;
                }
                v.p2 = vf->data;
                v.n2 = d->size;
            }
            return 0;
        }
        // For a pointer field `buf` is the address of the pointer. That pointer is stored as
        // given, not duplicated, and belongs to the buffer once the call succeeds.
        default:  // fixed size
            v.p1 = buf;
            v.n1 = fixed_size(ft);
            return 0;
        }
    }
    // The converted bytes live in `v.conv`, so they last as long as `v`. A negative length counts
    // as 0.
    if (convert(usrtype, buf, len < 0 ? 0 : (size_t)len, ft, v.conv) != 0)
        return -1;
    if (ft == BFLD_STRING || ft == BFLD_CARRAY)
    {
        v.p1 = v.conv.ptr;
        v.n1 = v.conv.len;
        v.nul = ft == BFLD_STRING;
    }
    else
    {
        v.p1 = v.conv.num.raw;
        v.n1 = fixed_size(ft);
    }
    return 0;
}

// the value a skipped occurrence gets when Bchg sets one beyond the last
void make_empty(int type, Value &v)
{
    // Must be at least as long as the largest fixed-size type. A skipped number becomes 0 and a
    // skipped pointer null, which free_owned passes over.
    static const char zeros[16] = {};
    static const Header empty_ubf = {{MAGIC[0], MAGIC[1], MAGIC[2], MAGIC[3]}, (uint32_t)HDR, (uint32_t)HDR, 0};
    static const ViewHead empty_view = {};
    v.type = type;
    switch (type)
    {
    case BFLD_STRING:
        v.p1 = zeros;
        v.n1 = 0;
        v.nul = true;
        break;
    case BFLD_CARRAY:
        v.p1 = zeros;
        v.n1 = 0;
        break;
    case BFLD_UBF:
        v.p1 = reinterpret_cast<const char *>(&empty_ubf);
        v.n1 = HDR;
        break;
    case BFLD_VIEW:
        v.p1 = reinterpret_cast<const char *>(&empty_view);
        v.n1 = VIEWHDR;
        break;
    default:
        v.p1 = zeros;
        v.n1 = fixed_size(type);
        break;
    }
}

// Lays down head, value and zero padding. The head keeps the unpadded length: 5 bytes are recorded
// as 5 and followed by 3 zeros. The caller must have made the room and must keep `used` right
// itself.
void write_rec(UBFH *p, size_t pos, BFLDID id, const Value &v)
{
    size_t n = v.total();
    RecHead h{id, (uint32_t)n};
    memcpy(p + pos, &h, sizeof h);
    v.write(p + pos + RECHDR);
    size_t padded = pad8(n);
    if (padded > n)
        memset(p + pos + RECHDR + n, 0, padded - n);
}

// Has to come before the length is narrowed to the 32 bits of the record head.
int too_big(const Value &v, BFLDID id)
{
    if (v.total() > MAX_BUF)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "value of %zu bytes for field %d is too large", v.total(), id);
        return -1;
    }
    return 0;
}

// insert a prepared value as a new record at `pos`
int insert_at(UBFH *p_ub, size_t pos, BFLDID id, Value &v)
{
    Header *h = hdr(p_ub);
    if (too_big(v, id) != 0)
        return -1;
    size_t need = rec_size(v.total());
    // `used` never exceeds `size` in a sound header, so the unsigned difference cannot wrap.
    if (need > h->size - h->used)
    {
        UBF_ERR(BNOSPACE, LEV_NORMAL, "%zu bytes needed for field %d, %u free", need, id, h->size - h->used);
        return -1;
    }
    // The last step that can fail, placed before any byte moves: on an error the buffer is
    // unchanged.
    if (v.dup() != 0)
        return -1;
    if (pos < h->used)
        memmove(p_ub + pos + need, p_ub + pos, h->used - pos);
    write_rec(p_ub, pos, id, v);
    h->used += (uint32_t)need;
    // From here the record owns the duplicates, and the destructor of `v` leaves them alone.
    v.committed = true;
    return 0;
}

// The bytes of a value that is stored as given: a fixed-size or carray value
// of the field's own type, or text (a string, or a carray up to its first
// zero byte) for a string field, whose zero the store adds. False for values
// that need a conversion or a check of their own (the general path).
bool plain_bytes(int ft, int usrtype, const char *buf, BFLDLEN len, size_t &n)
{
    if (!buf)
        return false;
    if (usrtype < 0)
        usrtype = ft;
    if (ft == BFLD_STRING)
    {
        if (usrtype == BFLD_STRING)
            n = strlen(buf);
        else if (usrtype == BFLD_CARRAY && len >= 0)
            n = strnlen(buf, (size_t)len);
        else
            return false;
        return true;
    }
    if (usrtype != ft)
        return false;
    int fs = TYPE_SIZE[ft];
    // Pointer fields are kept out, so they take the general path through make_value.
    if (fs > 0 && ft != BFLD_PTR)
        n = (size_t)fs;
    else if (ft == BFLD_CARRAY && len >= 0)
        n = (size_t)len;
    else
        return false;
    return true;
}

// Append a plain value (plain_bytes) as the buffer's last record.
int append_plain(UBFH *p_ub, BFLDID id, const char *buf, size_t n, bool nul, Bfld_loc_info_t *loc)
{
    Header *h = hdr(p_ub);
    size_t total = n + (nul ? 1 : 0);
    size_t need = rec_size(total);
    if (need > h->size - h->used)
    {
        UBF_ERR(BNOSPACE, LEV_NORMAL, "%zu bytes needed for field %d, %u free", need, id, h->size - h->used);
        return -1;
    }
    char *at = p_ub + h->used;
    // the last 8 bytes of the data first: they hold the padding zeros
    if (total > 0)
        memset(at + need - 8, 0, 8);
    RecHead rh{id, (uint32_t)total};
    memcpy(at, &rh, sizeof rh);
    memcpy(at + RECHDR, buf, n);
    if (nul)
        at[RECHDR + n] = '\0';
    h->used += (uint32_t)need;
    if (loc)
    {
        loc->last_checked = at + need;
        loc->last_Baddfast = id;
    }
    return 0;
}

// Adds a value behind the existing occurrences of its field, keeping the records in ascending id
// order. `loc` may be null, which means a search from the first record.
int add_common(UBFH *p_ub, BFLDID id, const char *buf, BFLDLEN len, int usrtype, Bfld_loc_info_t *loc)
{
    if (check_header(p_ub) != 0 || check_id(id) != 0)
        return -1;
    size_t used = hdr(p_ub)->used;
    size_t start = HDR;
    // the cache lets an add that follows the last fast add start where it ended
    if (loc && loc->last_Baddfast > 0 && loc->last_Baddfast <= id)
    {
        // `last_checked` comes from the caller and may be stale, so it is used only if it lies
        // within the records on an 8-byte step; otherwise the scan starts at the first record. A
        // lower id than the last one also starts there, as it belongs further forward.
        const char *lc = static_cast<const char *>(loc->last_checked);
        if (lc >= p_ub + HDR && lc <= p_ub + used && (size_t)(lc - p_ub) % 8 == 0)
            start = lc - p_ub;
    }
    // nothing after the start: the value goes at the end, and a plain one
    // is written there directly
    int ft = fld_type(id);
    size_t n;
    // An empty buffer takes this path too, as its `used` equals HDR. `n < MAX_BUF` leaves room for
    // the zero of a string.
    if (start == used && plain_bytes(ft, usrtype, buf, len, n) && n < MAX_BUF)
        return append_plain(p_ub, id, buf, n, ft == BFLD_STRING, loc);
    Value v;
    if (make_value(id, buf, len, usrtype, v) != 0)
        return -1;
    Rec r;
    size_t end;
    BFLDOCC count;
    if (scan(p_ub, used, start, id, -1, r, end, count) < 0)
        return -1;
    if (insert_at(p_ub, end, id, v) != 0)
        return -1;
    if (loc)
    {
        // Points just past the new record, where the next value of the same or a higher id may
        // start.
        loc->last_checked = p_ub + end + rec_size(v.total());
        loc->last_Baddfast = id;
    }
    return 0;
}

int chg_common(UBFH *p_ub, BFLDID id, BFLDOCC occ, const char *buf, BFLDLEN len, int usrtype)
{
    if (check_header(p_ub) != 0 || check_id(id) != 0)
        return -1;
    if (occ < 0)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "negative occurrence %d of field %d", occ, id);
        return -1;
    }
    Value v;
    if (make_value(id, buf, len, usrtype, v) != 0 || too_big(v, id) != 0)
        return -1;
    Header *h = hdr(p_ub);
    Rec r;
    size_t end;
    BFLDOCC count;
    int found = scan(p_ub, h->used, HDR, id, occ, r, end, count);
    if (found < 0)
        return -1;
    if (!found)
    {
        // the occurrences between the last one and `occ` get empty values
        Value gap;
        // With 2 occurrences present and `occ` 5, occurrences 2, 3 and 4 become empty records
        // before the value goes in as 5.
        make_empty(fld_type(id), gap);
        size_t need = (size_t)(occ - count) * rec_size(gap.total()) + rec_size(v.total());
        if (need > h->size - h->used)
        {
            UBF_ERR(BNOSPACE, LEV_NORMAL, "%zu bytes needed for field %d occurrence %d, %u free", need, id, occ,
                    h->size - h->used);
            return -1;
        }
        // Done before the gaps are written, so a failed duplication does not leave empty records
        // behind. insert_at calls dup() again, which then does nothing.
        if (v.dup() != 0)
            return -1;
        for (BFLDOCC i = count; i < occ; i++)
        {
            // Cannot fail: the space for every gap was checked above, and an empty value has
            // nothing to duplicate.
            insert_at(p_ub, end, id, gap);
            end += rec_size(gap.total());
        }
        return insert_at(p_ub, end, id, v);
    }
    size_t oldsz = r.next - r.off;
    size_t newsz = rec_size(v.total());
    // The first test keeps the unsigned subtraction from wrapping when the new record is smaller.
    if (newsz > oldsz && newsz - oldsz > h->size - h->used)
    {
        UBF_ERR(BNOSPACE, LEV_NORMAL, "%zu more bytes needed to change field %d occurrence %d, %u free", newsz - oldsz,
                id, occ, h->size - h->used);
        return -1;
    }
    // The new value is duplicated before the old one is freed, so a failure leaves the old value
    // whole.
    if (v.dup() != 0)
        return -1;
    int ft = fld_type(id);
    // Setting the pointer that is already there must not free it, or the record would keep a freed
    // pointer.
    bool same_ptr = ft == BFLD_PTR && memcmp(r.data(p_ub), v.p1, fixed_size(BFLD_PTR)) == 0;
    if (!same_ptr)
        free_owned(ft, r.data(p_ub), r.len);
    if (newsz != oldsz)
    {
        // Moves the records behind this one by the difference, using the old `used`: from 24 to 32
        // bytes they go up by 8. It must precede write_rec, which would overwrite the start of the
        // next record.
        memmove(p_ub + r.off + newsz, p_ub + r.next, h->used - r.next);
        h->used = (uint32_t)(h->used - oldsz + newsz);
    }
    write_rec(p_ub, r.off, id, v);
    v.committed = true;
    return 0;
}

// Frees without clearing the slots, so the records must not be treated as owners again afterwards.
void free_all(UBFH *p_ub)
{
    if (!ptr_ops_active())
        return;
    size_t used = hdr(p_ub)->used;
    RecHead h;
    // only pointer and embedded fields own buffers: the others are stepped
    // over by their heads, and a record that would run past the end stops it
    for (size_t off = HDR; off + RECHDR <= used; off += rec_size(h.len))
    {
        memcpy(&h, p_ub + off, sizeof h);
        int t = h.id > 0 ? fld_type(h.id) : -1;
        if (t != BFLD_PTR && t != BFLD_UBF)
            continue;
        Rec r;
        if (read_rec(p_ub, used, off, r) != 0)
            return;
        free_owned(t, r.data(p_ub), r.len);
    }
}

int init_header(UBFH *p_ub, BFLDLEN len)
{
    if (!p_ub)
    {
        UBF_ERR(BNOTFLD, LEV_BAD, "buffer is null");
        return -1;
    }
    if (len < (BFLDLEN)HDR)
    {
        UBF_ERR(BNOSPACE, LEV_BAD, "%d bytes cannot hold a buffer (at least %zu)", len, HDR);
        return -1;
    }
    // Setting `used` to HDR is what empties the buffer; old record bytes are left behind it. The
    // size is rounded down to 8, so 1021 becomes 1016.
    Header h = {{MAGIC[0], MAGIC[1], MAGIC[2], MAGIC[3]}, (uint32_t)(len & ~7), (uint32_t)HDR, 0};
    memcpy(p_ub, &h, sizeof h);
    return 0;
}

}  // namespace

// Unlike Binit, this does not look at what the memory held before and frees nothing.
int init_new(UBFH *p_ub, BFLDLEN len) { return init_header(p_ub, len); }

// Changes only the recorded capacity; the memory behind `p_ub` must really have that size.
// Rounding down cannot cut into the records, as `used` is a multiple of 8.
int set_alloc_size(UBFH *p_ub, long size)
{
    if (check_header(p_ub) != 0)
        return -1;
    if (size < (long)hdr(p_ub)->used || size > (long)MAX_BUF)
    {
        UBF_ERR(size > (long)MAX_BUF ? BEINVAL : BNOSPACE, LEV_BAD, "new size %ld does not fit the buffer (used %u)",
                size, hdr(p_ub)->used);
        return -1;
    }
    hdr(p_ub)->size = (uint32_t)(size & ~7L);
    return 0;
}

int release_owned(UBFH *p_ub)
{
    if (check_header(p_ub) != 0)
        return -1;
    free_all(p_ub);
    // Wiping the header means the memory no longer passes for a buffer, so a second release cannot
    // free the same pointers again.
    memset(p_ub, 0, HDR);
    return 0;
}

}  // namespace orv::ubf

using namespace orv::ubf;

extern "C" int Binit(UBFH *p_ub, BFLDLEN len)
{
    // Memory that already holds a buffer has its pointed buffers freed first. A raw byte copy of a
    // live buffer would thus free the original's pointers.
    if (header_sound(p_ub))
        free_all(p_ub);
    return init_header(p_ub, len);
}

extern "C" int Badd(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len)
{
    return add_common(p_ub, bfldid, buf, len, -1, nullptr);
}

extern "C" int CBadd(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len, int usrtype)
{
    return add_common(p_ub, bfldid, buf, len, usrtype, nullptr);
}

// A zeroed `next_fld` starts the first search at the first record; each success then updates it
// for the next call on the same buffer.
extern "C" int Baddfast(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len, Bfld_loc_info_t *next_fld)
{
    return add_common(p_ub, bfldid, buf, len, -1, next_fld);
}

extern "C" int CBaddfast(UBFH *p_ub, BFLDID bfldid, char *buf, BFLDLEN len, int usrtype, Bfld_loc_info_t *next_fld)
{
    return add_common(p_ub, bfldid, buf, len, usrtype, next_fld);
}

extern "C" int Bchg(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN len)
{
    return chg_common(p_ub, bfldid, occ, buf, len, -1);
}

extern "C" int CBchg(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ, char *buf, BFLDLEN len, int usrtype)
{
    return chg_common(p_ub, bfldid, occ, buf, len, usrtype);
}

extern "C" int Bdel(UBFH *p_ub, BFLDID bfldid, BFLDOCC occ)
{
    if (check_header(p_ub) != 0 || check_id(bfldid) != 0)
        return -1;
    Header *h = hdr(p_ub);
    Rec r;
    size_t end;
    BFLDOCC count;
    // A negative occurrence counts as not present and never reaches scan, where -1 has a meaning
    // of its own.
    int found = occ < 0 ? 0 : scan(p_ub, h->used, HDR, bfldid, occ, r, end, count);
    if (found < 0)
        return -1;
    if (!found)
    {
        UBF_ERR(BNOTPRES, LEV_NORMAL, "field %d occurrence %d is not present", bfldid, occ);
        return -1;
    }
    // Must come before the move, which overwrites the value. Later occurrences then shift down:
    // after deleting 1, the former 2 is the new 1.
    free_owned(fld_type(bfldid), r.data(p_ub), r.len);
    memmove(p_ub + r.off, p_ub + r.next, h->used - r.next);
    h->used -= (uint32_t)(r.next - r.off);
    return 0;
}

extern "C" int Bcpy(UBFH *p_ub_dst, UBFH *p_ub_src)
{
    if (check_header(p_ub_dst) != 0 || check_header(p_ub_src) != 0)
        return -1;
    if (p_ub_dst == p_ub_src)
        return 0;
    Header *d = hdr(p_ub_dst);
    size_t used = hdr(p_ub_src)->used;
    // Measured against the whole size, not the free part, because the target's records are
    // replaced.
    if (used > d->size)
    {
        UBF_ERR(BNOSPACE, LEV_NORMAL, "copy needs %zu bytes, the target has %u", used, d->size);
        return -1;
    }
    std::string copy;
    const char *from = p_ub_src + HDR;
    if (ptr_ops_active())
    {
        std::vector<size_t> slots;
        if (collect_ptr_slots(p_ub_src, p_ub_src, slots, 0) != 0)
            return -1;
        if (!slots.empty())
        {
            copy.assign(p_ub_src, used);
            hdr(copy.data())->size = (uint32_t)used;
            // Duplicates are made in a temporary copy while the target is still untouched, so an
            // error leaves its old contents in place.
            if (dup_owned(BFLD_UBF, copy.data(), used) != 0)
                return -1;
            from = copy.data() + HDR;
        }
    }
    free_all(p_ub_dst);
    // Only the records are copied: the target keeps its own header, and with it its own capacity.
    memmove(p_ub_dst + HDR, from, used - HDR);
    d->used = (uint32_t)used;
    return 0;
}
