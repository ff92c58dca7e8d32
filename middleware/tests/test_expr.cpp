// test_expr.cpp - boolean expressions: compiling, evaluating as truth value
// and as number, printing back, and refusing bad input without crashing.
#include <gtest/gtest.h>

#include <ubf.h>
#include <orv/ubf/ubf_int.hpp>

#include "test_support.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns the memory of one UBF buffer. The member mem is built and zero-filled before the
// constructor body runs, so p() already points at size bytes when init_new sets up the buffer
// there. A failed set-up is noted with EXPECT, since ASSERT cannot return out of a constructor.
struct Buf
{
    std::vector<char> mem;
    explicit Buf(long size = 16384) : mem(size, 0) { EXPECT_EQ(0, orv::ubf::init_new(p(), size)); }
    UBFH *p() { return mem.data(); }
};

// EXPECT is used because the function returns a value, and ASSERT works only in functions that
// return void. An unknown name is therefore reported and BBADFLDID still goes back to the caller.
BFLDID fld(const char *name)
{
    BFLDID id = Bfldid(const_cast<char *>(name));
    EXPECT_NE(BBADFLDID, id) << name;
    return id;
}

// A len of 0 serves the types whose size follows from the type or from the string's end; carray
// data needs its real length. A failed ASSERT leaves just this function, so SetUp would go on with
// its next field.
void add(UBFH *b, const char *name, const void *v, BFLDLEN len = 0)
{
    ASSERT_EQ(0, Badd(b, fld(name), static_cast<char *>(const_cast<void *>(v)), len)) << name << " " << Berror;
}

class Expr : public ::testing::Test
{
protected:
    // The field tables must be in place before SetUp looks up field names; gtest runs this once,
    // ahead of the first test.
    static void SetUpTestSuite() { orvtest::use_test_tables(); }

    void SetUp() override
    {
        UBFH *b = buf.p();
        short s = 2;
        long l = 100;
        char c = 'A';
        float f = 2.5f;
        double d = 1.5;
        // The order of the adds fixes the occurrence numbers the expressions use: 2 becomes
        // occurrence 0 and 7 occurrence 1.
        add(b, "T_SHORT_FLD", &s);
        s = 7;
        add(b, "T_SHORT_FLD", &s);  // occurrence 1
        add(b, "T_LONG_FLD", &l);
        add(b, "T_CHAR_FLD", &c);
        add(b, "T_FLOAT_FLD", &f);
        add(b, "T_DOUBLE_FLD", &d);
        add(b, "T_STRING_FLD", "99");
        add(b, "T_STRING_FLD", "abc");  // occurrence 1
        add(b, "T_STRING_FLD", "");     // occurrence 2
        // The length 3 is passed because the value holds a zero byte; measured as a C string it
        // would end after "a", and the comparison with 'a\x00b' would fail.
        add(b, "T_CARRAY_FLD", "a\0b", 3);
        // The nested buffer stays empty. A field alone counts by presence, so T_UBF_FLD must still
        // be true.
        Buf inner(1024);
        add(b, "T_UBF_FLD", inner.p());
    }

    // compiles or fails the test
    char *co(const std::string &e)
    {
        char *t = Bboolco(const_cast<char *>(e.c_str()));
        EXPECT_NE(nullptr, t) << e << " Berror=" << Berror;
        return t;
    }

    // gtest makes a new fixture object for each test, so the occurrences added in SetUp do not
    // pile up from one test to the next.
    Buf buf;
};

struct Case
{
    const char *expr;
    int truth;     // Bboolev
    // NAN stands for "the result must be NaN", as for an empty string read as a number.
    double value;  // Bfloatev
};

