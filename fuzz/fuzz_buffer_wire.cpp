// fuzz_buffer_wire.cpp - run (build: fuzz/CMakeLists.txt): mkdir -p fuzz/corpus-wire && build/fuzz/fuzz/fuzz_buffer_wire -max_total_time=300 fuzz/corpus-wire fuzz/seeds-wire
// The wire-form decoder on arbitrary bytes. What it accepts must be a sound
// buffer: it encodes again, and that decodes to the same content.
// ORV_FUZZ_SEEDS=dir writes seed forms of every buffer type into dir first
// (that is how fuzz/seeds-wire began; the rest there are findings, fixed).
#include "test_support.hpp"

#include <orv/atmi/typed_buffer.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void write_seed(const std::string &dir, const char *name, char *buf, long len)
{
    std::string w;
    if (orv::atmi::buffer_to_wire(buf, len, w))
        std::ofstream(dir + "/" + name, std::ios::binary) << w;
}

void import_seed(const std::string &dir, const char *name, const char *json)
{
    char *buf = nullptr;
    long len = 0;
    if (tpimport(const_cast<char *>(json), 0, &buf, &len, 0) == 0)
        write_seed(dir, name, buf, len);
    tpfree(buf);
}

void write_seeds(const std::string &dir)
{
    write_seed(dir, "null", nullptr, 0);
    import_seed(dir, "string", R"({"buftype":"STRING","version":1,"data":"hello"})");
    import_seed(dir, "carray",
                R"({"buftype":"CARRAY","version":1,"data":"AAEC",)"
                R"("callinfo":{"T_LONG_FLD":[1]}})");
    import_seed(dir, "view", R"({"buftype":"VIEW","version":1,"subtype":"UBTESTVIEW2","data":{"tshort1":[5]}})");
    import_seed(dir, "ubf",
                R"({"buftype":"UBF","version":1,"data":{"T_SHORT_FLD":[1],"T_STRING_FLD":["a","b"],)"
                R"("T_CARRAY_FLD":["AAE="],"T_PTR_FLD":[{"buftype":"STRING","version":1,"data":"p"},)"
                R"({"buftype":"UBF","version":1,"data":{"T_PTR_FLD":[{"buftype":"JSON","version":1,"data":"1"}]}}],)"
                R"("T_UBF_FLD":[{"T_LONG_FLD":[2],"T_PTR_FLD":[null]}],)"
                R"("T_VIEW_FLD":[{"vname":"UBTESTVIEW3","data":{"tlong1":[3]}}]},)"
                R"("callinfo":{"T_STRING_FLD":["ci"]}})");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    orvtest::use_test_tables();
    orvtest::quiet_logs();
    if (const char *dir = getenv("ORV_FUZZ_SEEDS"))
        write_seeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *buf = nullptr;
    long len = 0;
    if (!orv::atmi::buffer_from_wire(reinterpret_cast<const char *>(data), size, &buf, &len))
        return 0;
    std::string w;
    if (!orv::atmi::buffer_to_wire(buf, len, w))
        abort();  // a received buffer must go on
    char *again = nullptr;
    long len2 = 0;
    if (!orv::atmi::buffer_from_wire(w.data(), w.size(), &again, &len2) || len2 != len)
        abort();
    std::string e1, e2;
    bool x1 = buf && orvtest::exported(buf, len, e1);
    bool x2 = again && orvtest::exported(again, len2, e2);
    if (x1 != x2 || e1 != e2)
        abort();
    tpfree(again);
    tpfree(buf);
    return 0;
}
