// test_ubf_buffer.cpp - the UBF engine: adding, reading, changing, deleting,
// iterating and copying fields of every type, space limits and fast adds.
#include "test_ubf_util.hpp"

#include <cstring>

using namespace ubftest;

namespace {

// Drives the buffer calls on real memory and checks three things after each step: the return code,
// Berror on refusal, and what the buffer then holds. A new fixture object is built for every test,
// so each starts with an empty 4096-byte buffer, and use_tables() runs before any test body looks
// up a field by name. Tests that need other sizes or several buffers make their own. ASSERT guards
// steps that later lines build on; EXPECT lets the test go on.
class UbfBuffer : public ::testing::Test
{
protected:
    void SetUp() override { use_tables(); }
    Buf b{4096};
    // Borrowed from b, so it has to stay declared after it: members are initialised in declaration
    // order.
    UBFH *p = b.p();
};

}  // namespace

// Adds one value of each basic type plus a second string, then reads them back by occurrence and
// by iteration.
TEST_F(UbfBuffer, EveryTypeStoredAndReadBackInFieldOrder)
{
    short s = -12;
    long l = 1234567890123L;
    char c = 'x';
    float f = 1000.99f;
    double d = 1000111.99;
    // Starts with a zero byte, so only the explicit length of 3 can carry it whole.
    char carr[] = {'\0', '\1', '\2'};
    // added in descending id order: stored in ascending order all the same
    ASSERT_EQ(Badd(p, fld("T_CARRAY_FLD"), carr, 3), 0);
    ASSERT_EQ(Badd(p, fld("T_STRING_FLD"), const_cast<char *>("hello"), 0), 0);
    ASSERT_EQ(Badd(p, fld("T_DOUBLE_FLD"), (char *)&d, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_FLOAT_FLD"), (char *)&f, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_CHAR_FLD"), &c, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_LONG_FLD"), (char *)&l, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_SHORT_FLD"), (char *)&s, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_STRING_FLD"), const_cast<char *>("world"), 0), 0);

    EXPECT_EQ(Boccur(p, fld("T_STRING_FLD")), 2);
    // Occurrences count from 0: with two strings stored, 1 is present and 2 is not.
    EXPECT_EQ(Bpres(p, fld("T_STRING_FLD"), 1), 1);
    EXPECT_EQ(Bpres(p, fld("T_STRING_FLD"), 2), 0);

    char out[64];
    // In: the room in out. Out: the bytes stored, which for a string include its zero, so "world"
    // gives 6.
    BFLDLEN len = sizeof out;
    ASSERT_EQ(Bget(p, fld("T_STRING_FLD"), 1, out, &len), 0);
    EXPECT_STREQ(out, "world");
    EXPECT_EQ(len, 6);
    // The last call left 6 here; the full room has to be given again before each read.
    len = sizeof out;
    ASSERT_EQ(Bget(p, fld("T_CARRAY_FLD"), 0, out, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(memcmp(out, carr, 3), 0);
    double dd;
    ASSERT_EQ(Bget(p, fld("T_DOUBLE_FLD"), 0, (char *)&dd, nullptr), 0);
    EXPECT_EQ(dd, d);

    std::vector<std::pair<BFLDID, BFLDOCC>> seen;
    Bnext_state_t st = {};
    BFLDID id = BFIRSTFLDID;
    BFLDOCC occ;
    char *dp;
    int rc;
    // Gives 1 for each field and 0 at the end. An error would end the loop as well, hence the
    // check of rc after it.
    while ((rc = Bnext2(&st, p, &id, &occ, nullptr, &len, &dp)) == 1)
        seen.emplace_back(id, occ);
    ASSERT_EQ(rc, 0);
    // "world" was added last of all, yet comes before the carray as occurrence 1 of the string
    // field.
    std::vector<std::pair<BFLDID, BFLDOCC>> want = {
        {fld("T_SHORT_FLD"), 0},  {fld("T_LONG_FLD"), 0},   {fld("T_CHAR_FLD"), 0},   {fld("T_FLOAT_FLD"), 0},
        {fld("T_DOUBLE_FLD"), 0}, {fld("T_STRING_FLD"), 0}, {fld("T_STRING_FLD"), 1}, {fld("T_CARRAY_FLD"), 0}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(Bnext2(&st, p, &id, &occ, nullptr, &len, &dp), 0);  // stays at the end
}

// Each case stores a value given in one type and reads it back in another, so two conversions run:
// user type to field type, then field type to user type.
TEST_F(UbfBuffer, ConversionsBetweenUserAndFieldTypes)
{
    struct Case
    {
        const char *field;
        int in_type;
        // Held in a std::string so that zero bytes survive; literals with an inner or wanted final
        // zero need the explicit length, as in ("xyz\0", 4).
        std::string in;  // bytes of the input value
        int out_type;
        std::string want;  // bytes expected (strings without their zero)
    };
    // These give the raw bytes of a number as it lies in memory, so that one string comparison
    // serves all types.
    auto L = [](long v) { return std::string((char *)&v, sizeof v); };
    auto D = [](double v) { return std::string((char *)&v, sizeof v); };
    auto S = [](short v) { return std::string((char *)&v, sizeof v); };
    auto F = [](float v) { return std::string((char *)&v, sizeof v); };
    // Values may lose precision on the way: 7.9 into a long field comes back as 7, and 1000.99
    // through a float field comes back as the double nearest to 1000.99f. A char field holding 233
    // reads back as 233, not as a negative number.
    Case cases[] = {
        {"T_STRING_FLD", BFLD_LONG, L(-42), BFLD_STRING, "-42"},
        {"T_STRING_FLD", BFLD_DOUBLE, D(1.5), BFLD_STRING, "1.500000"},
        {"T_STRING_FLD", BFLD_CARRAY, "ab", BFLD_STRING, "ab"},
        {"T_STRING_FLD", BFLD_STRING, std::string("xyz\0", 4), BFLD_CARRAY, "xyz"},
        {"T_LONG_FLD", BFLD_CARRAY, " 123 ", BFLD_LONG, L(123)},
        {"T_LONG_FLD", BFLD_DOUBLE, D(7.9), BFLD_LONG, L(7)},
        {"T_LONG_FLD", BFLD_LONG, L(77), BFLD_STRING, "77"},
        {"T_SHORT_FLD", BFLD_LONG, L(3200), BFLD_SHORT, S(3200)},
        {"T_SHORT_FLD", BFLD_STRING, std::string("-5\0", 3), BFLD_LONG, L(-5)},
        {"T_DOUBLE_FLD", BFLD_CARRAY, "99", BFLD_DOUBLE, D(99)},
        {"T_DOUBLE_FLD", BFLD_LONG, L(2), BFLD_FLOAT, F(2)},
        {"T_FLOAT_FLD", BFLD_DOUBLE, D(1000.99), BFLD_DOUBLE, D((double)1000.99f)},
        {"T_CHAR_FLD", BFLD_CARRAY, "X", BFLD_CHAR, "X"},
        {"T_CHAR_FLD", BFLD_LONG, L(0), BFLD_CHAR, std::string("\0", 1)},
        {"T_CHAR_FLD", BFLD_LONG, L(233), BFLD_LONG, L(233)},
        {"T_CHAR_FLD", BFLD_CARRAY, "Y", BFLD_STRING, "Y"},
        {"T_CARRAY_FLD", BFLD_LONG, L(5), BFLD_CARRAY, "5"},
        {"T_CARRAY_FLD", BFLD_CHAR, "Z", BFLD_CARRAY, "Z"},
    };
    for (const Case &c : cases)
    {
        // Empties the buffer, so that occurrence 0 below is the value of this case and not of an
        // earlier one.
        ASSERT_EQ(Binit(p, 4096), 0);
        BFLDID id = fld(c.field);
        ASSERT_EQ(CBadd(p, id, const_cast<char *>(c.in.data()), (BFLDLEN)c.in.size(), c.in_type), 0)
            << c.field << " from " << c.in_type << ": " << Bstrerror(Berror);
        char out[400];
        BFLDLEN len = sizeof out;
        ASSERT_EQ(CBget(p, id, 0, out, &len, c.out_type), 0) << c.field << ": " << Bstrerror(Berror);
        // A string is cut at its zero to match want; other types take exactly len bytes, as a long
        // or a zero char contains zero bytes itself.
        std::string got(out, c.out_type == BFLD_STRING ? strlen(out) : (size_t)len);
        EXPECT_EQ(got, c.want) << c.field << " " << c.in_type << " -> " << c.out_type;
    }
}

// Two kinds of refusal are told apart: BEINVAL for a number out of the field's range, such as
// 100000 for a short or 300 for a char, and BTYPERR for text that is not wholly a number or a pair
// of types with no conversion.
TEST_F(UbfBuffer, RefusedConversions)
{
    auto L = [](long v) { return std::string((char *)&v, sizeof v); };
    auto D = [](double v) { return std::string((char *)&v, sizeof v); };
    struct Case
    {
        const char *field;
        int in_type;
        std::string in;
        int err;
    } cases[] = {
        {"T_SHORT_FLD", BFLD_LONG, L(100000), BEINVAL},
        {"T_LONG_FLD", BFLD_DOUBLE, D(1e30), BEINVAL},
        {"T_LONG_FLD", BFLD_CARRAY, "12abc", BTYPERR},
        {"T_DOUBLE_FLD", BFLD_CARRAY, "", BTYPERR},
        {"T_CHAR_FLD", BFLD_LONG, L(300), BEINVAL},
        {"T_UBF_FLD", BFLD_LONG, L(1), BTYPERR},
        {"T_PTR_FLD", BFLD_STRING, std::string("x\0", 2), BTYPERR},
        {"T_LONG_FLD", BFLD_INT, L(1), BTYPERR},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(CBadd(p, fld(c.field), const_cast<char *>(c.in.data()), (BFLDLEN)c.in.size(), c.in_type), -1)
            << c.field;
        EXPECT_EQ(Berror, c.err) << c.field;
    }
    // The size of an empty buffer: the cases share p without a reset, so one byte left by any
    // refused add would show here.
    EXPECT_EQ(Bused(p), 16);
}

TEST_F(UbfBuffer, NoSpaceLeavesBufferUnchangedAndSizesReport)
{
    // Room for exactly three longs: 16 bytes of header and 16 for each long record make 16 + 3 *
    // 16 = 64.
    Buf small(64);
    UBFH *q = small.p();
    EXPECT_EQ(Bsizeof(q), 64);
    EXPECT_EQ(Bused(q), 16);
    long v = 1;
    ASSERT_EQ(Badd(q, fld("T_LONG_FLD"), (char *)&v, 0), 0);
    ASSERT_EQ(Badd(q, fld("T_LONG_FLD"), (char *)&v, 0), 0);
    ASSERT_EQ(Badd(q, fld("T_LONG_FLD"), (char *)&v, 0), 0);
    long used = Bused(q);
    EXPECT_EQ(used, 64);
    // Not even a short fits now. The refusal must leave the used size and the three longs as they
    // were.
    EXPECT_EQ(Badd(q, fld("T_SHORT_FLD"), (char *)&v, 0), -1);
    EXPECT_EQ(Berror, BNOSPACE);
    EXPECT_EQ(Bused(q), used);
    EXPECT_EQ(Boccur(q, fld("T_LONG_FLD")), 3);
    // 8 bytes cannot hold the 16-byte header.
    EXPECT_EQ(Binit(q, 8), -1);
    EXPECT_EQ(Berror, BNOSPACE);
    // Three fields with 24 bytes of values need at least the same 64 bytes as the three longs
    // above.
    EXPECT_GE(Bneeded(3, 24), 16 + 3 * 16);
}

// Appending at the end writes the record directly; inserting before other
// records goes through the general path. Both must store the same bytes
// (padding zeroed even over dirty memory) and refuse the same way when full.
TEST_F(UbfBuffer, AppendsStoreTheBytesThatInsertsStore)
{
    short s = -5;
    long l = 1234567890123L;
    char c = 'x';
    float f = 1.5f;
    double d = -2.25;
    struct Case
    {
        const char *field;
        const char *data;
        // 0 where the type or the closing zero gives the size. The carray inputs count their inner
        // zeros: "cut\0here" is 8 bytes, of which the field keeps "cut".
        BFLDLEN len;
        int usrtype;  // -1: Badd, the field's own type
    } cases[] = {
        {"T_SHORT_FLD", (char *)&s, 0, -1},
        {"T_LONG_FLD", (char *)&l, 0, BFLD_LONG},
        {"T_CHAR_FLD", &c, 0, -1},
        {"T_FLOAT_FLD", (char *)&f, 0, BFLD_FLOAT},
        {"T_DOUBLE_FLD", (char *)&d, 0, -1},
        {"T_STRING_FLD", "", 0, -1},
        {"T_STRING_FLD", "seven77", 0, BFLD_STRING},
        {"T_STRING_FLD", "cut\0here", 8, BFLD_CARRAY},  // a string ends at the zero byte
        {"T_CARRAY_FLD", "", 0, -1},
        {"T_CARRAY_FLD", "bin\0ary\xff!z", 10, BFLD_CARRAY},
        {"T_LONG_FLD", "42", 2, BFLD_STRING},  // converted: the general path in both
    };
    // a field above every case's field
    BFLDID last = fld("T_CARRAY_3_FLD");
    for (const Case &k : cases)
    {
        SCOPED_TRACE(std::string(k.field) + " " + std::to_string(k.usrtype));
        BFLDID id = fld(k.field);
        // dirty memory under both buffers, so that unwritten padding shows
        Buf app(256), ins(256);
        memset(app.mem.get(), 0xa5, 256);
        memset(ins.mem.get(), 0xa5, 256);
        orv::ubf::init_new(app.p(), 256);
        orv::ubf::init_new(ins.p(), 256);
        // Zeroed, so it holds no position yet; each fast add that gets it can leave its place
        // there for the next one.
        Bfld_loc_info_t loc = {};
        // Both buffers are filled through this one call, so only the position passed in, and the
        // order of the adds, can make them differ.
        auto add = [&](UBFH *q, Bfld_loc_info_t *lp) {
            return k.usrtype < 0 ? Baddfast(q, id, (char *)k.data, k.len, lp)
                                 : CBaddfast(q, id, (char *)k.data, k.len, k.usrtype, lp);
        };
        // app: the value, then the last field, both appended; ins: the last
        // field, then the value inserted before it
        ASSERT_EQ(add(app.p(), &loc), 0);
        ASSERT_EQ(Baddfast(app.p(), last, (char *)"z", 1, &loc), 0);
        ASSERT_EQ(Badd(ins.p(), last, (char *)"z", 1), 0);
        ASSERT_EQ(add(ins.p(), nullptr), 0);
        ASSERT_EQ(Bused(app.p()), Bused(ins.p()));
        // Compares whole buffers, header and padding included, which is why both were made with
        // the same size.
        EXPECT_EQ(memcmp(app.p(), ins.p(), (size_t)Bused(app.p())), 0);
        EXPECT_EQ(orv::ubf::validate(app.p()), 0);
        // full: refused, nothing written
        Buf tight(Bused(app.p()));
        // Sized to what app used: the same two adds fill it to the last byte and a third has no
        // room.
        orv::ubf::init_new(tight.p(), (BFLDLEN)tight.size);
        Bfld_loc_info_t tloc = {};
        ASSERT_EQ(add(tight.p(), &tloc), 0);
        ASSERT_EQ(Baddfast(tight.p(), last, (char *)"z", 1, &tloc), 0);
        long used = Bused(tight.p());
        EXPECT_EQ(Baddfast(tight.p(), last, (char *)"z", 1, &tloc), -1);
        EXPECT_EQ(Berror, BNOSPACE);
        EXPECT_EQ(Bused(tight.p()), used);
    }
    // a null value is refused on the appending path too
    Bfld_loc_info_t loc = {};
    EXPECT_EQ(Baddfast(p, fld("T_LONG_FLD"), nullptr, 0, &loc), -1);
    EXPECT_EQ(Berror, BEINVAL);
    // A negative length for a carray is refused in the same way.
    EXPECT_EQ(CBaddfast(p, fld("T_CARRAY_FLD"), (char *)"x", -1, BFLD_CARRAY, &loc), -1);
    EXPECT_EQ(Berror, BEINVAL);
}

// Follows one buffer through changes of length, a change past the end, deletes and a reset,
// checking the neighbouring occurrences as well.
TEST_F(UbfBuffer, ChangeDeleteAndGaps)
{
    BFLDID sf = fld("T_STRING_FLD");
    BFLDID lf = fld("T_LONG_FLD");
    long v = 5;
    ASSERT_EQ(Badd(p, lf, (char *)&v, 0), 0);
    ASSERT_EQ(Badd(p, sf, const_cast<char *>("a"), 0), 0);
    ASSERT_EQ(Badd(p, sf, const_cast<char *>("b"), 0), 0);
    // grow and shrink an occurrence in place
    ASSERT_EQ(Bchg(p, sf, 0, const_cast<char *>("a much longer text than before"), 0), 0);
    char out[64];
    // Occurrence 1 lies behind the value that grew, so it had to move and must still read "b".
    ASSERT_EQ(Bget(p, sf, 1, out, nullptr), 0);
    EXPECT_STREQ(out, "b");
    ASSERT_EQ(Bchg(p, sf, 0, const_cast<char *>("c"), 0), 0);
    ASSERT_EQ(Bget(p, sf, 0, out, nullptr), 0);
    EXPECT_STREQ(out, "c");
    // beyond the last occurrence: the gap gets empty values
    ASSERT_EQ(CBchg(p, lf, 3, const_cast<char *>("9"), 1, BFLD_CARRAY), 0);
    EXPECT_EQ(Boccur(p, lf), 4);
    // Preset to a value that is not expected, so that the 0 below must come from Bget.
    long got = -1;
    ASSERT_EQ(Bget(p, lf, 1, (char *)&got, nullptr), 0);
    EXPECT_EQ(got, 0);
    ASSERT_EQ(Bget(p, lf, 3, (char *)&got, nullptr), 0);
    EXPECT_EQ(got, 9);
    ASSERT_EQ(Bdel(p, lf, 0), 0);
    EXPECT_EQ(Boccur(p, lf), 3);
    // An occurrence that is not there gives BNOTPRES, while a negative one, as in the Bchg below,
    // gives BEINVAL.
    EXPECT_EQ(Bdel(p, lf, 7), -1);
    EXPECT_EQ(Berror, BNOTPRES);
    EXPECT_EQ(Bget(p, sf, 5, out, nullptr), -1);
    EXPECT_EQ(Berror, BNOTPRES);
    EXPECT_EQ(Bchg(p, sf, -1, out, 0), -1);
    EXPECT_EQ(Berror, BEINVAL);
    ASSERT_EQ(Binit(p, 4096), 0);
    EXPECT_EQ(Boccur(p, sf), 0);
}

// The saved position is only a hint: the adds must land in the right place when it is behind,
// ahead of or wholly outside the spot needed.
TEST_F(UbfBuffer, FastAddsInAndOutOfOrderAndStaleCache)
{
    Buf big(1 << 20);
    UBFH *q = big.p();
    Bfld_loc_info_t loc = {};
    BFLDID ids[] = {fld("T_SHORT_FLD"), fld("T_LONG_FLD"), fld("T_STRING_FLD"), fld("T_CARRAY_FLD")};
    // All four fields are added at i = 0, 250, 500 and 750, and only the long otherwise. That
    // makes 1000 longs and 4 of each other field, with the id dropping back after every full round
    // while loc is carried along.
    for (long i = 0; i < 1000; i++)
        for (BFLDID id : ids)
            if (i % 250 == 0 || id == ids[1])
            {
                ASSERT_EQ(CBaddfast(q, id, (char *)&i, 0, BFLD_LONG, &loc), 0);
            }
    // an id below the last fast add, and a cache from another buffer
    long v = 7;
    ASSERT_EQ(CBaddfast(q, ids[0], (char *)&v, 0, BFLD_LONG, &loc), 0);
    // Points into p while the add goes to q, so using it unchecked would write to the wrong
    // buffer.
    Bfld_loc_info_t other = {p + 16, ids[0]};
    ASSERT_EQ(CBaddfast(q, ids[3], (char *)&v, 0, BFLD_LONG, &other), 0);
    // Four from the loop and one from the add after it; the carray count below comes about in the
    // same way.
    EXPECT_EQ(Boccur(q, ids[0]), 5);
    EXPECT_EQ(Boccur(q, ids[1]), 1000);
    EXPECT_EQ(Boccur(q, ids[3]), 5);
    ASSERT_EQ(orv::ubf::validate(q), 0);  // still in order
    long got;
    // Occurrences keep the order of adding, so number 999 holds the last i, and the 7 added late
    // is the last short, number 4.
    ASSERT_EQ(CBget(q, ids[1], 999, (char *)&got, nullptr, BFLD_LONG), 0);
    EXPECT_EQ(got, 999);
    ASSERT_EQ(CBget(q, ids[0], 4, (char *)&got, nullptr, BFLD_LONG), 0);
    EXPECT_EQ(got, 7);
}

// Nests buffers two deep, then stores views, both empty and filled, in the same outer buffer.
TEST_F(UbfBuffer, EmbeddedBuffersAndViewFields)
{
    Buf inner(512), inner2(512);
    long v = 1000091;
    short s = 99;
    // Filled from the inside out, so that each buffer is complete when it is added to the next.
    ASSERT_EQ(Badd(inner2.p(), fld("T_LONG_2_FLD"), (char *)&v, 0), 0);
    ASSERT_EQ(Badd(inner.p(), fld("T_SHORT_FLD"), (char *)&s, 0), 0);
    ASSERT_EQ(Badd(inner.p(), fld("T_UBF_FLD"), inner2.p(), 0), 0);
    ASSERT_EQ(Badd(p, fld("T_UBF_FLD"), inner.p(), 0), 0);

    char *dp;
    BFLDLEN len;
    Bnext_state_t st = {};
    BFLDID id = BFIRSTFLDID;
    BFLDOCC occ;
    ASSERT_EQ(Bnext2(&st, p, &id, &occ, nullptr, &len, &dp), 1);
    EXPECT_EQ(id, fld("T_UBF_FLD"));
    // dp can be used as a buffer in its own right: its own header states the same size as the
    // field's length.
    EXPECT_EQ(Bsizeof(dp), len);
    EXPECT_EQ(Boccur(dp, fld("T_UBF_FLD")), 1);
    Buf out(512);
    len = 512;
    ASSERT_EQ(Bget(p, fld("T_UBF_FLD"), 0, out.p(), &len), 0);
    EXPECT_EQ(Bsizeof(out.p()), 512);  // the copy may grow in the space given
    EXPECT_EQ(Bcmp(out.p(), inner.p()), 0);
    ASSERT_EQ(Badd(out.p(), fld("T_LONG_FLD"), (char *)&v, 0), 0);
    EXPECT_NE(Bcmp(out.p(), inner.p()), 0);

    // view fields: empty and filled
    char rec[256];
    ASSERT_EQ(Bvsinit(rec, const_cast<char *>("UBTESTVIEW2")), 0);
    ASSERT_EQ(
        CBvchg(rec, const_cast<char *>("UBTESTVIEW2"), const_cast<char *>("tshort1"), 0, (char *)&v, 0, BFLD_LONG),
        -1);  // 1000091 is no short
    // The text "5" with length 1 is converted to the short, so rec differs from a freshly
    // initialised view.
    ASSERT_EQ(CBvchg(rec, const_cast<char *>("UBTESTVIEW2"), const_cast<char *>("tshort1"), 0, const_cast<char *>("5"),
                     1, BFLD_CARRAY),
              0);
    // An empty vname marks a view field without a value; it is stored as an occurrence all the
    // same.
    BVIEWFLD empty = {}, full = {};
    strcpy(full.vname, "UBTESTVIEW2");
    full.data = rec;
    ASSERT_EQ(Badd(p, fld("T_VIEW_FLD"), (char *)&empty, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_VIEW_FLD"), (char *)&full, 0), 0);
    // Occurrence 1 is the filled view. The result describes the view by name and data pointer, and
    // len is the size of the view's data.
    BVIEWFLD *vf = (BVIEWFLD *)Bfind(p, fld("T_VIEW_FLD"), 1, &len);
    ASSERT_NE(vf, nullptr);
    EXPECT_STREQ(vf->vname, "UBTESTVIEW2");
    EXPECT_EQ(len, Bvsizeof(const_cast<char *>("UBTESTVIEW2")));
    EXPECT_EQ(memcmp(vf->data, rec, len), 0);
    char rec2[256];
    BVIEWFLD got = {};
    // Unlike with Bfind, the caller provides the room for the data, and len states its size. For
    // the empty view it comes back as 0.
    got.data = rec2;
    len = sizeof rec2;
    ASSERT_EQ(Bget(p, fld("T_VIEW_FLD"), 0, (char *)&got, &len), 0);
    EXPECT_STREQ(got.vname, "");
    EXPECT_EQ(len, 0);
    // The data is still good; the unknown name alone causes the refusal, and p must still validate
    // afterwards.
    strcpy(full.vname, "NOSUCHVIEW");
    EXPECT_EQ(Badd(p, fld("T_VIEW_FLD"), (char *)&full, 0), -1);
    EXPECT_EQ(Berror, BBADVIEW);
    EXPECT_EQ(orv::ubf::validate(p), 0);
}

TEST_F(UbfBuffer, CopyAndCompare)
{
    Buf c(4096), small(32);
    long v = 3;
    ASSERT_EQ(Badd(p, fld("T_LONG_FLD"), (char *)&v, 0), 0);
    ASSERT_EQ(Badd(p, fld("T_STRING_FLD"), const_cast<char *>("x"), 0), 0);
    ASSERT_EQ(Bcpy(c.p(), p), 0);
    EXPECT_EQ(Bcmp(c.p(), p), 0);
    EXPECT_EQ(Bsizeof(c.p()), 4096);
    // The header and the long already take 16 + 16 = 32 bytes, so the string cannot fit.
    EXPECT_EQ(Bcpy(small.p(), p), -1);
    EXPECT_EQ(Berror, BNOSPACE);
    v = 4;
    // Now 3 in p stands against 4 in the copy: the lower value sorts first, and swapping the
    // arguments flips the sign.
    ASSERT_EQ(Bchg(c.p(), fld("T_LONG_FLD"), 0, (char *)&v, 0), 0);
    EXPECT_EQ(Bcmp(p, c.p()), -1);
    EXPECT_EQ(Bcmp(c.p(), p), 1);
}