// The buffer of SetUp: T_SHORT_FLD 2 and 7, T_LONG_FLD 100, T_CHAR_FLD 'A',
// T_FLOAT_FLD 2.5, T_DOUBLE_FLD 1.5, T_STRING_FLD "99" "abc" "",
// T_CARRAY_FLD "a\0b", T_UBF_FLD (empty).
const Case kCases[] = {
    // a field alone: presence as truth, its value as number
    {"T_SHORT_FLD", 1, 2},
    {"T_SHORT_FLD[1]", 1, 7},
    {"T_SHORT_FLD[2]", 0, 0},
    {"T_LONG_2_FLD", 0, 0},
    {"T_UBF_FLD", 1, 1},
    {"T_VIEW_FLD", 0, 0},
    {"!T_LONG_2_FLD", 1, 1},
    {"T_STRING_FLD[2]", 1, NAN},  // present, but "" is no number
    // arithmetic, integer and floating
    {"T_SHORT_FLD + T_LONG_FLD * 3", 1, 302},
    {"(T_SHORT_FLD + T_LONG_FLD) * 3", 1, 306},
    {"T_LONG_FLD / 8", 1, 12},
    {"T_LONG_FLD % 8", 1, 4},
    {"T_LONG_FLD / 8.0", 1, 12.5},
    {"T_DOUBLE_FLD % 1", 1, 0.5},
    {"T_FLOAT_FLD * T_DOUBLE_FLD", 1, 3.75},
    {"T_SHORT_FLD - T_SHORT_FLD[1]", 1, -5},
    {"-T_SHORT_FLD", 1, -2},
    {"--T_SHORT_FLD", 1, 2},
    {"2 - 3 - 4", 1, -5},
    {"7 / 2 * 2", 1, 6},
    {"1 - 2", 1, -1},  // a result of -1 is a value, not a failure
    {"0 - 1.0", 1, -1},
    // strings in arithmetic become numbers
    {"T_STRING_FLD - T_SHORT_FLD", 1, 97},
    {"T_STRING_FLD + '0.5'", 1, 99.5},
    {"'12' * '3'", 1, 36},
    {"T_CHAR_FLD + 0", 1, 65},
    // absent fields make arithmetic absent and comparisons false
    {"T_LONG_2_FLD + 1", 0, 0},
    {"T_LONG_2_FLD + 1 == 1", 0, 0},
    {"T_LONG_2_FLD != 1", 0, 0},
    // bitwise
    {"T_LONG_FLD & 12", 1, 4},
    {"T_LONG_FLD | 1", 1, 101},
    {"T_LONG_FLD ^ 100", 0, 0},
    {"~0", 1, -1},
    {"~T_SHORT_FLD & 255", 1, 253},
    {"1 | 2 ^ 3 & 1", 1, 3},  // & before ^ before |
    // comparisons: text with text, numbers otherwise
    {"T_STRING_FLD == '99'", 1, 1},
    {"T_STRING_FLD == '099'", 0, 0},
    {"T_STRING_FLD == 99", 1, 1},
    {"T_STRING_FLD == 99.0", 1, 1},
    {"T_STRING_FLD < '100'", 0, 0},  // text: '9' > '1'
    {"T_STRING_FLD < 100", 1, 1},    // numbers
    {"T_STRING_FLD[1] == 'abc'", 1, 1},
    {"T_STRING_FLD[1] > 'abb'", 1, 1},
    {"T_STRING_FLD[1] == 0", 0, 0},  // "abc" is no number
    {"T_STRING_FLD[1] != 0", 1, 1},
    {"T_STRING_FLD[2] == ''", 1, 1},
    {"T_CHAR_FLD == 'A'", 1, 1},
    {"T_CHAR_FLD == 65", 1, 1},
    {"T_CHAR_FLD < 'B'", 1, 1},
    {"T_CARRAY_FLD == 'a\\x00b'", 1, 1},
    {"T_CARRAY_FLD == 'a'", 0, 0},
    {"T_FLOAT_FLD == 2.5", 1, 1},
    {"T_FLOAT_FLD >= T_DOUBLE_FLD", 1, 1},
    {"T_DOUBLE_FLD <= 1.5", 1, 1},
    {"T_DOUBLE_FLD > 1.5", 0, 0},
    {"T_SHORT_FLD == 2.0", 1, 1},
    {"T_LONG_FLD != 100", 0, 0},
    {"1 < 2 == 1", 1, 1},  // relational binds tighter than equality
    // any occurrence
    {"T_SHORT_FLD[?] == 7", 1, 1},
    {"T_SHORT_FLD[?] == 3", 0, 0},
    {"T_STRING_FLD[?] == 'abc'", 1, 1},
    {"T_SHORT_FLD[?] + 1 == 8", 1, 1},
    {"T_SHORT_FLD[?] == T_SHORT_FLD[?] + 5", 1, 1},
    {"T_LONG_2_FLD[?] == 0", 0, 0},
    {"T_SHORT_FLD[?]", 1, 2},
    {"!T_LONG_2_FLD[?]", 1, 1},
    // regular expressions match the whole value
    {"T_STRING_FLD %% '9+'", 1, 1},
    {"T_STRING_FLD %% '9'", 0, 0},
    {"T_STRING_FLD !% '9'", 1, 1},
    {"T_STRING_FLD[1] %% 'a.c|x'", 1, 1},
    {"T_STRING_FLD[1] %% 'a|bc'", 0, 0},    // the whole value, not a part
    {"T_STRING_FLD[1] %% 'ab|abc'", 1, 1},  // the longest match counts
    {"T_STRING_FLD[1] %% '(a|ab)(c|bcd)'", 1, 1},
    {"T_STRING_FLD[1] %% 'b'", 0, 0},
    {"T_STRING_FLD[?] %% '[a-z]+'", 1, 1},
    {"T_LONG_FLD %% '1[0-9]+'", 1, 1},
    {"T_DOUBLE_FLD %% '1\\.5'", 1, 1},
    {"T_LONG_2_FLD %% '.*'", 0, 0},
    {"T_LONG_2_FLD !% '.*'", 0, 0},
    {"T_STRING_FLD %% '9+' == 1", 1, 1},
    // logic, short-circuit and precedence
    {"T_SHORT_FLD && T_LONG_2_FLD", 0, 0},
    {"T_SHORT_FLD || T_LONG_2_FLD", 1, 1},
    {"T_LONG_2_FLD || T_LONG_FLD == 100 && T_SHORT_FLD == 2", 1, 1},
    {"(T_LONG_2_FLD || T_LONG_FLD == 100) && T_SHORT_FLD == 3", 0, 0},
    {"0 && 1 / 0", 0, 0},  // the right side is not evaluated
    {"1 || 1 / 0", 1, 1},
    {"!(T_SHORT_FLD == 2)", 0, 0},
    {"!0", 1, 1},
    {"!'x'", 0, 0},
    {"''", 0, NAN},
    {"1e3 == 1000", 1, 1},
    {".5 + 0.25", 1, 0.75},
    {"9223372036854775807 + 1 < 0", 1, 1},  // integers wrap, they do not trap
    {"'it\\'s' == 'it' + 0", 0, 0},
};

