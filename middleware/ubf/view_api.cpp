// view_api.cpp - the VIEW calls on C-struct records: field iteration
// (Bvnext), real occurrence counts of the NULL rule (Bvoccur), typed access
// with conversions (CBvget, CBvchg), NULL initialisation and record size.
#include "ubf_priv.hpp"

#include <orv/ubf/view_fields.hpp>

namespace orv::ubf {
namespace {

// Resolves the view first and then the field by its C name. On success `view` and `cname` are
// known to be non-null, so callers can print them in later messages. `vout` is written only on
// success.
const ViewField *find_field(const char *view, const char *cname, const ViewDef **vout = nullptr)
{
    const ViewDef *v = find_view(view);
    if (!v)
        return nullptr;
    if (!cname)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "field name is null (view %s)", view);
        return nullptr;
    }
    auto it = v->by_cname.find(cname);
    if (it == v->by_cname.end())
    {
        UBF_ERR(BNOCNAME, LEV_BAD, "view %s has no field [%.64s]", view, cname);
        return nullptr;
    }
    if (vout)
        *vout = v;
    // by_cname holds indexes into fields, not pointers, so the descriptor is fetched from the
    // vector here.
    return &v->fields[it->second];
}

// Shared gate of the calls that read or change one occurrence: record, view, field name and
// occurrence are checked in that order. The record is tested before the view, so its message must
// cope with a null view name.
const ViewField *field_occ(char *cstruct, const char *view, const char *cname, BFLDOCC occ)
{
    if (!cstruct)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "record of view %s is null", view ? view : "(null)");
        return nullptr;
    }
    const ViewField *f = find_field(view, cname);
    if (!f)
        return nullptr;
    // Occurrences count from zero: a field with COUNT 3 accepts 0, 1 and 2.
    if (occ < 0 || occ >= f->count)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "occurrence %d of %s.%s outside 0..%d", occ, view, cname, f->count - 1);
        return nullptr;
    }
    return f;
}

// Elements lie back to back from the field's offset: with offset 8 and size 4, element 2 is
// written at byte 16. The caller must have checked the record pointer.
void init_field(char *cstruct, const ViewField &f)
{
    for (int i = 0; i < f.count; i++)
        memcpy(cstruct + f.offset + (size_t)i * f.size, f.null_bytes.data(), f.size);
}

}  // namespace

bool view_fields(const char *view, std::vector<ViewFieldInfo> &out)
{
    // Cleared before the lookup, so a failed call leaves an empty list rather than the previous
    // view's fields.
    out.clear();
    const ViewDef *v = find_view(view);
    if (!v)
        return false;
    for (const ViewField &f : v->fields)
        out.push_back({f.cname, f.type, f.count, (long)f.size});
    return true;
}

}  // namespace orv::ubf

using namespace orv::ubf;

// The size includes the tail padding added by finish_view, so it is also the step between records
// in an array.
extern "C" long Bvsizeof(char *view)
{
    const ViewDef *v = find_view(view);
    return v ? (long)v->size : -1;
}

// A non-null `view` starts over, a null one continues from the saved position. Returns 1 with a
// field delivered, 0 after the last field and -1 on error. The starting call already delivers the
// first field, so it needs the name buffer too.
extern "C" int Bvnext(Bvnext_state_t *state, char *view, char *cname, int *fldtype, BFLDOCC *maxocc, long *dim_size)
{
    if (!state || !cname)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "iteration state or field name buffer is null");
        return -1;
    }
    if (view)
    {
        const ViewDef *v = find_view(view);
        if (!v)
            return -1;
        // The state keeps a bare pointer to the loaded definition, not a copy; the cast only suits
        // the state's member, which is read back as const.
        state->v = const_cast<ViewDef *>(v);
        state->fld = 0;
    }
    else if (!state->v)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "view iteration was not started");
        return -1;
    }
    const ViewDef *v = static_cast<const ViewDef *>(state->v);
    // The position is not moved at the end, so repeated calls keep returning 0.
    if (state->fld < 0 || (size_t)state->fld >= v->fields.size())
        return 0;
    const ViewField &f = v->fields[state->fld++];
    // Copies the terminating zero as well; the caller's buffer must have room for the name and
    // that byte.
    memcpy(cname, f.cname.c_str(), f.cname.size() + 1);
    if (fldtype)
        *fldtype = f.type;
    if (maxocc)
        *maxocc = f.count;
    if (dim_size)
        *dim_size = (long)f.size;
    return 1;
}

