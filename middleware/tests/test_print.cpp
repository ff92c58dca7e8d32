// test_print.cpp - the text form of buffers: Bfprint output, reading it
// back with Bextread (every field type, nesting, views, every byte value,
// large texts through the BNOSPACE retry) and the refusal of bad text.
#include "test_ubf_util.hpp"

#include <atmi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>

using ubftest::Buf;
using ubftest::fld;

namespace {

// Prints typed buffers with Bfprint, reads the text back with Bextread and compares the two sides.
// The suite setup loads the field and view tables that later lookups by name need. Text travels
// through in-memory streams: one helper collects the printed form, another wraps a string for
// reading and doubles the target buffer for as long as Bextread reports BNOSPACE. Free functions
// after the class fill the source buffers by field name, so a test builds a buffer, prints it,
// reads it back and checks contents, text or error code.
class Print : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ubftest::use_tables(); }

    static std::string text_of(UBFH *b)
    {
        char *mem = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&mem, &n);
        // A non-fatal check, since the fatal kind cannot be used in a function that returns a
        // value.
        EXPECT_EQ(0, Bfprint(b, f)) << Berror;
        // open_memstream settles mem and n only on a flush or close, so the stream is closed
        // before the string is built. The memory is then the caller's to free.
        fclose(f);
        std::string s(mem, n);
        free(mem);
        return s;
    }

    // reads one buffer from f, growing `b` as a caller of tprealloc would
    static int read_growing(std::unique_ptr<Buf> &b, FILE *f, int *growths = nullptr)
    {
        for (;;)
        {
            // The stream is not rewound between tries, so Bextread itself has to keep the text it
            // has already taken from f.
            int rc = Bextread(b->p(), f);
            if (rc == 0 || Berror != BNOSPACE)
                return rc;
            auto bigger = std::make_unique<Buf>(b->size * 2);
            memcpy(bigger->p(), b->p(), b->size);
            // Has to follow the memcpy: the copied bytes describe the smaller block, and with the
            // old size still in place the next try would run out of space again.
            orv::ubf::set_alloc_size(bigger->p(), bigger->size);
            b.swap(bigger);  // the old memory goes; the pointed buffers stay with the copy
            if (growths)
                ++*growths;
        }
    }

    static int read_text(const std::string &text, std::unique_ptr<Buf> &b)
    {
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        int rc = read_growing(b, f);
        fclose(f);
        return rc;
    }
};

// A failed assert leaves only this helper, not the test that called it. Carray callers pass a
// length, as their data may hold zero bytes; the other types pass 0.
void add(UBFH *b, const char *name, const void *v, BFLDLEN len = 0)
{
    ASSERT_EQ(0, Badd(b, fld(name), static_cast<char *>(const_cast<void *>(v)), len)) << name << " " << Berror;
}

// Badd sees only an untyped pointer, so T must be the C type of the field. That is why callers
// spell it out: a bare 5 would be an int, too narrow for a long field.
template <typename T>
void add_num(UBFH *b, const char *name, T v)
{
    add(b, name, &v);
}

// a view record of `view` with the given fields set from text
std::vector<char> view_rec(const char *view, std::initializer_list<std::pair<const char *, const char *>> vals)
{
    std::vector<char> rec(Bvsizeof(const_cast<char *>(view)));
    // Sets every field to its NULL value first, so fields missing from vals stay NULL and are left
    // out of the printed text.
    EXPECT_EQ(0, Bvsinit(rec.data(), const_cast<char *>(view)));
    // Counts occurrences per name, starting at 0, so a name given twice fills the next array
    // element: tstring1 with "a" and "b" goes to occurrences 0 and 1.
    std::map<std::string, int> occ;
    for (auto &[cname, v] : vals)
        EXPECT_EQ(0, CBvchg(rec.data(), const_cast<char *>(view), const_cast<char *>(cname), occ[cname]++,
                            const_cast<char *>(v), 0, BFLD_STRING))
            << cname << " " << Bstrerror(Berror);
    return rec;
}

// A null view name adds an empty view, with no name and no data. A name that is given must fit
// into vname.
void add_view(UBFH *b, const char *name, const char *view, std::vector<char> &rec)
{
    BVIEWFLD vf{};
    if (view)
    {
        strcpy(vf.vname, view);
        vf.data = rec.data();
    }
    add(b, name, &vf);
}

