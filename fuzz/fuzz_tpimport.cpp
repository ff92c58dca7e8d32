// fuzz_tpimport.cpp - run (build: fuzz/CMakeLists.txt): mkdir -p fuzz/corpus-tpimport && build/fuzz/fuzz/fuzz_tpimport -dict=fuzz/tpimport.dict -max_total_time=300 fuzz/corpus-tpimport fuzz/seeds-tpimport
// tpimport of arbitrary text, in both forms (the first byte picks the form).
// Whatever it accepts must export again, and that export must import back
// to the same content.
#include "test_support.hpp"

#include <orv/std/base64.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    orvtest::use_test_tables();
    orvtest::quiet_logs();
    return 0;
}

namespace {

char *import(const std::string &text, long flags, long &olen)
{
    char *buf = tpalloc(const_cast<char *>("UBF"), nullptr, long(text.size()));
    if (tpimport(const_cast<char *>(text.data()), long(text.size()), &buf, &olen, flags) != 0)
    {
        if (tperrno != TPEINVAL && tperrno != TPENOENT && tperrno != TPELIMIT)
            abort();  // bad input has no business failing otherwise
        tpfree(buf);
        return nullptr;
    }
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool b64 = data[0] & 1;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (b64)
        text = orv::base64_encode(text.data(), text.size());  // reach the JSON behind the Base64
    long olen = 0;
    char *buf = import(text, b64 ? TPEX_STRING : 0, olen);
    if (buf == nullptr)
        return 0;
    std::string first, second;
    if (!orvtest::exported(buf, olen, first))
        abort();  // what was imported must export
    long olen2 = 0;
    char *again = import(first, 0, olen2);
    if (again == nullptr || !orvtest::exported(again, olen2, second) || first != second || olen != olen2)
        abort();
    tpfree(again);
    tpfree(buf);
    return 0;
}
