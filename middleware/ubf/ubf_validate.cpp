// ubf_validate.cpp - the full check of a buffer that arrived from elsewhere:
// header, every record, ascending field order and every value, embedded
// buffers included.
#include "ubf_priv.hpp"
#include <orv/ubf/ubf_int.hpp>

namespace orv::ubf {
namespace {

int validate_at(const UBFH *p_ub, int depth)
{
    BFLDID prev = 0;
    return walk(p_ub, depth, [&](const Rec &r) {
        if (r.id < prev)
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "field %d at offset %zu follows field %d: not in order", r.id, r.off, prev);
            return -1;
        }
        prev = r.id;
        int t = fld_type(r.id);
        if (check_value(t, r.data(p_ub), r.len) != 0)
            return -1;
        return t == BFLD_UBF ? validate_at(r.data(p_ub), depth + 1) : 0;
    });
}

}  // namespace

int validate(UBFH *p_ub) { return validate_at(p_ub, 0); }

}  // namespace orv::ubf
