// test_atmi_buf_util.hpp - shared set-up of the typed-buffer tests: the test
// field table and views, and small helpers to build UBF content.
#pragma once

#include <atmi.h>
#include <ubf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace atmibuf_test {

// Point the buffer library at tests/data (tables load lazily, on first use).
inline void use_test_tables()
{
    setenv("ORV_FLDTBLDIR", ORV_TEST_DATA_DIR, 1);
    setenv("ORV_FIELDTBLS", "test.fd", 1);
    setenv("ORV_VIEWDIR", ORV_TEST_DATA_DIR, 1);
    setenv("ORV_VIEWFILES", "test.v", 1);
}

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

}  // namespace atmibuf_test