// Fixes the exact format that the reader relies on: name, tab and value on each line, one more
// leading tab per nesting level, and an empty line as the end mark.
TEST_F(Print, TextFormIsOneLinePerOccurrence)
{
    Buf b(4096);
    add_num<short>(b.p(), "T_SHORT_FLD", -5);
    add_num<short>(b.p(), "T_SHORT_FLD", 6);
    add_num<long>(b.p(), "T_LONG_FLD", 1234567890123L);
    add(b.p(), "T_CHAR_FLD", "\t");
    // The nearest float is about 1000.98999, yet it prints as 1000.99, which is enough to read the
    // same float back.
    add_num<float>(b.p(), "T_FLOAT_FLD", 1000.99f);
    add_num<double>(b.p(), "T_DOUBLE_FLD", 0.1);
    // A tab inside a value would look like a separator, so it is written as a backslash and two
    // hex digits, and the backslash itself is doubled.
    add(b.p(), "T_STRING_FLD", "tab\there \\ back");
    // The literal is split because A is a hex digit and would otherwise become part of the \xff
    // escape. The length of 3 is needed since the first byte is zero.
    add(b.p(), "T_CARRAY_FLD",
        "\x00\xff"
        "A",
        3);
    Buf inner(512);
    add_num<long>(inner.p(), "T_LONG_2_FLD", 1000091);
    add(b.p(), "T_UBF_FLD", inner.p());
    auto rec = view_rec("UBTESTVIEW3", {{"tlong1", "7"}, {"tstring1", "a"}, {"tstring1", "b"}});
    add_view(b.p(), "T_VIEW_FLD", "UBTESTVIEW3", rec);
    std::vector<char> none;
    add_view(b.p(), "T_VIEW_FLD", nullptr, none);
    EXPECT_EQ("T_SHORT_FLD\t-5\n"
              "T_SHORT_FLD\t6\n"
              "T_LONG_FLD\t1234567890123\n"
              "T_CHAR_FLD\t\\09\n"
              "T_FLOAT_FLD\t1000.99\n"
              "T_DOUBLE_FLD\t0.1\n"
              "T_STRING_FLD\ttab\\09here \\\\ back\n"
              "T_CARRAY_FLD\t\\00\\ffA\n"
              "T_UBF_FLD\t\n"
              "\tT_LONG_2_FLD\t1000091\n"
              "T_VIEW_FLD\tUBTESTVIEW3\n"
              "\ttlong1\t7\n"
              "\ttstring1\ta\n"
              "\ttstring1\tb\n"
              "T_VIEW_FLD\t\n"
              "\n",
              text_of(b.p()));
}

