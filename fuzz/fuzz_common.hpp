// fuzz_common.hpp - set-up shared by the fuzz targets of typed buffers: the
// test field table and views, a silent logger, and the export text of a
// buffer as the measure of "the same content".
#pragma once

#include <atmi.h>

#include <cstdlib>
#include <string>

namespace fuzz {

inline void setup()
{
    setenv("ORV_FLDTBLDIR", ORV_TEST_DATA_DIR, 1);
    setenv("ORV_FIELDTBLS", "test.fd", 1);
    setenv("ORV_VIEWDIR", ORV_TEST_DATA_DIR, 1);
    setenv("ORV_VIEWFILES", "test.v", 1);
    setenv("ORV_DEBUG", "orv=0 ubf=0 tp=0", 1);
}

// false when the buffer does not export (e.g. nested beyond the export limit)
inline bool exported(char *buf, long len, std::string &out)
{
    long olen = 0;
    char probe[1];
    if (tpexport(buf, len, probe, &olen, 0) == 0)
        return false;  // nothing fits one byte
    if (tperrno != TPELIMIT)
        return false;
    out.assign(size_t(olen), '\0');
    if (tpexport(buf, len, out.data(), &olen, 0) != 0)
        abort();  // it said how much it needs, and then did not fit
    out.resize(size_t(olen) - 1);
    return true;
}

}  // namespace fuzz
