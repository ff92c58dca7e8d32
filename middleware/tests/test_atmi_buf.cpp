// test_atmi_buf.cpp - typed buffers: allocation per type, resizing, freeing
// with what a buffer owns, refusal of pointers that are not buffers, call
// info, and the XATMI error state.

#include "test_atmi_buf_util.hpp"
#include <orv/atmi/tperror.hpp>

#include <climits>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using namespace atmibuf_test;

namespace {

// SetUp runs before each TEST_F, so none of those tests depends on another having prepared the
// tables. The AtmiError test is a plain TEST and does without them.
class AtmiBuf : public ::testing::Test
{
protected:
    void SetUp() override { use_test_tables(); }
};

// ask and size are separate because the library may round up: a UBF asked for with 10 bytes
// reports 1024, and a view asked for with 1 reports its record size.
struct TypeCase
{
    const char *type;
    const char *subtype;
    long ask;
    long size;  // what tptypes reports
};

TEST_F(AtmiBuf, AllocReportsTypeSubtypeAndSize)
{
    // The size of the view is taken from the library, so the table does not depend on how the
    // compiler lays out the record.
    long vsize = Bvsizeof(const_cast<char *>("UBTESTVIEW2"));
    ASSERT_GT(vsize, 0);
    // A CARRAY of size 0 must still give a usable, non-null buffer, and a subtype given for STRING
    // is ignored and reported as empty.
    const TypeCase cases[] = {
        {"STRING", nullptr, 100, 100},     {"JSON", nullptr, 10, 10},   {"CARRAY", nullptr, 0, 0},
        {"X_OCTET", nullptr, 33, 33},      {"UBF", nullptr, 10, 1024},  {"UBF", nullptr, 5000, 5000},
        {"VIEW", "UBTESTVIEW2", 1, vsize}, {"STRING", "ignored", 5, 5},
    };
    for (const TypeCase &c : cases)
    {
        char *p = alloc(c.type, c.subtype, c.ask);
        ASSERT_NE(p, nullptr);
        // The extra zeroed byte ends a name that fills its whole field, so the string comparisons
        // below stay within the array.
        char type[XATMI_TYPE_LEN + 1] = {}, sub[XATMI_SUBTYPE_LEN + 1] = {};
        EXPECT_EQ(tptypes(p, type, sub), c.size) << c.type;
        EXPECT_STREQ(type, c.type);
        EXPECT_STREQ(sub, strcmp(c.type, "VIEW") == 0 ? c.subtype : "");
        EXPECT_EQ(orv_is_typed_buffer(p), 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        if (strcmp(c.type, "UBF") == 0)
        {
            EXPECT_EQ(Bisubf(p), 1);
            EXPECT_EQ(Boccur(p, fld("T_STRING_FLD")), 0);
        }
        tpfree(p);
        // The freed address is passed as a mere value to be looked up; the test does not read
        // through it.
        EXPECT_EQ(orv_is_typed_buffer(p), 0);
    }
}

TEST_F(AtmiBuf, NullBufferHasNoMemory)
{
    // A null result is right here, so only tperrno can tell it from a failure; it is cleared first
    // for that reason.
    tperrno = 0;
    EXPECT_EQ(tpalloc(const_cast<char *>("NULL"), nullptr, 1024), nullptr);
    EXPECT_EQ(tperrno, 0);
    // Filled with other characters so that the checks below prove tptypes wrote to both arrays.
    char type[XATMI_TYPE_LEN] = {'x'}, sub[XATMI_SUBTYPE_LEN] = {'y'};
    EXPECT_EQ(tptypes(nullptr, type, sub), 0);
    EXPECT_EQ(std::string(type, 4), "NULL");
    EXPECT_EQ(sub[0], '\0');
    tpfree(nullptr);
}

TEST_F(AtmiBuf, AllocRefusals)
{
    // Unknown names give TPENOENT, while a missing name, a view without a subtype or an impossible
    // size gives TPEINVAL. The last row shows that type names are case-sensitive.
    struct
    {
        const char *type, *sub;
        long size;
        int err;
    } cases[] = {
        {"NOSUCH", nullptr, 10, TPENOENT}, {"VIEW", "NOSUCHVIEW", 10, TPENOENT}, {"VIEW", nullptr, 10, TPEINVAL},
        {"VIEW", "", 10, TPEINVAL},        {"STRING", nullptr, -1, TPEINVAL},    {"UBF", nullptr, 1L << 40, TPEINVAL},
        {nullptr, nullptr, 10, TPEINVAL},  {"string", nullptr, 10, TPENOENT},
    };
    for (auto &c : cases)
    {
        // Cleared for each row, so an error left by the previous one cannot pass for this one's.
        tperrno = 0;
        EXPECT_EQ(tpalloc(const_cast<char *>(c.type), const_cast<char *>(c.sub), c.size), nullptr)
            << (c.type ? c.type : "(null)");
        EXPECT_EQ(tperrno, c.err) << (c.type ? c.type : "(null)") << " " << (c.sub ? c.sub : "");
    }
}

TEST_F(AtmiBuf, CopiedBuffersHoldTheirBytesAndTextEndsAtItsFirstZero)
{
    // the text copy goes a piece at a time: zero bytes on either side of a
    // piece's edge, and texts that end exactly at one
    const size_t piece = 16u << 10;
    // Three pieces of 16384 bytes and 5 more make 49157, so the last piece is a short one.
    std::string big(3 * piece + 5, 'q');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 26);
    // In the rows with big.size(), the zero at 16383 is the last byte of the first piece and the
    // one at 32768 the first byte of the third. The row with piece + 1 bytes has its zero at
    // 16384, alone in the second piece.
    struct
    {
        const char *type;
        size_t n;
        long zero_at;  // -1: none
    } cases[] = {
        {"STRING", 0, -1},
        {"STRING", 1, 0},
        {"STRING", 7, -1},
        {"JSON", 7, 3},
        {"STRING", piece, -1},
        {"STRING", piece + 1, long(piece)},
        {"STRING", big.size(), long(piece - 1)},
        {"STRING", big.size(), long(2 * piece)},
        {"STRING", big.size(), -1},
        {"CARRAY", big.size(), 5},
        {"X_OCTET", 0, -1},
    };
    for (auto &c : cases)
    {
        std::string src = big.substr(0, c.n);
        if (c.zero_at >= 0)
            src[size_t(c.zero_at)] = '\0';
        char *b = orv_tpalloc_copy(const_cast<char *>(c.type), src.data(), long(c.n));
        ASSERT_NE(b, nullptr) << c.type << " " << c.n << ": " << tpstrerror(tperrno);
        char type[XATMI_TYPE_LEN + 1] = {};
        // Text types get a terminator on top of the data: 7 bytes of STRING report 8, while 7
        // bytes of CARRAY would report 7.
        bool text = strcmp(c.type, "STRING") == 0 || strcmp(c.type, "JSON") == 0;
        EXPECT_EQ(tptypes(b, type, nullptr), long(c.n) + (text ? 1 : 0));
        EXPECT_STREQ(type, c.type);
        if (text)
        {
            // For text, the bytes after the first zero are not compared; nothing is promised about
            // them.
            size_t len = c.zero_at >= 0 ? size_t(c.zero_at) : c.n;
            EXPECT_EQ(strlen(b), len) << c.type << " " << c.n << " " << c.zero_at;
            EXPECT_EQ(memcmp(b, src.data(), len), 0);
        }
        else
        {
            // Binary types keep every byte, including the zero at 5 and what follows it.
            EXPECT_EQ(memcmp(b, src.data(), c.n), 0);
        }
        tpfree(b);
    }
}

TEST_F(AtmiBuf, CopiedBufferRefusals)
{
    // UBF and VIEW have an inner structure and cannot be made from raw bytes. LONG_MAX is a length
    // to which the terminator of a STRING could not be added without overflow, and missing data is
    // refused when the length is not 0.
    struct
    {
        const char *type;
        const char *data;
        long n;
        int err;
    } cases[] = {
        {"UBF", "x", 1, TPEINVAL},           {"VIEW", "x", 1, TPEINVAL},          {"NOSUCH", "x", 1, TPENOENT},
        {nullptr, "x", 1, TPEINVAL},         {"STRING", "x", -1, TPEINVAL},       {"CARRAY", nullptr, 4, TPEINVAL},
        {"STRING", "x", LONG_MAX, TPEINVAL}, {"CARRAY", "x", 1L << 40, TPEINVAL},
    };
    for (auto &c : cases)
    {
        tperrno = 0;
        EXPECT_EQ(orv_tpalloc_copy(const_cast<char *>(c.type), c.data, c.n), nullptr) << (c.type ? c.type : "(null)");
        EXPECT_EQ(tperrno, c.err) << (c.type ? c.type : "(null)") << " " << c.n;
    }
}

TEST_F(AtmiBuf, TypeNameFromUnterminatedArray)
{
    // what tptypes wrote goes straight back into tpalloc
    char *p = alloc("X_OCTET", nullptr, 4);
    // Exactly the field length, with no room for a terminator, and filled with Z so that leftovers
    // behind the name would spoil the lookup.
    char type[XATMI_TYPE_LEN];
    memset(type, 'Z', sizeof(type));
    tptypes(p, type, nullptr);
    char *q = tpalloc(type, nullptr, 4);
    ASSERT_NE(q, nullptr);
    tpfree(p);
    tpfree(q);
    // The name fills the array, so tpalloc has to stop at the field length. It must not take this
    // for STRING because the first six letters match.
    char full[XATMI_TYPE_LEN] = {'S', 'T', 'R', 'I', 'N', 'G', 'X', 'Y'};  // no terminator
    tperrno = 0;
    EXPECT_EQ(tpalloc(full, nullptr, 4), nullptr);
    EXPECT_EQ(tperrno, TPENOENT);
}

TEST_F(AtmiBuf, ViewFieldsStartAtTheirNullValues)
{
    char *v = alloc("VIEW", "UBTESTVIEW2", 1024);
    ASSERT_NE(v, nullptr);
    // Goes through the array occurrence by occurrence, as each element has to be set, not just the
    // first.
    for (BFLDOCC occ = 0; occ < 4; occ++)
    {
        // Starts at 0, so the expected -1 can only have come from the buffer.
        short s = 0;
        BFLDLEN len = sizeof(s);
        ASSERT_EQ(CBvget(v, const_cast<char *>("UBTESTVIEW2"), const_cast<char *>("tshortarr"), occ,
                         reinterpret_cast<char *>(&s), &len, BFLD_SHORT, 0),
                  0);
        EXPECT_EQ(s, -1);
    }
    tpfree(v);
}

TEST_F(AtmiBuf, StrayPointersAreRefusedNotUsed)
{
    char stack_buf[64] = "not a typed buffer";
    char *p = alloc("STRING", nullptr, 10);
    // An address within a live buffer is not a buffer: the exact start is required, even though
    // this memory is readable.
    char *inside = p + 1;
    for (char *bad : {stack_buf, inside})
    {
        // Cleared before each call, so both refusals are shown to set the error themselves.
        tperrno = 0;
        EXPECT_EQ(tptypes(bad, nullptr, nullptr), -1);
        EXPECT_EQ(tperrno, TPEINVAL);
        tperrno = 0;
        EXPECT_EQ(tprealloc(bad, 100), nullptr);
        EXPECT_EQ(tperrno, TPEINVAL);
        EXPECT_EQ(orv_is_typed_buffer(bad), 0);
        tpfree(bad);  // logged, nothing happens
    }
    EXPECT_EQ(orv_is_typed_buffer(p), 1);
    tpfree(p);
    tpfree(p);  // a second free is refused the same way
    // The address stays unknown after the refused second free, so other calls reject it too.
    EXPECT_EQ(tptypes(p, nullptr, nullptr), -1);
    // Unlike realloc in C, a null pointer is no request for a new buffer, as there is no type to
    // give it.
    EXPECT_EQ(tprealloc(nullptr, 10), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
}

TEST_F(AtmiBuf, ReallocKeepsContentAndZeroesGrowth)
{
    char *s = alloc("STRING", nullptr, 6);
    strcpy(s, "hello");
    s = tprealloc(s, 100000);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(tptypes(s, nullptr, nullptr), 100000);
    // Five letters and the terminator take bytes 0 to 5, so the growth begins at 6. ASSERT stops
    // at the first wrong byte instead of reporting thousands.
    for (int i = 6; i < 100000; i++)
        ASSERT_EQ(s[i], 0) << i;
    tpfree(s);

    // Asking for 0 gives the full record size, read back here as the lower limit for the resize.
    char *v = alloc("VIEW", "UBTESTVIEW2", 0);
    long vsize = tptypes(v, nullptr, nullptr);
    v = tprealloc(v, 1);  // a record never shrinks below its view
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tptypes(v, nullptr, nullptr), vsize);
    tpfree(v);
}

TEST_F(AtmiBuf, UbfReallocKeepsFieldsAndRefusesLoss)
{
    char *ub = alloc("UBF", nullptr, 1024);
    // One string of 900 characters fits into 1024 bytes and two do not, which makes the Badd below
    // fail until the buffer has grown.
    std::string big(900, 'x');
    add_str(ub, "T_STRING_FLD", big.c_str());
    char *child = alloc("STRING", nullptr, 10);
    strcpy(child, "child");
    // The UBF owns child from here on; the test must not free it itself.
    add_ptr(ub, "T_PTR_FLD", child);
    EXPECT_EQ(Badd(ub, fld("T_STRING_2_FLD"), const_cast<char *>(big.c_str()), 0), -1);
    EXPECT_EQ(Berror, BNOSPACE);
    ub = tprealloc(ub, 4096);
    ASSERT_NE(ub, nullptr);
    EXPECT_EQ(Bsizeof(ub), 4096);
    add_str(ub, "T_STRING_2_FLD", big.c_str());
    EXPECT_EQ(get_str(ub, "T_STRING_FLD"), big);
    EXPECT_EQ(get_ptr(ub, "T_PTR_FLD"), child);  // moved, not copied
    EXPECT_STREQ(child, "child");
    tperrno = 0;
    // The result is not assigned to ub: a refused resize leaves the old buffer valid, and
    // overwriting the pointer would lose it. Two strings of 900 characters cannot fit into 1500
    // bytes.
    EXPECT_EQ(tprealloc(ub, 1500), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(get_str(ub, "T_STRING_2_FLD"), big);  // still intact
    tpfree(ub);
    // The child moved with the field through the resize and is freed with the enlarged buffer.
    EXPECT_EQ(orv_is_typed_buffer(child), 0);
}

TEST_F(AtmiBuf, FreeingUbfFreesWhatItsPointersHold)
{
    // Builds a tree: ub holds s and inner, and inner holds deep. Freeing ub has to reach the
    // second level as well.
    char *ub = alloc("UBF", nullptr, 4096);
    char *s = alloc("STRING", nullptr, 8);
    char *inner = alloc("UBF", nullptr, 1024);
    char *deep = alloc("CARRAY", nullptr, 3);
    add_ptr(inner, "T_PTR_FLD", deep);
    add_ptr(ub, "T_PTR_FLD", s);
    add_ptr(ub, "T_PTR_FLD", inner);
    // a pointer field inside an embedded UBF is owned too (by the copy)
    char *emb = alloc("UBF", nullptr, 1024);
    char *emb_child = alloc("STRING", nullptr, 4);
    add_ptr(emb, "T_PTR_FLD", emb_child);
    // Badd stores a copy of emb, and the buffer its pointer field refers to is copied with it.
    // Freeing emb therefore takes emb_child away but not the copy.
    ASSERT_EQ(Badd(ub, fld("T_UBF_FLD"), emb, 0), 0);
    tpfree(emb);
    EXPECT_EQ(orv_is_typed_buffer(emb_child), 0);
    char *emb_copy = nullptr;
    {
        // Bfind points into ub itself, so the address of the copied child has to be fetched before
        // ub is freed.
        char *d = Bfind(ub, fld("T_UBF_FLD"), 0, nullptr);
        ASSERT_NE(d, nullptr);
        emb_copy = get_ptr(d, "T_PTR_FLD");
        EXPECT_EQ(orv_is_typed_buffer(emb_copy), 1);
        EXPECT_NE(emb_copy, emb_child);
    }
    tpfree(ub);
    for (char *p : {s, inner, deep, emb_copy})
        EXPECT_EQ(orv_is_typed_buffer(p), 0);
}

TEST_F(AtmiBuf, CyclesAndLongChainsAreFreedSafely)
{
    // a buffer that (through another) points to itself
    char *a = alloc("UBF", nullptr, 1024);
    char *b = alloc("UBF", nullptr, 1024);
    add_ptr(a, "T_PTR_FLD", b);
    add_ptr(b, "T_PTR_FLD", a);
    tpfree(a);
    EXPECT_EQ(orv_is_typed_buffer(a), 0);
    EXPECT_EQ(orv_is_typed_buffer(b), 0);

    // a chain far deeper than any stack would take recursively
    constexpr int n = 20000;
    char *head = alloc("UBF", nullptr, 1024);
    char *cur = head;
    // The addresses are kept apart, since the links between the buffers cannot be read once the
    // chain is freed.
    std::vector<char *> all{head};
    for (int i = 0; i < n; i++)
    {
        char *next = alloc("UBF", nullptr, 1024);
        add_ptr(cur, "T_PTR_FLD", next);
        all.push_back(next);
        cur = next;
    }
    tpfree(head);
    for (char *p : all)
        ASSERT_EQ(orv_is_typed_buffer(p), 0);
}

TEST_F(AtmiBuf, CopyingAUbfCopiesPointedBuffers)
{
    char *src = alloc("UBF", nullptr, 1024);
    char *s = alloc("STRING", nullptr, 8);
    strcpy(s, "pointed");
    // Done while src is still empty and does not yet hold s. The call info is a copy of that
    // state, so no cycle arises from using src for it.
    ASSERT_EQ(tpsetcallinfo(s, src, 0), 0);  // the copy carries call info too
    add_ptr(src, "T_PTR_FLD", s);
    char *dst = alloc("UBF", nullptr, 1024);
    ASSERT_EQ(Bcpy(dst, src), 0) << Bstrerror(Berror);
    char *copy = get_ptr(dst, "T_PTR_FLD");
    ASSERT_NE(copy, nullptr);
    // A different address with the same text shows a deep copy; a shared pointer would be freed
    // twice, once with each UBF.
    EXPECT_NE(copy, s);
    EXPECT_STREQ(copy, "pointed");
    UBFH *ci = nullptr;
    EXPECT_EQ(tpgetcallinfo(copy, &ci, 1), 1);
    tpfree(ci);
    // Freeing the source leaves the copy alone; it goes with dst.
    tpfree(src);
    EXPECT_EQ(orv_is_typed_buffer(copy), 1);
    tpfree(dst);
    EXPECT_EQ(orv_is_typed_buffer(copy), 0);

    // a cycle cannot be copied: refused, nothing leaks or loops
    char *a = alloc("UBF", nullptr, 1024);
    char *b = alloc("UBF", nullptr, 1024);
    add_ptr(a, "T_PTR_FLD", b);
    add_ptr(b, "T_PTR_FLD", a);
    char *c = alloc("UBF", nullptr, 1024);
    EXPECT_EQ(Bcpy(c, a), -1);
    tpfree(c);
    // One call is enough for both, as a owns b; c is still a valid buffer after the refused copy
    // and is freed separately.
    tpfree(a);
}

TEST_F(AtmiBuf, CallInfoIsCopiedKeptAndHandedOver)
{
    char *ci = alloc("UBF", nullptr, 1024);
    add_str(ci, "T_STRING_FLD", "caller");
    add_long(ci, "T_LONG_FLD", 55);
    const char *types[] = {"STRING", "CARRAY", "UBF", "X_OCTET", "JSON"};
    for (const char *t : types)
    {
        char *msg = alloc(t, nullptr, 16);
        // With 1 as the last argument tpgetcallinfo creates the UBF and the caller must free it.
        // It returns 1 if there is call info and 0 if there is none, which is not an error.
        UBFH *got = nullptr;
        EXPECT_EQ(tpgetcallinfo(msg, &got, 1), 0) << t;
        ASSERT_EQ(tpsetcallinfo(msg, ci, 0), 0) << tpstrerror(tperrno);
        msg = tprealloc(msg, 70000);  // moves the buffer; the call info goes with it
        ASSERT_NE(msg, nullptr);
        ASSERT_EQ(tpgetcallinfo(msg, &got, 1), 1);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(orv_is_typed_buffer(got), 1);
        EXPECT_EQ(get_str(got, "T_STRING_FLD"), "caller");
        // Compares the whole UBF, so the number field has survived the resize as well as the
        // string.
        EXPECT_EQ(Bcmp(got, ci), 0);
        tpfree(got);
        tpfree(msg);
    }
    // the buffer holds its own copy: later changes to the source do not show
    char *msg = alloc("STRING", nullptr, 4);
    ASSERT_EQ(tpsetcallinfo(msg, ci, 0), 0);
    add_str(ci, "T_STRING_2_FLD", "later");
    char *into = alloc("UBF", nullptr, 1024);
    // A field that the call info does not have: if it is still there afterwards, the target was
    // merged and not replaced.
    add_str(into, "T_SHORT_FLD", "7");
    UBFH *intop = into;
    ASSERT_EQ(tpgetcallinfo(msg, &intop, 0), 1);
    EXPECT_EQ(Boccur(intop, fld("T_STRING_2_FLD")), 0);
    EXPECT_EQ(Boccur(intop, fld("T_SHORT_FLD")), 0);  // replaced, not merged
    EXPECT_EQ(get_str(intop, "T_STRING_FLD"), "caller");
    // replacing and removing
    ASSERT_EQ(tpsetcallinfo(msg, into, 0), 0);
    // A null UBF removes the call info, after which the buffer reports none.
    ASSERT_EQ(tpsetcallinfo(msg, nullptr, 0), 0);
    UBFH *got = nullptr;
    EXPECT_EQ(tpgetcallinfo(msg, &got, 1), 0);
    tpfree(msg);
    tpfree(intop);
    tpfree(ci);
}

TEST_F(AtmiBuf, CallInfoRefusals)
{
    char *ci = alloc("UBF", nullptr, 1024);
    char junk[64] = {};
    char *msg = alloc("STRING", nullptr, 4);
    struct
    {
        const char *msg;
        UBFH *ci;
        // One argument is wrong in each row: a null buffer, a stray buffer, a stray UBF, and a
        // flag that is not supported.
        long flags;
    } set_cases[] = {{nullptr, ci, 0}, {junk, ci, 0}, {msg, junk, 0}, {msg, ci, 8}};
    for (auto &c : set_cases)
    {
        tperrno = 0;
        EXPECT_EQ(tpsetcallinfo(c.msg, c.ci, c.flags), -1);
        EXPECT_EQ(tperrno, TPEINVAL);
    }
    UBFH *out = nullptr;
    // Differs from setting: asking a null buffer is answered with 0, while setting call info on it
    // is an error.
    EXPECT_EQ(tpgetcallinfo(nullptr, &out, 1), 0);  // NULL buffers have none
    EXPECT_EQ(tpgetcallinfo(junk, &out, 1), -1);
    EXPECT_EQ(tpgetcallinfo(msg, nullptr, 1), -1);
    EXPECT_EQ(tpgetcallinfo(msg, &out, 6), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    tpfree(msg);
    tpfree(ci);
}

TEST(AtmiError, TextsForEveryCodeAndThreadLocalState)
{
    // insert reports false for a text seen before, so two codes sharing one text fail the test.
    std::set<std::string> seen;
    for (int e = TPMINVAL; e <= TPEMIB; e++)
    {
        const char *t = tpstrerror(e);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(seen.insert(t).second) << t;
    }
    // Numbers outside the range must still give some text, so callers can print the result without
    // checking the code.
    EXPECT_STRNE(tpstrerror(TPMAXVAL + 5), "");
    EXPECT_STRNE(tpstrerror(-3), "");

    orv_tpset_error(TPELIMIT, "the reason %d", 42);
    EXPECT_EQ(tperrno, TPELIMIT);
    const char *with_reason = "TPELIMIT: a system limit was reached: the reason 42";
    EXPECT_STREQ(tpstrerror(TPELIMIT), with_reason);
    // The reason belongs to the code it was set with; asking for another code gives the plain
    // text.
    EXPECT_STREQ(tpstrerror(TPEOS), "TPEOS: operating system error");
    // Starts at -1, so the 0 expected below must have been read inside the thread.
    int in_thread = -1;
    std::string text_in_thread;
    // The new thread starts with no error and sees neither the code nor the reason of this one.
    // What it assigns stays its own, as the checks after join show. The join also makes reading
    // the two captured variables free of a race.
    std::thread([&] {
        in_thread = tperrno;
        tperrno = TPELIMIT;  // the same code, without a reason of its own
        text_in_thread = tpstrerror(TPELIMIT);
        tperrno = TPEOS;
        tpurcode = 99;
    }).join();
    EXPECT_EQ(in_thread, 0);
    EXPECT_EQ(text_in_thread, "TPELIMIT: a system limit was reached");
    EXPECT_EQ(tperrno, TPELIMIT);
    EXPECT_EQ(tpurcode, 0);

    // clean-up that fails on its own does not replace the reason
    {
        // Lives until the end of the block and then restores both the code and its reason, undoing
        // the error set while it existed.
        orv::atmi::KeepTpError keep;
        orv_tpset_error(TPEOS, "clean-up failed");
    }
    EXPECT_STREQ(tpstrerror(TPELIMIT), with_reason);
    // a number assigned directly is shown without the reason of another
    tperrno = TPEOS;
    EXPECT_STREQ(tpstrerror(TPEOS), "TPEOS: operating system error");
    // A null reason is allowed and leaves the plain text.
    orv_tpset_error(TPEOS, nullptr);
    EXPECT_STREQ(tpstrerror(TPEOS), "TPEOS: operating system error");
    // Leaves no error behind on this thread for tests that run later.
    tperrno = 0;
}

TEST_F(AtmiBuf, ConcurrentAllocFreeKeepsRegistrySound)
{
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
    {
        // A failed ASSERT returns from this lambda only; the other threads go on and are still
        // joined.
        th.emplace_back([] {
            for (int i = 0; i < 2000; i++)
            {
                char *p = tpalloc(const_cast<char *>(i % 2 ? "UBF" : "CARRAY"), nullptr, 64);
                ASSERT_NE(p, nullptr);
                // Sizes run from 2048 to 4047, so each buffer outgrows its 64 bytes and may move
                // while other threads look up, add and remove theirs.
                p = tprealloc(p, 2048 + i);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(orv_is_typed_buffer(p), 1);
                tpfree(p);
            }
        });
    }
    for (auto &t : th)
        t.join();
}

// Thousands of buffers live at once, freed in a scrambled order: every one
// still live is found and every freed one refused at each step, however the
// registry packs and unpacks them.
TEST_F(AtmiBuf, ManyLiveBuffersStayFoundWhileOthersAreFreed)
{
    constexpr size_t N = 5000;
    std::vector<char *> bufs;
    for (size_t i = 0; i < N; i++)
    {
        // Seven sizes from 16 to 64 bytes in turn, so the addresses are not evenly spaced.
        bufs.push_back(tpalloc(const_cast<char *>("CARRAY"), nullptr, 16 + long(i % 7) * 8));
        ASSERT_NE(bufs.back(), nullptr);
    }
    std::vector<char> freed(N, 0);
    for (size_t step = 0; step < N; step++)
    {
        // The first indices are 0, 761 and 1522. Each buffer comes up exactly once in 5000 steps,
        // which the assertion below confirms.
        size_t k = (step * 2654435761u) % N;  // a permutation, as N shares no factor with it
        ASSERT_EQ(freed[k], 0);
        tpfree(bufs[k]);
        freed[k] = 1;
        // A full scan after each step would take 25 million lookups. Every 97th step and the last
        // one make 53 scans, or 265000 lookups.
        if (step % 97 == 0 || step + 1 == N)
            for (size_t i = 0; i < N; i++)
                ASSERT_EQ(orv_is_typed_buffer(bufs[i]), freed[i] ? 0 : 1) << "buffer " << i << " after step " << step;
    }
}

// A thread that has just found a buffer must still see it refused once
// another thread has freed it, and see the buffer that then takes its
// address as live.
TEST_F(AtmiBuf, BufferFreedByAnotherThreadIsRefusedHere)
{
    for (int i = 0; i < 200; i++)
    {
        char *p = tpalloc(const_cast<char *>("CARRAY"), nullptr, 64);
        ASSERT_NE(p, nullptr);
        // Asked twice, so that anything this thread remembers from the first lookup is in use
        // before the other thread frees the buffer.
        ASSERT_EQ(orv_is_typed_buffer(p), 1);
        ASSERT_EQ(orv_is_typed_buffer(p), 1);
        char *again = nullptr;
        // Joined at once, so the free and the new allocation are complete before this thread asks
        // again.
        std::thread([&] {
            tpfree(p);
            again = tpalloc(const_cast<char *>("CARRAY"), nullptr, 64);
        }).join();
        ASSERT_NE(again, nullptr);
        // The allocator may hand out the same address again; p then names a live buffer and must
        // not be expected to be refused.
        if (again != p)
            EXPECT_EQ(orv_is_typed_buffer(p), 0);
        EXPECT_EQ(orv_is_typed_buffer(again), 1);
        tpfree(again);
        EXPECT_EQ(orv_is_typed_buffer(again), 0);
    }
}

}  // namespace

// Buffers of the common small size reuse blocks a thread freed before: a
// reused block comes back zeroed, is never handed out twice, survives being
// resized away from that size and back, and may be freed by another thread
// or by a thread that then ends.
TEST_F(AtmiBuf, SmallBuffersReuseBlocksSafely)
{
    struct Size
    {
        const char *type;
        long ask;
    };
    // All between 513 and 1024 bytes and of different types, so a block may come back as another
    // type and with another length.
    const Size sizes[] = {{"CARRAY", 600}, {"CARRAY", 1024}, {"X_OCTET", 513}, {"STRING", 900}};
    for (const Size &sz : sizes)
    {
        SCOPED_TRACE(std::string(sz.type) + " " + std::to_string(sz.ask));
        std::vector<char *> live;
        // The second and third rounds are the ones that meet blocks freed earlier, still carrying
        // letters if they were not cleared.
        for (int round = 0; round < 3; round++)
        {
            for (int i = 0; i < 12; i++)
            {
                char *p = alloc(sz.type, nullptr, sz.ask);
                for (long j = 0; j < sz.ask; j++)
                    ASSERT_EQ(p[j], 0) << "byte " << j << " of a reused block";
                // Marks the buffer with a letter of its own. It exposes two buffers sharing a
                // block in this round and a block that is not zeroed in the next.
                memset(p, 'a' + i, size_t(sz.ask));
                live.push_back(p);
            }
            // Runs after all twelve are filled, since a shared block shows only once the later
            // owner has written to it.
            for (size_t i = 0; i < live.size(); i++)
                for (long j = 0; j < sz.ask; j++)
                    ASSERT_EQ(live[i][j], char('a' + i % 12)) << "buffer " << i << " shares its block";
            // one grows far beyond the small size and shrinks back
            live[3] = tprealloc(live[3], 200000);
            ASSERT_NE(live[3], nullptr);
            // The last byte asked for is still the letter d after growing, so the whole content
            // was carried over.
            EXPECT_EQ(live[3][sz.ask - 1], 'a' + 3);
            live[3] = tprealloc(live[3], sz.ask);
            ASSERT_NE(live[3], nullptr);
            // half are freed by threads that end at once, half here
            std::thread([&] {
                // Even positions are freed in the thread and odd ones here. The vector is not
                // changed meanwhile, and the thread has ended before this one goes on.
                for (size_t i = 0; i < live.size(); i += 2)
                    tpfree(live[i]);
            }).join();
            for (size_t i = 1; i < live.size(); i += 2)
                tpfree(live[i]);
            for (char *p : live)
                EXPECT_EQ(orv_is_typed_buffer(p), 0);
            // Emptied so that the next round's positions again run from 0 to 11 and match the
            // letters.
            live.clear();
        }
    }
}