extern "C" BFLDOCC Bvoccur(char *cstruct, char *view, char *cname, BFLDOCC *maxocc, BFLDOCC *realocc, long *dim_size,
                           int *fldtype)
{
    const ViewField *f = field_occ(cstruct, view, cname, 0);
    if (!f)
        return -1;
    // Only trailing NULL elements are dropped. With COUNT 4 and the values 5, NULL, 7, NULL the
    // real count is 3: the NULL in the middle still counts.
    BFLDOCC real = f->count;
    while (real > 0 && is_null_occ(*f, cstruct + f->offset + (size_t)(real - 1) * f->size))
        real--;
    if (maxocc)
        *maxocc = f->count;
    if (realocc)
        *realocc = real;
    if (dim_size)
        *dim_size = (long)f->size;
    if (fldtype)
        *fldtype = f->type;
    return f->count;
}

extern "C" int CBvget(char *cstruct, char *view, char *cname, BFLDOCC occ, char *buf, BFLDLEN *len, int usrtype,
                      long flags)
{
    const ViewField *f = field_occ(cstruct, view, cname, occ);
    if (!f)
        return -1;
    if (usrtype < BFLD_SHORT || usrtype > BFLD_CARRAY)
    {
        UBF_ERR(BTYPERR, LEV_BAD, "bad user type %d for %s.%s", usrtype, view, cname);
        return -1;
    }
    const char *elem = cstruct + f->offset + (size_t)occ * f->size;
    if (f->type == BFLD_STRING)
    {
        // a string that fills its array has no zero: deliver it terminated
        size_t n = strnlen(elem, f->size);
        std::string s(elem, n);
        return deliver(BFLD_STRING, s.c_str(), n + 1, usrtype, buf, len);
    }
    return deliver(f->type, elem, f->size, usrtype, buf, len);
}

extern "C" int CBvchg(char *cstruct, char *view, char *cname, BFLDOCC occ, char *buf, BFLDLEN len, int usrtype)
{
    const ViewField *f = field_occ(cstruct, view, cname, occ);
    if (!f)
        return -1;
    if (!buf)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "value for %s.%s is null", view, cname);
        return -1;
    }
    if (usrtype < BFLD_SHORT || usrtype > BFLD_CARRAY)
    {
        UBF_ERR(BTYPERR, LEV_BAD, "bad user type %d for %s.%s", usrtype, view, cname);
        return -1;
    }
    Conv c;
    // A negative length is passed on as 0. The record is not touched until conversion and the size
    // check have both passed, so a failed call leaves the old value.
    if (convert(usrtype, buf, len < 0 ? 0 : (size_t)len, f->type, c) != 0)
        return -1;
    char *elem = cstruct + f->offset + (size_t)occ * f->size;
    if (f->type == BFLD_STRING || f->type == BFLD_CARRAY)
    {
        // A string needs one byte more for its zero: four characters need SIZE 5, while a
        // four-byte carray fits SIZE 4.
        size_t need = c.len + (f->type == BFLD_STRING ? 1 : 0);
        if (need > f->size)
        {
            UBF_ERR(BNOSPACE, LEV_BAD, "value of %zu bytes does not fit %s.%s (%zu bytes)", need, view, cname, f->size);
            return -1;
        }
        memmove(elem, c.ptr, c.len);
        // Zeroing the tail terminates a string and clears leftovers of a longer value; is_null_occ
        // compares a carray over its whole size, so leftovers would make it differ.
        memset(elem + c.len, 0, f->size - c.len);
        return 0;
    }
    memcpy(elem, c.num.raw, f->size);
    return 0;
}

extern "C" int Bvsinit(char *cstruct, char *view)
{
    const ViewDef *v = find_view(view);
    if (!v)
        return -1;
    if (!cstruct)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "record of view %s is null", view);
        return -1;
    }
    // Clears the alignment gaps too, which init_field never writes.
    memset(cstruct, 0, v->size);
    for (const ViewField &f : v->fields)
        init_field(cstruct, f);
    return 0;
}

// Takes the field name before the view name, unlike the other calls here. The rest of the record
// keeps its contents.
extern "C" int Bvselinit(char *cstruct, char *cname, char *view)
{
    if (!cstruct)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "record of view %s is null", view ? view : "(null)");
        return -1;
    }
    const ViewField *f = find_field(view, cname);
    if (!f)
        return -1;
    init_field(cstruct, *f);
    return 0;
}