TEST_F(Expr, EveryOperatorAsTruthValueAndNumber)
{
    for (const Case &c : kCases)
    {
        char *t = co(c.expr);
        // co has already reported the failure; going on lets the remaining rows run.
        if (!t)
            continue;
        EXPECT_EQ(c.truth, Bboolev(buf.p(), t)) << c.expr << " Berror=" << Berror;
        // The same tree is evaluated a second time, so Bboolev must leave it usable. The return
        // value alone cannot show an error, because "1 - 2" properly gives -1; Berror has to be 0
        // as well.
        double v = Bfloatev(buf.p(), t);
        EXPECT_EQ(0, Berror) << c.expr;
        // NaN is not equal to itself, so it needs its own check.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.expr << " gave " << v;
        else
            EXPECT_DOUBLE_EQ(c.value, v) << c.expr;
        Btreefree(t);
    }
}

TEST_F(Expr, PrintedFormCompilesToTheSameTree)
{
    // The printed form puts parentheses round each operation, which makes precedence and grouping
    // visible: "2 - 3 - 4" must group to the left. Doubles with whole values keep ".0", or they
    // would come back as integers. 9223372036854775808 is one above the largest 64-bit integer, so
    // it is held as a double.
    const std::pair<const char *, const char *> shapes[] = {
        {"T_SHORT_FLD + T_LONG_FLD * 3", "(T_SHORT_FLD + (T_LONG_FLD * 3))\n"},
        {"2 - 3 - 4", "((2 - 3) - 4)\n"},
        {"-T_SHORT_FLD[1] == ~3", "((-T_SHORT_FLD[1]) == (~3))\n"},
        {"!T_LONG_FLD[?] || 'a\\'b\\\\c\\x01' %% 'x\\.y'", "((!T_LONG_FLD[?]) || ('a\\'b\\\\c\\x01' %% 'x\\\\.y'))\n"},
        {"1.0 + 2.5e-3 + 1e20 + 9223372036854775808", "(((1.0 + 0.0025) + 1e+20) + 9223372036854775808.0)\n"},
    };
    for (auto &[in, want] : shapes)
    {
        char *t = co(in);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(want, orvtest::printed_expr(t)) << in;
        Btreefree(t);
    }
    // every evaluation case: print, compile again, same text and same results
    for (const Case &c : kCases)
    {
        char *t = co(c.expr);
        std::string p1 = orvtest::printed_expr(t);
        // The printed text ends in a newline, as the shapes above show, so the compiler must also
        // accept trailing white space.
        char *t2 = co(p1);
        ASSERT_NE(nullptr, t2) << p1;
        // Because the parentheses show the structure, equal text from both trees means that the
        // second compile grouped the operators in the same way.
        EXPECT_EQ(p1, orvtest::printed_expr(t2)) << c.expr;
        EXPECT_EQ(Bboolev(buf.p(), t), Bboolev(buf.p(), t2)) << p1;
        double v1 = Bfloatev(buf.p(), t), v2 = Bfloatev(buf.p(), t2);
        EXPECT_TRUE(v1 == v2 || (std::isnan(v1) && std::isnan(v2))) << p1;
        Btreefree(t);
        Btreefree(t2);
    }
}

