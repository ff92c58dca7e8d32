// fuzz_ubf_buffer.cpp - fuzzes the checking of UBF buffers that arrive from
// elsewhere: validate, and every reading and changing call on the bytes,
// whether or not they validate, must fail cleanly and stay inside them.
// Run (from the repository):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DORV_BUILD_FUZZ=ON -DORV_BUILD_PYTHON=OFF \
//     && ninja -C build/fuzz fuzz_ubf_buffer && mkdir -p fuzz/corpus-ubf \
//     && build/fuzz/fuzz/fuzz_ubf_buffer -max_total_time=300 fuzz/corpus-ubf
#include <ubf.h>
#include <orv/ubf/ubf_int.hpp>

#include "test_support.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

BFLDID M_ids[8];

// the field records found by iterating, each read back and changed
void exercise(UBFH *p, long size)
{
    Bnext_state_t st = {};
    BFLDID id = BFIRSTFLDID;
    BFLDOCC occ;
    BFLDLEN len;
    char *dp;
    std::vector<char> out(size + 64);
    int n = 0;
    while (Bnext2(&st, p, &id, &occ, nullptr, &len, &dp) == 1 && n++ < 200)
    {
        BFLDLEN cap = (BFLDLEN)out.size();
        if (Bfldtype(id) == BFLD_VIEW)
        {
            BVIEWFLD vf = {};
            vf.data = out.data();
            Bget(p, id, occ, (char *)&vf, &cap);
        }
        else
            Bget(p, id, occ, out.data(), &cap);
        cap = (BFLDLEN)out.size();
        CBget(p, id, occ, out.data(), &cap, BFLD_STRING);
        if (Bfldtype(id) == BFLD_UBF)
        {
            Boccur(dp, M_ids[0]);
            orv::ubf::validate(dp);
        }
    }
    for (BFLDID f : M_ids)
    {
        Boccur(p, f);
        Bpres(p, f, 1);
    }
    std::vector<long> slots;
    orv::ubf::ptr_slot_offsets(p, slots);
    std::vector<long> copy((size + 4096) / 8 + 1);
    UBFH *c = reinterpret_cast<UBFH *>(copy.data());
    orv::ubf::init_new(c, (BFLDLEN)(copy.size() * 8));
    if (Bcpy(c, p) == 0)
        Bcmp(c, p);
    long v = 12345;
    CBchg(p, M_ids[1], 1, (char *)&v, 0, BFLD_LONG);
    Badd(p, M_ids[5], const_cast<char *>("fuzz"), 0);
    Bdel(p, M_ids[0], 0);
    Bfld_loc_info_t loc = {};
    CBaddfast(p, M_ids[6], (char *)&v, 0, BFLD_LONG, &loc);
    CBaddfast(p, M_ids[7], (char *)&v, 0, BFLD_LONG, &loc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    orvtest::use_test_tables();
    orvtest::quiet_logs();
    const char *names[] = {"T_SHORT_FLD", "T_LONG_FLD",     "T_STRING_FLD", "T_CARRAY_FLD",
                           "T_UBF_FLD",   "T_STRING_2_FLD", "T_VIEW_FLD",   "T_PTR_FLD"};
    for (int i = 0; i < 8; i++)
        M_ids[i] = Bfldid(const_cast<char *>(names[i]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // room to grow, so that the changing calls are reached too
    long alloc = (long)size + 256;
    std::vector<long> mem(alloc / 8 + 1);
    UBFH *p = reinterpret_cast<UBFH *>(mem.data());
    memcpy(p, data, size);
    // the allocated size is the receiver's own knowledge, never the sender's
    uint32_t s = (uint32_t)(alloc & ~7L);
    memcpy(p + 4, &s, sizeof s);
    orv::ubf::validate(p);
    exercise(p, alloc);
    return 0;
}
