// test_ubf_ptr.cpp - pointer fields own their buffers: each is freed once
// (Binit, Bdel, Bchg, release_owned), copies (Bcpy, embedding, Bget of an
// embedded buffer) duplicate them, and nothing leaks or is freed twice.
#include "test_ubf_util.hpp"

#include <set>

using namespace ubftest;

namespace {

// pointed "buffers" are heap strings; every live one is tracked
std::set<char *> M_live;
int M_frees;
bool M_fail_dup;

void t_free(char *p)
{
    ASSERT_EQ(M_live.erase(p), 1u) << "freed twice or never owned";
    M_frees++;
    free(p);
}

char *t_dup(char *p)
{
    if (M_fail_dup)
        return nullptr;
    char *n = strdup(p);
    M_live.insert(n);
    return n;
}

char *make(const char *text)
{
    char *n = strdup(text);
    M_live.insert(n);
    return n;
}

class UbfPtr : public ::testing::Test
{
protected:
    void SetUp() override
    {
        use_tables();
        M_live.clear();
        M_frees = 0;
        M_fail_dup = false;
        Bptr_ops_set(t_free, t_dup);
        pf = fld("T_PTR_FLD");
        uf = fld("T_UBF_FLD");
    }
    void TearDown() override
    {
        EXPECT_TRUE(M_live.empty()) << M_live.size() << " pointed buffers leaked";
        Bptr_ops_set(nullptr, nullptr);
    }
    char *ptr_at(UBFH *q, BFLDID id, BFLDOCC occ)
    {
        char *v = nullptr;
        EXPECT_EQ(Bget(q, id, occ, (char *)&v, nullptr), 0);
        return v;
    }
    BFLDID pf, uf;
};

}  // namespace

TEST_F(UbfPtr, FreedOnceByInitDeleteAndChange)
{
    Buf b(1024);
    UBFH *p = b.p();
    char *a = make("a"), *c = make("c"), *d = make("d");
    ASSERT_EQ(Badd(p, pf, (char *)&a, 0), 0);
    ASSERT_EQ(Badd(p, pf, (char *)&c, 0), 0);
    ASSERT_EQ(Bdel(p, pf, 0), 0);  // frees a
    EXPECT_EQ(M_frees, 1);
    ASSERT_EQ(Bchg(p, pf, 0, (char *)&d, 0), 0);  // replaces c
    EXPECT_EQ(M_frees, 2);
    ASSERT_EQ(Bchg(p, pf, 0, (char *)&d, 0), 0);  // same pointer again: kept
    EXPECT_EQ(M_frees, 2);
    EXPECT_STREQ(ptr_at(p, pf, 0), "d");
    ASSERT_EQ(Binit(p, 1024), 0);  // frees d
    EXPECT_EQ(M_frees, 3);
    ASSERT_EQ(Binit(p, 1024), 0);  // nothing left to free
    EXPECT_EQ(M_frees, 3);
}

TEST_F(UbfPtr, CopiesDuplicateThePointedBuffers)
{
    Buf inner(512), outer(2048), copy(2048), got(512);
    char *a = make("inner");
    ASSERT_EQ(Badd(inner.p(), pf, (char *)&a, 0), 0);
    // storing the embedded buffer copies its pointed buffer
    ASSERT_EQ(Badd(outer.p(), uf, inner.p(), 0), 0);
    ASSERT_EQ(Badd(outer.p(), uf, inner.p(), 0), 0);
    EXPECT_EQ(M_live.size(), 3u);
    ASSERT_EQ(Binit(inner.p(), 512), 0);  // the scratch buffer is cleared: outer keeps its own
    EXPECT_EQ(M_live.size(), 2u);
    ASSERT_EQ(Bcpy(copy.p(), outer.p()), 0);
    EXPECT_EQ(M_live.size(), 4u);
    std::vector<long> slots;
    ASSERT_EQ(orv::ubf::ptr_slot_offsets(copy.p(), slots), 0);
    ASSERT_EQ(slots.size(), 2u);
    for (long off : slots)
    {
        char *v;
        memcpy(&v, copy.p() + off, sizeof v);
        EXPECT_STREQ(v, "inner");
        EXPECT_TRUE(M_live.count(v));
    }
    BFLDLEN len = 512;
    ASSERT_EQ(Bget(outer.p(), uf, 1, got.p(), &len), 0);
    EXPECT_EQ(M_live.size(), 5u);
    EXPECT_NE(ptr_at(got.p(), pf, 0), nullptr);
    ASSERT_EQ(orv::ubf::release_owned(got.p()), 0);
    EXPECT_EQ(Bisubf(got.p()), 0);
    ASSERT_EQ(Bdel(copy.p(), uf, 0), 0);
    ASSERT_EQ(Binit(copy.p(), 2048), 0);
    ASSERT_EQ(orv::ubf::release_owned(outer.p()), 0);
    EXPECT_TRUE(M_live.empty());
}

TEST_F(UbfPtr, FailedDuplicationChangesNothing)
{
    Buf inner(512), outer(2048), copy(2048);
    char *a = make("x");
    ASSERT_EQ(Badd(inner.p(), pf, (char *)&a, 0), 0);
    long v = 1;
    ASSERT_EQ(Badd(copy.p(), fld("T_LONG_FLD"), (char *)&v, 0), 0);
    M_fail_dup = true;
    EXPECT_EQ(Badd(outer.p(), uf, inner.p(), 0), -1);
    EXPECT_EQ(Berror, BMALLOC);
    EXPECT_EQ(Bused(outer.p()), 16);
    EXPECT_EQ(Bcpy(copy.p(), inner.p()), -1);
    EXPECT_EQ(Boccur(copy.p(), fld("T_LONG_FLD")), 1);
    M_fail_dup = false;
    // a full buffer refuses the add and takes no ownership
    Buf tiny(24);
    char *b = make("b");
    EXPECT_EQ(Badd(tiny.p(), pf, (char *)&b, 0), -1);
    EXPECT_EQ(Berror, BNOSPACE);
    t_free(b);
    ASSERT_EQ(Binit(inner.p(), 512), 0);
}