TEST_F(Expr, BadExpressionsAreRefusedWithTheirCodes)
{
    // The code tells the kind of fault: BSYNTAX for text that does not parse, BBADNAME for an
    // unknown field, BEINVAL for a pattern that is malformed or too large, BEBADOP for a field
    // type the operator cannot take. 'a)|(b' would turn valid if it were merely wrapped in
    // parentheses, as (a)|(b). The nested {255} counts multiply to 255 * 255 * 255, over 16
    // million copies of one letter.
    const std::pair<const char *, int> bad[] = {
        {"", BSYNTAX},
        {"   ", BSYNTAX},
        {"T_SHORT_FLD ==", BSYNTAX},
        {"== 1", BSYNTAX},
        {"(1 + 2", BSYNTAX},
        {"1 + 2)", BSYNTAX},
        {"()", BSYNTAX},
        {"1 2", BSYNTAX},
        {"T_SHORT_FLD = 1", BSYNTAX},
        {"'abc", BSYNTAX},
        {"'abc\\", BSYNTAX},
        {"'\\x4'", BSYNTAX},
        {"T_SHORT_FLD[", BSYNTAX},
        {"T_SHORT_FLD[1", BSYNTAX},
        {"T_SHORT_FLD[x]", BSYNTAX},
        {"T_SHORT_FLD[-1]", BSYNTAX},
        {"12abc", BSYNTAX},
        {"1.2.3", BSYNTAX},
        {"1e", BSYNTAX},
        {"1e999", BSYNTAX},
        {"+1", BSYNTAX},
        {"1 $ 2", BSYNTAX},
        {"\x01", BSYNTAX},
        {"T_STRING_FLD %% T_STRING_FLD", BSYNTAX},
        {"NO_SUCH_FLD == 1", BBADNAME},
        {"T_STRING_FLD %% '('", BEINVAL},
        {"T_STRING_FLD %% 'a)|(b'", BEINVAL},
        {"T_STRING_FLD %% '[z-a]'", BEINVAL},
        {"T_STRING_FLD %% '((a{255}){255}){255}'", BEINVAL},  // would take seconds to compile
        {"T_STRING_FLD %% '(a|(b{100}){2000})'", BEINVAL},
        {"T_STRING_FLD %% 'a++++++++++++++++++++++++++++++++++++++++'", BEINVAL},
        {"T_UBF_FLD == 1", BEBADOP},
        {"T_VIEW_FLD + 1", BEBADOP},
        {"-T_PTR_FLD", BEBADOP},
    };
    for (auto &[e, code] : bad)
    {
        // Cleared so that a code left by the row before cannot satisfy the check.
        Berror = 0;
        EXPECT_EQ(nullptr, Bboolco(const_cast<char *>(e))) << e;
        EXPECT_EQ(code, Berror) << e;
    }
    // A null pointer is a bad argument, unlike empty text, which is a syntax error.
    Berror = 0;
    EXPECT_EQ(nullptr, Bboolco(nullptr));
    EXPECT_EQ(BEINVAL, Berror);
}

