// ubf_validate.cpp - the full check of a buffer that arrived from elsewhere:
// header, every record, ascending field order and every value, embedded
// buffers included; on the same walk, where its pointer values are.
#include "ubf_priv.hpp"
#include <orv/ubf/ubf_int.hpp>

namespace orv::ubf {
namespace {

// slots, when given, receives the offsets from `base` of the pointer values
int validate_at(const UBFH *p_ub, const char *base, std::vector<long> *slots, int depth)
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
        const char *data = r.data(p_ub);
        // only these carry something to check; a sound string costs no call
        bool check = t == BFLD_UBF || t == BFLD_VIEW || (t == BFLD_STRING && (r.len == 0 || data[r.len - 1] != '\0'));
        if (check && check_value(t, data, r.len) != 0)
            return -1;
        if (t == BFLD_PTR && slots)
            slots->push_back(data - base);
        return t == BFLD_UBF ? validate_at(data, base, slots, depth + 1) : 0;
    });
}

}  // namespace

int validate(UBFH *p_ub) { return validate_at(p_ub, p_ub, nullptr, 0); }

int validate_ptr_slots(UBFH *p_ub, std::vector<long> &offsets)
{
    offsets.clear();
    return validate_at(p_ub, p_ub, &offsets, 0);
}

}  // namespace orv::ubf
