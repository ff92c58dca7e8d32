// fuzz_expr.cpp - fuzzes the compiling of boolean expressions (Bboolco): any
// text either compiles or fails cleanly; what compiles prints (Bboolpr) to a
// text that compiles to the same tree, and evaluates over a buffer without
// crashing (inputs that reach the evaluation step limit take seconds under
// the sanitizers, hence the long time-out). Run (from the repository):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DORV_BUILD_FUZZ=ON -DORV_BUILD_PYTHON=OFF \
//     && ninja -C build/fuzz fuzz_expr && mkdir -p fuzz/corpus-expr \
//     && build/fuzz/fuzz/fuzz_expr -max_total_time=300 -timeout=30 fuzz/corpus-expr fuzz/seeds-expr
#include <ubf.h>
#include <orv/ubf/ubf_int.hpp>

#include "test_support.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<char> M_buf(8192);

void add(const char *name, const void *v, BFLDLEN len = 0)
{
    Badd(M_buf.data(), Bfldid(const_cast<char *>(name)), static_cast<char *>(const_cast<void *>(v)), len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    orvtest::use_test_tables();
    orvtest::quiet_logs();
    orv::ubf::init_new(M_buf.data(), static_cast<BFLDLEN>(M_buf.size()));
    short s[] = {2, 7, 0};
    for (short &x : s)
        add("T_SHORT_FLD", &x);
    long l = 100;
    add("T_LONG_FLD", &l);
    add("T_CHAR_FLD", "A");
    double d = 1.5;
    add("T_DOUBLE_FLD", &d);
    add("T_STRING_FLD", "99");
    add("T_STRING_FLD", "abc");
    add("T_CARRAY_FLD", "a\0b", 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);  // stops at a zero byte like C callers
    char *tree = Bboolco(text.data());
    if (!tree)
        return 0;
    std::string p1 = orvtest::printed_expr(tree);
    std::string again = p1;
    char *tree2 = Bboolco(again.data());
    if (!tree2)
    {
        fprintf(stderr, "printed form does not compile: [%s]\n", p1.c_str());
        abort();
    }
    if (orvtest::printed_expr(tree2) != p1)
    {
        fprintf(stderr, "printed form changes: [%s] -> [%s]\n", p1.c_str(), orvtest::printed_expr(tree2).c_str());
        abort();
    }
    int r1 = Bboolev(M_buf.data(), tree);
    int r2 = Bboolev(M_buf.data(), tree2);
    if (r1 != r2)
    {
        fprintf(stderr, "printed form evaluates differently: [%s] %d %d\n", p1.c_str(), r1, r2);
        abort();
    }
    Bfloatev(M_buf.data(), tree);
    Btreefree(tree2);
    Btreefree(tree);
    return 0;
}
