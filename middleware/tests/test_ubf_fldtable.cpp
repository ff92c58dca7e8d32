// test_ubf_fldtable.cpp - field tables: lookups both ways, the system table,
// the id bit operations, and the errors of missing and malformed tables.
#include "test_ubf_util.hpp"

using namespace ubftest;

TEST(UbfFieldTable, LookupsBothWaysAndIdBits)
{
    use_tables();
    BFLDID id = fld("T_STRING_FLD");
    EXPECT_EQ(Bfldtype(id), BFLD_STRING);
    EXPECT_EQ(Bfldno(id), 1006);
    // Building the id from type and number must give the same value as the lookup by name.
    EXPECT_EQ(Bmkfldid(BFLD_STRING, 1006), id);
    EXPECT_STREQ(Bfname(id), "T_STRING_FLD");
    EXPECT_STREQ(Btype(id), "string");
    const char *all[] = {"T_SHORT_FLD",  "T_LONG_FLD", "T_CHAR_FLD", "T_FLOAT_FLD", "T_DOUBLE_FLD",
                         "T_CARRAY_FLD", "T_PTR_FLD",  "T_UBF_FLD",  "T_VIEW_FLD",  "T_LONG_2_FLD"};
    // Runs parallel to the names above: a new name needs its type at the same index. T_LONG_2_FLD
    // repeats BFLD_LONG to show that two fields can share a type.
    int types[] = {BFLD_SHORT,  BFLD_LONG, BFLD_CHAR, BFLD_FLOAT, BFLD_DOUBLE,
                   BFLD_CARRAY, BFLD_PTR,  BFLD_UBF,  BFLD_VIEW,  BFLD_LONG};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
    {
        BFLDID f = fld(all[i]);
        EXPECT_EQ(Bfldtype(f), types[i]) << all[i];
        EXPECT_STREQ(Bfname(f), all[i]);
    }
    // the system table is always there
    BFLDID sys = fld("OV_NREQLOGFILE");
    EXPECT_EQ(Bfldtype(sys), BFLD_STRING);
    EXPECT_GE(Bfldno(sys), orv::ubf::SYS_NUM_MIN);
}

TEST(UbfFieldTable, UnknownNamesAndIds)
{
    use_tables();
    EXPECT_EQ(Bfldid(const_cast<char *>("NO_SUCH_FLD")), BBADFLDID);
    EXPECT_EQ(Berror, BBADNAME);
    // The id is well formed but no table defines number 999, so the lookup fails, not the
    // construction.
    EXPECT_EQ(Bfname(Bmkfldid(BFLD_LONG, 999)), nullptr);
    EXPECT_EQ(Berror, BBADFLD);
    // BFLD_INT is refused as a field type, so no id is built at all.
    EXPECT_EQ(Bmkfldid(BFLD_INT, 5), BBADFLDID);
    EXPECT_EQ(Berror, BTYPERR);
}

TEST(UbfFieldTable, OnlySystemTableWithoutConfiguration)
{
    unsetenv("ORV_FIELDTBLS");
    // Drops the loaded tables so that the next lookup sees the changed environment. The variable
    // stays unset afterwards, so tests that need the test tables call use_tables themselves.
    orv::ubf::reset_tables();
    EXPECT_NE(Bfldid(const_cast<char *>("OV_NREQLOGFILE")), BBADFLDID);
    EXPECT_EQ(Bfldid(const_cast<char *>("T_SHORT_FLD")), BBADFLDID);
    EXPECT_EQ(Berror, BBADNAME);
}

TEST(UbfFieldTable, BadTablesNameFileAndLine)
{
    // detail is a piece of text that the error message must contain: the file with its line, or
    // the reason. Comment lines count, so the bad *base after "# c" is reported as bad.fd:2.
    struct Case
    {
        const char *text;
        int err;
        const char *detail;
    } cases[] = {
        {"A_FLD 1 short\nB_FLD x long\n", BFTSYNTAX, "bad.fd:2"},
        {"A_FLD 1 shrt\n", BFTSYNTAX, "bad.fd:1"},
        {"A_FLD 1\n", BFTSYNTAX, "bad.fd:1"},
        {"# c\n*base abc\n", BFTSYNTAX, "bad.fd:2"},
        {"1BAD 1 long\n", BFTSYNTAX, "bad.fd:1"},
        {"A_FLD 33000005 long\n", BFTSYNTAX, "reserved"},
        {"A_FLD 1 long\nA_FLD 2 long\n", BFTSYNTAX, "defined again"},
        {"A_FLD 1 long\nB_FLD 1 long\n", BFTSYNTAX, "has the id of field A_FLD"},
        {"OV_NREQLOGFILE 5 string\n", BFTSYNTAX, "defined again"},
    };
    for (const Case &c : cases)
    {
        std::string dir = temp_file("bad.fd", c.text);
        use_tables(dir, "bad.fd", "none.v");
        // A_FLD itself is well defined in several cases, yet it is not found: one bad line makes
        // the whole load fail.
        EXPECT_EQ(Bfldid(const_cast<char *>("A_FLD")), BBADFLDID) << c.text;
        EXPECT_EQ(Berror, c.err) << c.text;
        EXPECT_NE(std::string(Bstrerror(Berror)).find(c.detail), std::string::npos)
            << c.text << " -> " << Bstrerror(Berror);
    }
    use_tables(ORV_TEST_DATA_DIR, "nosuch.fd");
    // With a listed file missing, even a lookup by id reports BFTOPEN instead of an unknown field.
    EXPECT_EQ(Bfname(1), nullptr);
    EXPECT_EQ(Berror, BFTOPEN);
    EXPECT_NE(std::string(Bstrerror(BFTOPEN)).find("nosuch.fd"), std::string::npos);
}

TEST(UbfFieldTable, SameFieldInTwoTablesAndBaseAndComments)
{
    // The base is added to each number that follows, so A_FLD 1 becomes 101. The line starting
    // with $ and the text after the type are ignored.
    std::string dir = temp_file("a.fd", "$ dollar line\n*base 100\nA_FLD 1 long - a comment\n");
    // Written to the same directory as a.fd, so the returned path is not needed. A_FLD has the
    // same name, number and type here, which is accepted; a different number would be an error.
    temp_file("b.fd", "*base 100\n\n# same definition again is fine\nA_FLD 1 long\nB_FLD 2 view\n");
    use_tables(dir, "a.fd, b.fd");
    // This first lookup reads both files, which also shows that a blank after the comma in the
    // list is allowed.
    EXPECT_EQ(Bfldid(const_cast<char *>("A_FLD")), Bmkfldid(BFLD_LONG, 101));
    EXPECT_EQ(Bfldid(const_cast<char *>("B_FLD")), Bmkfldid(BFLD_VIEW, 102));
    use_tables();
}

TEST(UbfErrors, EveryCodeHasAText)
{
    std::vector<std::string> seen;
    // Both ends are included, so a code added within this range without a text fails here.
    for (int e = BMINVAL; e <= BMAXVAL; e++)
    {
        std::string t = Bstrerror(e);
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(t.find("Unknown"), std::string::npos) << e;
    }
    EXPECT_NE(std::string(Bstrerror(99)).find("99"), std::string::npos);
}
