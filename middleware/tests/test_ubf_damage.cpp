// test_ubf_damage.cpp - damaged buffers (as they may arrive from another
// process) give BNOTFLD/BALIGNERR from every call and from validate, never
// a crash or a read outside the buffer.
#include "test_ubf_util.hpp"

#include <functional>
#include <random>
#include <set>

using namespace ubftest;

namespace {

// Each test starts from one intact record: a long, then a string, then an embedded buffer. That
// order matters because the damage cases address the records by fixed offsets from the header.
// SetUp validates the record, so later errors come from the damage alone.
class UbfDamage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        use_tables();
        long v = 42;
        Buf inner(256);
        ASSERT_EQ(Badd(inner.p(), fld("T_STRING_FLD"), const_cast<char *>("in"), 0), 0);
        ASSERT_EQ(Badd(p, fld("T_LONG_FLD"), (char *)&v, 0), 0);
        ASSERT_EQ(Badd(p, fld("T_STRING_FLD"), const_cast<char *>("hello"), 0), 0);
        ASSERT_EQ(Badd(p, fld("T_UBF_FLD"), inner.p(), 0), 0);
        ASSERT_EQ(orv::ubf::validate(p), 0);
    }

    // every reading and writing call on the buffer; returns the errors seen
    std::set<int> exercise(UBFH *q)
    {
        std::set<int> errs;
        // Runs right after the call whose result it is given, so Berror is still that call's
        // error. Successful calls record nothing.
        auto note = [&](bool failed) {
            if (failed)
                errs.insert(Berror);
        };
        char out[512];
        BFLDLEN len = sizeof out;
        note(orv::ubf::validate(q) != 0);
        note(Bget(q, fld("T_STRING_FLD"), 0, out, &len) != 0);
        // Bget has replaced len with the length of the value, so the full capacity must be set
        // again.
        len = sizeof out;
        note(CBget(q, fld("T_UBF_FLD"), 0, out, &len, BFLD_UBF) != 0);
        note(Boccur(q, fld("T_UBF_FLD")) < 0);
        Bnext_state_t st = {};
        BFLDID id = BFIRSTFLDID;
        BFLDOCC occ;
        char *dp;
        int rc;
        // Walks all fields by id and occurrence. The data pointer of an embedded buffer is handed
        // to Boccur in place, which tests the nested header too.
        while ((rc = Bnext2(&st, q, &id, &occ, nullptr, &len, &dp)) == 1)
            if (Bfldtype(id) == BFLD_UBF)
                note(Boccur(dp, fld("T_STRING_FLD")) < 0);
        note(rc < 0);
        long v = 7;
        // From here the calls change q, so the buffer can't be compared with its earlier state
        // afterwards.
        note(Badd(q, fld("T_DOUBLE_FLD"), (char *)&v, 0) != 0);
        note(Bchg(q, fld("T_STRING_FLD"), 0, const_cast<char *>("x"), 0) != 0);
        note(Bdel(q, fld("T_LONG_FLD"), 0) != 0);
        std::vector<long> slots;
        note(orv::ubf::ptr_slot_offsets(q, slots) != 0);
        Buf c(2048);
        note(Bcpy(c.p(), q) != 0);
        // Only -2 counts as an error here; other results are comparison outcomes.
        note(Bcmp(c.p(), q) == -2);
        return errs;
    }

    // Must stay declared before p, whose initializer calls b.p().
    Buf b{1024};
    UBFH *p = b.p();
};

void poke32(UBFH *p, size_t off, uint32_t v) { memcpy(p + off, &v, sizeof v); }

}  // namespace

TEST_F(UbfDamage, EachKindOfDamageIsAnError)
{
    using orv::ubf::HDR;
    // With records padded to 8 bytes, the long starts at HDR, the string at HDR + 16 and the
    // embedded buffer at HDR + 32. A record holds its id at +0, its length at +4 and its data at
    // +8, so "hello" and its terminator are the 6 bytes from HDR + 24.
    struct Case
    {
        const char *what;
        std::function<void(UBFH *)> damage;
        int err;
    } cases[] = {
        {"magic", [](UBFH *q) { q[0] = 'X'; }, BNOTFLD},
        {"used beyond size", [](UBFH *q) { poke32(q, 8, 4096); }, BALIGNERR},
        {"used not on a record boundary", [](UBFH *q) { poke32(q, 8, orv::ubf::hdr(q)->used - 4); }, BALIGNERR},
        {"record length beyond used", [](UBFH *q) { poke32(q, HDR + 4, 100000); }, BALIGNERR},
        {"record of a bad type", [](UBFH *q) { poke32(q, HDR, (7u << 25) | 5); }, BALIGNERR},
        // the last record, where no order check follows: the highest type codes
        {"last record of type code 62", [](UBFH *q) { poke32(q, HDR + 32, (62u << 25) | 5); }, BALIGNERR},
        {"last record of type code 63", [](UBFH *q) { poke32(q, HDR + 32, (63u << 25) | 5); }, BALIGNERR},
        {"fixed type with a wrong length", [](UBFH *q) { poke32(q, HDR + 4, 3); }, BALIGNERR},
        {"string not terminated", [](UBFH *q) { memset(q + HDR + 16 + 8, 'x', 6); }, BALIGNERR},
        {"embedded header damaged", [](UBFH *q) { q[HDR + 16 + 16 + 8] = 'Z'; }, BALIGNERR},
        {"fields out of order", [](UBFH *q) { poke32(q, HDR, Bmkfldid(BFLD_CARRAY, 1999)); }, BALIGNERR},
    };
    for (const Case &c : cases)
    {
        Buf d(1024);
        memcpy(d.p(), p, 1024);
        c.damage(d.p());
        // Validation comes before exercise, which modifies the buffer.
        EXPECT_EQ(orv::ubf::validate(d.p()), -1) << c.what;
        EXPECT_EQ(Berror, c.err) << c.what;
        std::set<int> errs = exercise(d.p());
        // BNOTPRES is accepted because damage can also replace an id, so that a lookup simply
        // finds no such field.
        for (int e : errs)
            EXPECT_TRUE(e == BNOTFLD || e == BALIGNERR || e == BNOTPRES) << c.what << ": " << e;
    }
    EXPECT_EQ(Bsizeof(nullptr), -1);
    EXPECT_EQ(Berror, BNOTFLD);
}

TEST_F(UbfDamage, RandomCorruptionNeverCrashes)
{
    // The fixed seed makes every run produce the same sequence of corruptions.
    std::mt19937 rng(12345);
    long used = Bused(p);
    for (int round = 0; round < 3000; round++)
    {
        Buf d(1024);
        memcpy(d.p(), p, 1024);
        // Gives 1 to 4 writes. They may hit the same byte or write the value already there, so a
        // round can leave the buffer valid; that is why the errors from exercise are not checked.
        int flips = 1 + rng() % 4;
        for (int i = 0; i < flips; i++)
            d.p()[rng() % used] = (char)rng();
        // the allocated size is what the receiver knows, not what arrived
        poke32(d.p(), 4, 1024);
        exercise(d.p());
    }
}
