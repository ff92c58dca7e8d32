// test_ubf_view.cpp - view definitions (layout, NULL values, file errors)
// and the VIEW calls on records.
#include "test_ubf_util.hpp"

#include <cstddef>

using namespace ubftest;

namespace {

// the C struct that view UBTESTVIEW2 must lay out like
struct Ubtestview2
{
    // Member order and types decide the padding. With 8-byte longs, tlong1 is at 8, tfloat1 at 20,
    // tdouble1 at 24, tstring1 at 32, tcarray1 at 47 and tshortarr at 52; the end at 60 is padded
    // to a size of 64.
    short tshort1;
    long tlong1;
    char tchar1;
    float tfloat1;
    double tdouble1;
    char tstring1[15];
    // The first dimension is the occurrence, the second the bytes of each one.
    char tcarray1[2][2];
    short tshortarr[4];
};

// The calls take char * for names and values. Most arguments are string literals, so a callee must
// not write through the result.
char *V(const char *s) { return const_cast<char *>(s); }

class UbfView : public ::testing::Test
{
protected:
    void SetUp() override { use_tables(); }
};

}  // namespace

TEST_F(UbfView, LayoutIsTheCStruct)
{
    EXPECT_EQ(Bvsizeof(V("UBTESTVIEW2")), (long)sizeof(Ubtestview2));
    Ubtestview2 r;
    // Fills every element with its NULL value, which is why the untouched elements of tshortarr
    // read -1 below.
    ASSERT_EQ(Bvsinit((char *)&r, V("UBTESTVIEW2")), 0);
    long l = 100000;
    ASSERT_EQ(CBvchg((char *)&r, V("UBTESTVIEW2"), V("tlong1"), 0, (char *)&l, 0, BFLD_LONG), 0);
    ASSERT_EQ(CBvchg((char *)&r, V("UBTESTVIEW2"), V("tstring1"), 0, V("HELLO VIEW"), 0, BFLD_STRING), 0);
    // A carray has no terminator, so its length of 2 is passed explicitly; the long and the string
    // pass 0.
    ASSERT_EQ(CBvchg((char *)&r, V("UBTESTVIEW2"), V("tcarray1"), 1, V("\1\1"), 2, BFLD_CARRAY), 0);
    // The one character "7" is converted to the short 7 and stored in occurrence 2 only.
    ASSERT_EQ(CBvchg((char *)&r, V("UBTESTVIEW2"), V("tshortarr"), 2, V("7"), 1, BFLD_CARRAY), 0);
    EXPECT_EQ(r.tlong1, 100000);
    EXPECT_STREQ(r.tstring1, "HELLO VIEW");
    EXPECT_EQ(r.tcarray1[1][0], 1);
    EXPECT_EQ(r.tshortarr[0], -1);  // the NULL value
    EXPECT_EQ(r.tshortarr[2], 7);
    EXPECT_EQ(r.tshortarr[3], -1);

    std::vector<std::string> names;
    Bvnext_state_t st = {};
    char cname[NAMESIZE + 1];
    int type;
    BFLDOCC maxocc;
    long dim;
    // The first call names the view. Later calls pass nullptr and continue from the position kept
    // in st, so st must start zeroed and be left alone between calls.
    int rc = Bvnext(&st, V("UBTESTVIEW2"), cname, &type, &maxocc, &dim);
    while (rc == 1)
    {
        names.push_back(cname);
        rc = Bvnext(&st, nullptr, cname, &type, &maxocc, &dim);
    }
    // Tells the regular end of the view from an error, which would also leave the loop.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"tshort1", "tlong1", "tchar1", "tfloat1", "tdouble1", "tstring1",
                                               "tcarray1", "tshortarr"}));
}

// The real count is the index of the last occurrence that is not NULL, plus one. Setting only
// occurrence 2 of tstring1 gives 3, although occurrences 0 and 1 are still NULL.
TEST_F(UbfView, RealOccurrencesFollowTheNullRule)
{
    std::vector<char> r(Bvsizeof(V("UBTESTVIEW1")));
    ASSERT_EQ(Bvsinit(r.data(), V("UBTESTVIEW1")), 0);
    struct Case
    {
        const char *cname;
        BFLDOCC set_occ;  // -1: leave all NULL
        int want;
    } cases[] = {
        {"tshort1", -1, 0}, {"tshort2", 1, 2},  {"tlong2", 0, 1},   {"tchar1", -1, 0},
        {"tfloat1", -1, 0}, {"tdouble1", 1, 2}, {"tstring1", 2, 3}, {"tcarray1", -1, 0},
    };
    for (const Case &c : cases)
    {
        // Starts at -1, a value no case expects, so a call that leaves real unset is noticed.
        BFLDOCC real = -1, max = 0;
        if (c.set_occ >= 0)
        {
            // The single character "3" converts to the type of each field that is set, so one
            // value serves numbers and strings alike.
            ASSERT_EQ(CBvchg(r.data(), V("UBTESTVIEW1"), V(c.cname), c.set_occ, V("3"), 1, BFLD_CARRAY), 0)
                << c.cname << Bstrerror(Berror);
        }
        ASSERT_GE(Bvoccur(r.data(), V("UBTESTVIEW1"), V(c.cname), &max, &real, nullptr, nullptr), 0);
        EXPECT_EQ(real, c.want) << c.cname;
    }
    // NULL values read back as given in the file
    char out[64];
    BFLDLEN len = sizeof out;
    // Only occurrence 2 was set above, so occurrence 0 still holds its NULL value.
    ASSERT_EQ(CBvget(r.data(), V("UBTESTVIEW1"), V("tstring1"), 0, out, &len, BFLD_STRING, 0), 0);
    EXPECT_STREQ(out, "NULL VAL");
    len = sizeof out;
    ASSERT_EQ(CBvget(r.data(), V("UBTESTVIEW1"), V("tcarray1"), 0, out, &len, BFLD_CARRAY, 0), 0);
    EXPECT_EQ(len, 10);
    // Both strings are built with an explicit length, because the third byte is zero and would end
    // a plain C string.
    EXPECT_EQ(std::string(out, 3), std::string("\1\2\0", 3));
    double d;
    ASSERT_EQ(CBvget(r.data(), V("UBTESTVIEW1"), V("tfloat1"), 0, (char *)&d, nullptr, BFLD_DOUBLE, 0), 0);
    // -1.5 is exact in both float and double, so the conversion can be compared for equality.
    EXPECT_EQ(d, -1.5);
    // Takes the field name before the view name, unlike the other calls here. It resets all
    // occurrences, including the "3" in occurrence 2, so the real count drops to 0.
    ASSERT_EQ(Bvselinit(r.data(), V("tstring1"), V("UBTESTVIEW1")), 0);
    BFLDOCC real;
    Bvoccur(r.data(), V("UBTESTVIEW1"), V("tstring1"), nullptr, &real, nullptr, nullptr);
    EXPECT_EQ(real, 0);
}

