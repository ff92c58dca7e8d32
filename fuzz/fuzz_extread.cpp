// fuzz_extread.cpp - fuzzes reading the text form of buffers (Bextread): any
// text either reads or fails cleanly, through the retry after BNOSPACE; what
// reads prints (Bfprint) to a text that reads back to an equal buffer.
// Run (from the repository):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DORV_BUILD_FUZZ=ON -DORV_BUILD_PYTHON=OFF \
//     && ninja -C build/fuzz fuzz_extread && mkdir -p fuzz/corpus-extread \
//     && build/fuzz/fuzz/fuzz_extread -max_total_time=300 fuzz/corpus-extread fuzz/seeds-extread
#include <ubf.h>
#include <orv/ubf/ubf_int.hpp>

#include "test_support.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Mem
{
    char *p = nullptr;
    long size = 0;
    explicit Mem(long n) : p(static_cast<char *>(malloc(n))), size(n) { orv::ubf::init_new(p, n); }
    ~Mem()
    {
        orv::ubf::release_owned(p);
        free(p);
    }
    bool grow()
    {
        if (size >= (1L << 24))
            return false;
        char *np = static_cast<char *>(realloc(p, size * 2));
        if (!np)
            return false;
        p = np;
        size *= 2;
        orv::ubf::set_alloc_size(p, size);
        return true;
    }
};

// as the module does: grow and call again with the same stream
int read_all(Mem &m, FILE *f)
{
    for (;;)
    {
        int rc = Bextread(m.p, f);
        if (rc == 0 || Berror != BNOSPACE || !m.grow())
            return rc;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    orvtest::use_test_tables();
    orvtest::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    Mem m(64);
    int rc = read_all(m, f);
    fclose(f);
    if (rc != 0)
        return 0;
    char *text = nullptr;
    size_t n = 0;
    FILE *out = open_memstream(&text, &n);
    if (Bfprint(m.p, out) != 0)
        abort();
    fclose(out);
    FILE *in = fmemopen(text, n, "r");
    Mem back(64);
    if (read_all(back, in) != 0 || Bcmp(m.p, back.p) != 0)
    {
        fprintf(stderr, "printed text does not read back equal:\n%s\n", text);
        abort();
    }
    fclose(in);
    free(text);
    return 0;
}