TEST_F(Expr, EvaluationErrorsAreReportedNotCrashes)
{
    // These compile and fail only when evaluated. In the last one the divisor is 0 for occurrence
    // 0, which holds 2. The other divisor, 5, gives 2 / 5 = 0 and 7 / 5 = 1, so no match with 99
    // can end the search before the zero is met.
    for (const char *e : {"T_LONG_FLD / 0", "T_LONG_FLD % 0", "T_DOUBLE_FLD / 0", "1 % 0.0",
                          "T_SHORT_FLD[?] / (T_SHORT_FLD[?] - 2) == 99"})
    {
        char *t = co(e);
        EXPECT_EQ(-1, Bboolev(buf.p(), t)) << e;
        EXPECT_EQ(BEBADOP, Berror) << e;
        EXPECT_EQ(-1.0, Bfloatev(buf.p(), t)) << e;
        EXPECT_EQ(BEBADOP, Berror) << e;
        Btreefree(t);
    }
    // integer corner cases stay defined
    char *t = co("(-9223372036854775807 - 1) / -1 == -9223372036854775807 - 1");
    // The left operand is the smallest 64-bit integer. Its negation does not fit, and plain C++
    // division by -1 would be undefined, so the result has to wrap back to the same number.
    EXPECT_EQ(1, Bboolev(buf.p(), t));
    Btreefree(t);
    t = co("(-9223372036854775807 - 1) % -1");
    // The remainder is 0 in mathematics, yet the same overflow makes the plain C++ operation
    // undefined.
    EXPECT_EQ(0.0, Bfloatev(buf.p(), t));
    Btreefree(t);
    t = co("~1e300 + ~(0 - 1e300)");  // saturating conversions, no overflow
    // 1e300 becomes the largest integer and its complement the smallest; -1e300 goes the other way
    // round. Smallest plus largest is -1, a proper value, hence the check that Berror is 0.
    EXPECT_EQ(-1.0, Bfloatev(buf.p(), t));
    EXPECT_EQ(0, Berror);
    Btreefree(t);

    // not a tree, not a buffer
    char junk[64] = {};
    EXPECT_EQ(-1, Bboolev(buf.p(), junk));
    EXPECT_EQ(BEINVAL, Berror);
    EXPECT_EQ(-1.0, Bfloatev(buf.p(), nullptr));
    EXPECT_EQ(BEINVAL, Berror);
    t = co("1");
    EXPECT_EQ(-1, Bboolev(nullptr, t));
    EXPECT_EQ(BEINVAL, Berror);
    // Zeroed memory is not an initialised buffer; the test asks for some error here, not for a
    // particular code.
    EXPECT_EQ(-1, Bboolev(junk, t));
    EXPECT_NE(0, Berror);
    Btreefree(t);
    Btreefree(nullptr);
}