// Source and result are compared twice, as buffers and as text, after a read that starts far too
// small and has to grow.
TEST_F(Print, EveryTypeAndByteValueReadsBackEqual)
{
    Buf b(1 << 16);
    for (short v : {std::numeric_limits<short>::min(), short(0), std::numeric_limits<short>::max()})
        add_num(b.p(), "T_SHORT_FLD", v);
    for (long v : {std::numeric_limits<long>::min(), -1L, std::numeric_limits<long>::max()})
        add_num(b.p(), "T_LONG_FLD", v);
    for (int c = 0; c < 256; c++)
    {
        char ch = static_cast<char>(c);
        add(b.p(), "T_CHAR_FLD", &ch);
    }
    for (float v : {1000.99f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
        add_num(b.p(), "T_FLOAT_FLD", v);
    for (double v : {1000111.99, 1e-300, std::numeric_limits<double>::denorm_min(), -1e308, 1.0 / 3})
        add_num(b.p(), "T_DOUBLE_FLD", v);
    std::string all;
    // Starts at 1 because a zero byte would end the string field. The zero is put in front later
    // for the carray, which takes its length separately and so covers all 256 values.
    for (int c = 1; c < 256; c++)
        all.push_back(static_cast<char>(c));
    add(b.p(), "T_STRING_FLD", all.c_str());
    add(b.p(), "T_STRING_FLD", "");
    add(b.p(), "T_STRING_FLD", " leading and trailing blanks ");
    all.insert(all.begin(), '\0');
    add(b.p(), "T_CARRAY_FLD", all.data(), static_cast<BFLDLEN>(all.size()));
    add(b.p(), "T_CARRAY_FLD", "", 0);
    add(b.p(), "T_CARRAY_FLD", "\n\r\\", 3);
    // two levels of embedded buffers, an empty one, and views inside them
    Buf inner2(1024), inner(4096), empty(64);
    add_num<long>(inner2.p(), "T_LONG_2_FLD", 1000091);
    add(inner.p(), "T_UBF_FLD", inner2.p());
    add_num<short>(inner.p(), "T_SHORT_FLD", 99);
    auto rec3 = view_rec("UBTESTVIEW3", {{"tstring1", "x"}, {"tstring1", "y\\z"}});
    add_view(inner.p(), "T_VIEW_FLD", "UBTESTVIEW3", rec3);
    add(b.p(), "T_UBF_FLD", inner.p());
    add(b.p(), "T_UBF_FLD", empty.p());
    add_num<short>(b.p(), "T_SHORT_2_FLD", 1);  // after the nested ones
    // views: every type, NULL values that are not zero, arrays with NULLs
    // before a set occurrence
    auto rec1 = view_rec("UBTESTVIEW1", {{"tshort1", "2000"},
                                         {"tshort2", "-1"},
                                         {"tshort2", "5"},
                                         {"tlong2", "-5"},
                                         {"tlong2", "-5"},
                                         {"tlong2", "9"},
                                         {"tchar2", "\n"},
                                         {"tchar2", "\\"},
                                         {"tfloat1", "2.5"},
                                         {"tfloat2", "0"},
                                         {"tfloat2", "-0"},  // equal to NULL 0, other bytes
                                         {"tdouble1", "55.5"},
                                         {"tdouble1", "1e100"},
                                         {"tstring1", "NULL VAL"},
                                         {"tstring1", "tab\tx"},
                                         {"tstring2", "abcde"}});
    // view_rec passes values as C strings, which would end at the first zero here, so this field
    // is set directly with its type and length. -128 and -1 are the bytes 0x80 and 0xff.
    const char bytes[10] = {0, 1, 2, '\\', '\t', '\n', 127, -128, -1, 0};
    ASSERT_EQ(0, CBvchg(rec1.data(), const_cast<char *>("UBTESTVIEW1"), const_cast<char *>("tcarray1"), 0,
                        const_cast<char *>(bytes), 10, BFLD_CARRAY));
    add_view(b.p(), "T_VIEW_FLD", "UBTESTVIEW1", rec1);
    auto rec2 = view_rec("UBTESTVIEW2", {});
    add_view(b.p(), "T_VIEW_FLD", "UBTESTVIEW2", rec2);  // all NULL: no record lines
    std::vector<char> none;
    add_view(b.p(), "T_VIEW_2_FLD", nullptr, none);
    // a field that the tables do not name prints as its id
    add_num<long>(b.p(), "T_LONG_FLD", 5);
    long v = 77;
    // No table names this id, so the line starts with a number and Bextread has to accept a number
    // in place of a name.
    ASSERT_EQ(0, Badd(b.p(), Bmkfldid(BFLD_LONG, 5000), reinterpret_cast<char *>(&v), 0));

    std::string text = text_of(b.p());
    auto back = std::make_unique<Buf>(1024);
    ASSERT_EQ(0, read_text(text, back)) << Bstrerror(Berror);
    EXPECT_EQ(0, Bcmp(b.p(), back->p())) << text;
    // Printing again also catches values that a comparison might count as equal although they are
    // written differently, such as 0 and -0.
    EXPECT_EQ(text, text_of(back->p()));
}

TEST_F(Print, LargeTextReadsBackWholeThroughRetries)
{
    Buf b(1 << 21);
    std::string big(50000, 'x');
    for (int i = 0; i < 20; i++)
    {
        // Round i adds one more control byte near the front, among them tab and newline, which
        // must be escaped. big[0] is the zero byte from the first round, so the string is taken
        // from big + 1 and is 49,999 bytes long.
        big[i] = static_cast<char>(i);
        add(b.p(), "T_STRING_FLD", big.c_str() + 1);
        add_num<long>(b.p(), "T_LONG_FLD", i);
    }
    std::string text = text_of(b.p());
    // Twenty strings make 999,980 bytes; field names, separators and escapes carry the text past a
    // million.
    ASSERT_GT(text.size(), 1000000u);
    FILE *f = fmemopen(text.data(), text.size(), "r");
    auto back = std::make_unique<Buf>(1024);
    int growths = 0;
    ASSERT_EQ(0, read_growing(back, f, &growths)) << Bstrerror(Berror);
    fclose(f);
    // The data is larger than 512 KiB but fits into 1 MiB. Text stored twice over the retries
    // would need another doubling.
    EXPECT_EQ(10, growths);  // 1024 doubled up to 1 MiB
}

TEST_F(Print, SeveralBuffersFollowEachOtherInOneStream)
{
    Buf a(1024), c(1024), e(1024);
    add_num<short>(a.p(), "T_SHORT_FLD", 1);
    add(c.p(), "T_STRING_FLD", "second");
    // The empty buffer in the middle consists of the end mark alone. The reader must return it as
    // a buffer of its own and not run on into the next one.
    std::string text = text_of(a.p()) + text_of(e.p()) + text_of(c.p());
    FILE *f = fmemopen(text.data(), text.size(), "r");
    for (Buf *want : {&a, &e, &c})
    {
        // Starts small, so a retry can fall in the middle of a stream that still holds further
        // buffers.
        auto got = std::make_unique<Buf>(64);
        ASSERT_EQ(0, read_growing(got, f)) << Bstrerror(Berror);
        EXPECT_EQ(0, Bcmp(want->p(), got->p()));
    }
    fclose(f);
}

TEST_F(Print, AbandonedRetryDoesNotLeakIntoAnotherStream)
{
    std::string first = "T_STRING_FLD\t" + std::string(3000, 'a') + "\n";
    // There is no empty line at the end here: the end of the stream closes a buffer as well.
    std::string second = "T_SHORT_FLD\t3\n";
    Buf small(256);
    FILE *f1 = fmemopen(first.data(), first.size(), "r");
    // 3000 characters cannot fit into 256 bytes. The caller gives up here, while text kept for a
    // retry may still be waiting.
    EXPECT_EQ(-1, Bextread(small.p(), f1));
    EXPECT_EQ(BNOSPACE, Berror);
    fclose(f1);
    // The C library may place f2 at the address f1 had, so the address alone does not tell that
    // this is a new stream.
    FILE *f2 = fmemopen(second.data(), second.size(), "r");
    ASSERT_EQ(0, Bextread(small.p(), f2));
    fclose(f2);
    short s = 0;
    ASSERT_EQ(0, Bget(small.p(), fld("T_SHORT_FLD"), 0, reinterpret_cast<char *>(&s), nullptr));
    EXPECT_EQ(3, s);
    // Nothing of the abandoned text may turn up beside the new field.
    EXPECT_EQ(0, Bpres(small.p(), fld("T_STRING_FLD"), 0));
}

TEST_F(Print, BadTextIsRefusedWithLineNumber)
{
    const std::string deep = [] {
        std::string t;
        for (int i = 0; i < 70; i++)
            t += std::string(i, '\t') + "T_UBF_FLD\t\n";
        return t;
    }();
    // Each row gives the expected code and the line of the fault, counted from 1. 70000 is beyond
    // a short. \q is no known escape, \0 lacks its second digit, and \00 would put a zero byte
    // inside a string. The second tlong1 fails because the view has no further occurrence for it.
    // Plain numbers may stand for field ids, but 0 and -5 are not valid ones.
    const struct
    {
        std::string text;
        int code;
        int line;
    } bad[] = {
        {"T_SHORT_FLD\t1\nNO_SUCH_FLD\t1\n", BBADNAME, 2},
        {"T_SHORT_FLD 1\n", BSYNTAX, 1},
        {"\tT_SHORT_FLD\t1\n", BSYNTAX, 1},
        {"T_UBF_FLD\t\n\t\tT_SHORT_FLD\t1\n", BSYNTAX, 2},
        {"T_SHORT_FLD\t\n", BSYNTAX, 1},
        {"T_SHORT_FLD\t70000\n", BSYNTAX, 1},
        {"T_SHORT_FLD\t1x\n", BSYNTAX, 1},
        {"T_LONG_FLD\t 1\n", BSYNTAX, 1},
        {"T_FLOAT_FLD\tabc\n", BSYNTAX, 1},
        {"T_STRING_FLD\ta\\q\n", BSYNTAX, 1},
        {"T_STRING_FLD\ta\\0\n", BSYNTAX, 1},
        {"T_STRING_FLD\ta\\00b\n", BSYNTAX, 1},
        {"T_CHAR_FLD\tab\n", BSYNTAX, 1},
        {"T_CHAR_FLD\t\n", BSYNTAX, 1},
        {"T_UBF_FLD\tvalue\n", BSYNTAX, 1},
        {"T_VIEW_FLD\tNO_SUCH_VIEW\n", BBADVIEW, 1},
        {"T_VIEW_FLD\tUBTESTVIEW3\n\tnofield\t1\n", BNOCNAME, 2},
        {"T_VIEW_FLD\tUBTESTVIEW3\n\ttlong1\t1\n\ttlong1\t2\n", BEINVAL, 3},
        {"T_VIEW_FLD\tUBTESTVIEW3\n\ttlong1\tx\n", BSYNTAX, 2},
        {"T_PTR_FLD\t<pointer without text form>\n", BEINVAL, 1},
        {"T_PTR_FLD\tabc\n", BEINVAL, 1},
        {"0\t1\n", BBADNAME, 1},
        {"-5\t1\n", BBADNAME, 1},
        {std::string("T_SHORT_FLD\t1\n\xff\t1\n"), BBADNAME, 2},
        {deep, BEINVAL, 65},
    };
    for (auto &c : bad)
    {
        auto b = std::make_unique<Buf>(1024);
        // Gives the buffer some content in a field that no row uses, so that a change made by a
        // refused read can be seen.
        add_num<short>(b->p(), "T_SHORT_2_FLD", 42);
        std::string before = text_of(b->p());
        EXPECT_EQ(-1, read_text(c.text, b)) << c.text;
        EXPECT_EQ(c.code, Berror) << c.text;
        EXPECT_NE(nullptr, strstr(Bstrerror(Berror), ("line " + std::to_string(c.line) + ":").c_str()))
            << c.text << " -> " << Bstrerror(Berror);
        EXPECT_EQ(before, text_of(b->p())) << "the buffer changed on a refusal";
    }
}

TEST_F(Print, DamagedBuffersAndMissingStreamsAreRefused)
{
    Buf b(1024);
    add_num<short>(b.p(), "T_SHORT_FLD", 1);
    FILE *f = fopen("/dev/null", "w");
    EXPECT_EQ(-1, Bfprint(b.p(), nullptr));
    EXPECT_EQ(BEINVAL, Berror);
    EXPECT_EQ(-1, Bfprint(nullptr, f));
    EXPECT_EQ(BEINVAL, Berror);
    char junk[64] = "not a buffer at all";
    EXPECT_EQ(-1, Bfprint(junk, f));
    EXPECT_EQ(BNOTFLD, Berror);
    // The refusal has to come before any reading, or the test would sit waiting on standard input.
    EXPECT_EQ(-1, Bextread(junk, stdin));
    EXPECT_EQ(BNOTFLD, Berror);
    EXPECT_EQ(-1, Bextread(b.p(), nullptr));
    EXPECT_EQ(BEINVAL, Berror);
    // a record length that runs past the used size
    reinterpret_cast<uint32_t *>(b.p())[5] = 5000;
    // The changed word sits at byte 20 and claims 5000 in a buffer of 1024 bytes. Bfprint has to
    // notice this before it follows the length out of the buffer.
    EXPECT_EQ(-1, Bfprint(b.p(), f));
    EXPECT_EQ(BALIGNERR, Berror);
    fclose(f);
    // a stream that cannot be written
    Buf ok(1024);
    add_num<short>(ok.p(), "T_SHORT_FLD", 1);
    // Opened for reading only, so output to it fails and Bfprint must report that and not claim
    // success.
    FILE *ro = fopen("/dev/null", "r");
    EXPECT_EQ(-1, Bfprint(ok.p(), ro));
    EXPECT_EQ(BEUNIX, Berror);
    fclose(ro);
}

// The typed-buffer layer registers the export form of a pointed buffer as
// its text, so a pointer field prints on one line and reads back as a copy.
TEST_F(Print, PointerFieldsPrintAsTheirExportForm)
{
    Buf b(1024);
    char *p = tpalloc(const_cast<char *>("STRING"), nullptr, 64);
    ASSERT_NE(nullptr, p);
    strcpy(p, "pointed\tbuffer");
    // The value of a pointer field is the pointer itself, so Badd gets the address of p and not
    // the text.
    ASSERT_EQ(0, Badd(b.p(), fld("T_PTR_FLD"), reinterpret_cast<char *>(&p), 0));
    std::string text = text_of(b.p());
    EXPECT_EQ(0u, text.find("T_PTR_FLD\t{")) << text;
    EXPECT_NE(std::string::npos, text.find("STRING")) << text;
    // The range leaves out the last two characters, the newline of the field's line and the empty
    // end line. Any newline found before them would split the field.
    EXPECT_EQ(0, std::count(text.begin(), text.end() - 2, '\n')) << text;  // one line, then the end mark

    auto back = std::make_unique<Buf>(1024);
    ASSERT_EQ(0, read_text(text, back)) << Bstrerror(Berror);
    char **got = reinterpret_cast<char **>(Bfind(back->p(), fld("T_PTR_FLD"), 0, nullptr));
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("pointed\tbuffer", *got);
    // Reading back must allocate a new buffer, since the old address would mean nothing to another
    // process.
    EXPECT_NE(p, *got);
    EXPECT_EQ(-1, read_text("T_PTR_FLD\t{not an export}\n", back));
    EXPECT_EQ(BEINVAL, Berror);
    // Each side releases its own pointed buffer. This works only because *got and p are different
    // blocks; a shared one would be released twice.
    orv::ubf::release_owned(back->p());
    orv::ubf::release_owned(b.p());
}

}  // namespace