TEST_F(UbfView, RefusedAccess)
{
    std::vector<char> r(Bvsizeof(V("UBTESTVIEW2")));
    // Each limit is just exceeded: occurrence 2 where only 0 and 1 exist, 16 characters for a
    // string of 15 bytes, and 3 bytes for a carray of 2.
    struct Case
    {
        const char *view, *cname;
        BFLDOCC occ;
        const char *val;
        int err;
    } cases[] = {
        {"NOVIEW", "tshort1", 0, "1", BBADVIEW},
        {"UBTESTVIEW2", "nofield", 0, "1", BNOCNAME},
        {"UBTESTVIEW2", "tcarray1", 2, "ab", BEINVAL},
        {"UBTESTVIEW2", "tshort1", -1, "1", BEINVAL},
        {"UBTESTVIEW2", "tstring1", 0, "0123456789abcdef", BNOSPACE},
        {"UBTESTVIEW2", "tcarray1", 0, "abc", BNOSPACE},
        {"UBTESTVIEW2", "tshort1", 0, "x1", BTYPERR},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(CBvchg(r.data(), V(c.view), V(c.cname), c.occ, V(c.val), (BFLDLEN)strlen(c.val), BFLD_CARRAY), -1)
            << c.cname;
        EXPECT_EQ(Berror, c.err) << c.cname;
    }
    EXPECT_EQ(Bvsizeof(V("NOVIEW")), -1);
    EXPECT_EQ(Berror, BBADVIEW);
}

TEST_F(UbfView, BadViewFilesNameFileAndLine)
{
    // A row has seven columns; the second case has six. detail is either the place, as in bad.v:2,
    // or a word of the reason.
    struct Case
    {
        const char *text;
        int err;
        const char *detail;
    } cases[] = {
        {"VIEW A\nshort x - 1 - - -\n", BVFSYNTAX, "missing END"},
        {"VIEW A\nshort x - 1 - -\nEND\n", BVFSYNTAX, "bad.v:2"},
        {"VIEW A\nint x - 1 - - -\nEND\n", BVFSYNTAX, "bad.v:2"},
        {"VIEW A\nstring s - 1 - - -\nEND\n", BVFSYNTAX, "SIZE"},
        {"VIEW A\nstring s - 1 - 4 \"toolong\"\nEND\n", BVFSYNTAX, "NULL"},
        {"VIEW A\nshort x - 1 - - abc\nEND\n", BVFSYNTAX, "bad.v:2"},
        {"VIEW A\nshort x - 0 - - -\nEND\n", BVFSYNTAX, "COUNT"},
        {"VIEW A\nshort x - 1 - - -\nshort x - 1 - - -\nEND\n", BVFSYNTAX, "bad.v:3"},
        {"short x - 1 - - -\n", BVFSYNTAX, "outside"},
        {"VIEW A\nchar c - 1 - - 'ab'\nEND\n", BVFSYNTAX, "bad.v:2"},
        {"VIEW A\nshort x - 1 - - -\nEND\nVIEW A\nlong y - 1 - - -\nEND\n", BVFSYNTAX, "defined again"},
        {"VIEW A\nstring s - 1 - 5 \"unterminated\nEND\n", BVFSYNTAX, "quote"},
    };
    for (const Case &c : cases)
    {
        std::string dir = temp_file("bad.v", c.text);
        use_tables(ORV_TEST_DATA_DIR, "test.fd", "bad.v");
        // use_tables takes one directory for both kinds of file, so the view directory is
        // redirected afterwards. This must happen before the first view call, which reads the
        // file.
        setenv("ORV_VIEWDIR", dir.c_str(), 1);
        // Fails even where a complete view A comes before the fault, as in the "defined again"
        // case: a file with an error supplies no views.
        EXPECT_EQ(Bvsizeof(V("A")), -1) << c.text;
        EXPECT_EQ(Berror, c.err) << c.text;
        EXPECT_NE(std::string(Bstrerror(Berror)).find(c.detail), std::string::npos)
            << c.text << " -> " << Bstrerror(Berror);
    }
    use_tables(ORV_TEST_DATA_DIR, "test.fd", "nosuch.v");
    EXPECT_EQ(Bvsizeof(V("UBTESTVIEW2")), -1);
    EXPECT_EQ(Berror, BVFOPEN);
    use_tables();
}