TEST_F(Expr, DeepAndLongExpressionsDoNotUseTheStack)
{
    // With this many levels, a parser, evaluator, printer or release routine that called itself
    // once per level could run out of stack and end the whole test process.
    const int n = 200000;
    std::string deep = std::string(n, '(') + "T_SHORT_FLD" + std::string(n, ')') + " == 2";
    std::string unary;
    for (int i = 0; i < n; i++)
        unary += "- ";
    unary += "1";
    std::string chain = "T_SHORT_FLD";
    for (int i = 0; i < n; i++)
        chain += " + 1";
    std::string ors = "T_LONG_FLD == 0";
    for (int i = 1; i < n; i++)
        ors += " || T_LONG_FLD == " + std::to_string(i);
    // Expected values: the comparison in deep holds, giving 1; an even number of minus signs
    // leaves 1; the chain is 2 + 200000 = 200002; one of the alternatives is T_LONG_FLD == 100, so
    // ors gives 1.
    const std::pair<std::string *, double> big[] = {{&deep, 1}, {&unary, 1}, {&chain, 2.0 + n}, {&ors, 1}};
    for (auto &[e, want] : big)
    {
        char *t = co(*e);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(want, Bfloatev(buf.p(), t));
        EXPECT_EQ(1, Bboolev(buf.p(), t));
        // Printing adds a pair of parentheses per operation, so even the flat chain comes back as
        // deeply nested input for the second compile.
        std::string p = orvtest::printed_expr(t);
        char *t2 = co(p);
        ASSERT_NE(nullptr, t2);
        EXPECT_EQ(want, Bfloatev(buf.p(), t2));
        Btreefree(t2);
        Btreefree(t);
    }
}

TEST_F(Expr, TooManyOccurrenceCombinationsFailInsteadOfRunningOn)
{
    Buf big(1 << 20);
    BFLDID s = fld("T_SHORT_FLD");
    for (short i = 0; i < 300; i++)
        ASSERT_EQ(0, Badd(big.p(), s, reinterpret_cast<char *>(&i), 0));
    // Three [?] over 300 occurrences make 27 million combinations. The left side reaches at most
    // 299 + 299 = 598, so no match can end the search early and the limit has to stop it.
    char *t = co("T_SHORT_FLD[?] + T_SHORT_FLD[?] == T_SHORT_FLD[?] + 100000");
    EXPECT_EQ(-1, Bboolev(big.p(), t));
    EXPECT_EQ(BEINVAL, Berror);
    Btreefree(t);
    // comparisons inside comparisons multiply their combinations
    std::string nested = "T_SHORT_FLD[?] < 1";
    for (int i = 0; i < 30; i++)
        nested = "(" + nested + ") == T_SHORT_FLD[?] + 100";  // never true
    // Two occurrences in buf are enough here: 31 uses of [?] make 2 to the power of 31
    // combinations. Each outer comparison sets 0 or 1 against 102 or 107, so it does not match.
    t = co(nested);
    EXPECT_EQ(-1, Bboolev(buf.p(), t));
    EXPECT_EQ(BEINVAL, Berror);
    Btreefree(t);
    // two of them still work: 90000 combinations at most
    t = co("T_SHORT_FLD[?] == T_SHORT_FLD[?] + 299");
    // Just one pair fits, 299 == 0 + 299, so the search may have to go through nearly all the
    // combinations and must still be allowed to finish.
    EXPECT_EQ(1, Bboolev(big.p(), t));
    Btreefree(t);
}

}  // namespace
