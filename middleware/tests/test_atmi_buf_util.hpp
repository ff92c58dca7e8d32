// test_atmi_buf_util.hpp - shared set-up of the typed-buffer tests: the test
// field table and views, and small helpers to build UBF content.
#pragma once

#include <atmi.h>
#include <ubf.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>
#include <string>

namespace atmibuf_test {

using orvtest::use_test_tables;

inline BFLDID fld(const char *name)
{
    BFLDID id = Bfldid(const_cast<char *>(name));
    EXPECT_NE(id, BBADFLDID) << name;
    return id;
}

inline char *alloc(const char *type, const char *sub, long size)
{
    char *p = tpalloc(const_cast<char *>(type), const_cast<char *>(sub), size);
    EXPECT_NE(p, nullptr) << type << ": " << tpstrerror(tperrno);
    return p;
}

inline void add_str(char *ub, const char *name, const char *s)
{
    ASSERT_EQ(Badd(ub, fld(name), const_cast<char *>(s), 0), 0) << Bstrerror(Berror);
}

inline void add_long(char *ub, const char *name, long v)
{
    ASSERT_EQ(Badd(ub, fld(name), reinterpret_cast<char *>(&v), 0), 0) << Bstrerror(Berror);
}

// Hand a typed buffer to a pointer field (the UBF owns it afterwards).
inline void add_ptr(char *ub, const char *name, char *p)
{
    ASSERT_EQ(Badd(ub, fld(name), reinterpret_cast<char *>(&p), 0), 0) << Bstrerror(Berror);
}

inline char *get_ptr(char *ub, const char *name, BFLDOCC occ = 0)
{
    char *p = nullptr;
    BFLDLEN len = sizeof(p);
    EXPECT_EQ(Bget(ub, fld(name), occ, reinterpret_cast<char *>(&p), &len), 0) << Bstrerror(Berror);
    return p;
}

inline std::string get_str(char *ub, const char *name, BFLDOCC occ = 0)
{
    std::string buf(8192, '\0');
    BFLDLEN len = BFLDLEN(buf.size());
    if (Bget(ub, fld(name), occ, buf.data(), &len) != 0)
        return "<" + std::string(Bstrerror(Berror)) + ">";
    return buf.c_str();
}

// The files of a seed directory of the fuzz targets (fuzz/seeds-NAME): the
// inputs the fuzzers found stay handled. Name and contents of each.
inline std::vector<std::pair<std::string, std::string>> fuzz_seeds(const char *name)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> out;
    fs::path dir = fs::path(ORV_TEST_DATA_DIR) / ".." / ".." / "fuzz" / (std::string("seeds-") + name);
    for (const auto &e : fs::directory_iterator(dir))
    {
        std::ifstream f(e.path(), std::ios::binary);
        out.emplace_back(e.path().filename().string(), std::string((std::istreambuf_iterator<char>(f)), {}));
    }
    EXPECT_FALSE(out.empty()) << dir;
    return out;
}

// Everything a buffer holds, as its export text (pointed buffers and call
// info included); a failed export fails the test.
inline std::string export_text(char *buf, long len, long flags = 0)
{
    std::string out(1 << 20, '\0');
    long olen = long(out.size());
    if (tpexport(buf, len, out.data(), &olen, flags) != 0)
    {
        ADD_FAILURE() << "export failed: " << tpstrerror(tperrno);
        return "";
    }
    EXPECT_EQ(olen, long(strlen(out.c_str())) + 1);
    return out.c_str();
}

// A UBF with every kind of field, pointed buffers that own more, and call info.
inline char *make_rich_ubf()
{
    char *ub = alloc("UBF", nullptr, 8192);
    add_str(ub, "T_STRING_FLD", "first");
    add_str(ub, "T_STRING_FLD", "second");
    add_long(ub, "T_LONG_FLD", -123456789);
    short sh = -7;
    EXPECT_EQ(Badd(ub, fld("T_SHORT_FLD"), reinterpret_cast<char *>(&sh), 0), 0);
    double d = 3.25;
    EXPECT_EQ(Badd(ub, fld("T_DOUBLE_FLD"), reinterpret_cast<char *>(&d), 0), 0);
    EXPECT_EQ(Badd(ub, fld("T_CARRAY_FLD"), const_cast<char *>("\0\1\2"), 3), 0);
    char *s = alloc("STRING", nullptr, 16);
    strcpy(s, "pointed");
    add_ptr(ub, "T_PTR_FLD", s);
    char *inner = alloc("UBF", nullptr, 1024);
    add_str(inner, "T_STRING_FLD", "inner");
    char *bytes = alloc("CARRAY", nullptr, 4);
    memcpy(bytes, "\xff\x00\xfe\x01", 4);
    add_ptr(inner, "T_PTR_FLD", bytes);
    add_ptr(ub, "T_PTR_FLD", inner);
    add_ptr(ub, "T_PTR_2_FLD", nullptr);
    char *emb = alloc("UBF", nullptr, 1024);
    add_long(emb, "T_LONG_FLD", 5);
    char *embp = alloc("JSON", nullptr, 8);
    strcpy(embp, "[1,2]");
    add_ptr(emb, "T_PTR_FLD", embp);
    EXPECT_EQ(Badd(ub, fld("T_UBF_FLD"), emb, 0), 0);
    tpfree(emb);
    char rec[512] = {};
    EXPECT_EQ(Bvsinit(rec, const_cast<char *>("UBTESTVIEW3")), 0);
    long l = 77;
    EXPECT_EQ(CBvchg(rec, const_cast<char *>("UBTESTVIEW3"), const_cast<char *>("tlong1"), 0,
                     reinterpret_cast<char *>(&l), 0, BFLD_LONG),
              0);
    BVIEWFLD vf{};
    strcpy(vf.vname, "UBTESTVIEW3");
    vf.data = rec;
    EXPECT_EQ(Badd(ub, fld("T_VIEW_FLD"), reinterpret_cast<char *>(&vf), 0), 0);
    char *ci = alloc("UBF", nullptr, 1024);
    add_str(ci, "T_STRING_FLD", "call info");
    EXPECT_EQ(tpsetcallinfo(ub, ci, 0), 0);
    EXPECT_EQ(tpsetcallinfo(s, ci, 0), 0);
    tpfree(ci);
    return ub;
}

}  // namespace atmibuf_test
