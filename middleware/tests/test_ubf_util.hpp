// test_ubf_util.hpp - shared set-up of the buffer library tests: the test
// field table and view file of tests/data, and owned buffers.
#pragma once

#include <gtest/gtest.h>
#include <ubf.h>
#include <orv/ubf/ubf_int.hpp>
#include <ubf_priv.hpp>

#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ubftest {

// point the library at the test tables (or at `fd`/`v` in `dir`) and reload
inline void use_tables(const std::string &dir = ORV_TEST_DATA_DIR, const std::string &fd = "test.fd",
                       const std::string &v = "test.v")
{
    orvtest::use_test_tables(dir, fd, v);
    orv::ubf::reset_tables();
}

// a UBF buffer in 8-aligned heap memory
struct Buf
{
    explicit Buf(long size) : mem(new long[(size + 7) / 8]()), size(size) { orv::ubf::init_new(p(), (BFLDLEN)size); }
    UBFH *p() { return reinterpret_cast<UBFH *>(mem.get()); }
    std::unique_ptr<long[]> mem;
    long size;
};

inline BFLDID fld(const char *name)
{
    BFLDID id = Bfldid(const_cast<char *>(name));
    EXPECT_NE(id, BBADFLDID) << name;
    return id;
}

inline std::string temp_file(const std::string &name, const std::string &text)
{
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return dir;
}

}  // namespace ubftest
