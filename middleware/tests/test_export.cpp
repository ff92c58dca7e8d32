// test_export.cpp - tpexport/tpimport: every buffer type survives both forms,
// the form has its documented shape, areas are never overrun, and imports
// of anything malformed are refused with TPEINVAL.

#include "test_atmi_buf_util.hpp"

#include <orv/std/base64.hpp>

#include <cmath>
#include <string>
#include <vector>

using namespace atmibuf_test;

namespace {

// Fixture for tpexport and tpimport. Tests build a buffer, turn it into text with export_text, and
// feed that or handwritten text to import, then compare the result or tperrno.
class Export : public ::testing::Test
{
protected:
    void SetUp() override { use_test_tables(); }

    // import text into a fresh 1024-byte UBF as the module does; null on failure
    char *import(const std::string &text, long flags = 0, long *olen = nullptr)
    {
        char *buf = alloc("UBF", nullptr, 1024);
        long len = 0;
        // A refused import leaves buf to be freed here. Callers check tperrno after this returns,
        // so the value has to outlast the tpfree.
        if (tpimport(const_cast<char *>(text.data()), long(text.size()), &buf, &len, flags) != 0)
        {
            tpfree(buf);
            return nullptr;
        }
        // The length is handed over on success alone. The returned buffer belongs to the caller,
        // who frees it.
        if (olen)
            *olen = len;
        return buf;
    }
};

// Builds a view with a value of each of several types. The caller frees it.
char *make_view()
{
    char *v = alloc("VIEW", "UBTESTVIEW2", 0);
    char *vn = const_cast<char *>("UBTESTVIEW2");
    short s = 12;
    char c = char(0xe9);
    double d = -2.5;
    EXPECT_EQ(CBvchg(v, vn, const_cast<char *>("tshort1"), 0, reinterpret_cast<char *>(&s), 0, BFLD_SHORT), 0);
    EXPECT_EQ(CBvchg(v, vn, const_cast<char *>("tchar1"), 0, &c, 0, BFLD_CHAR), 0);
    EXPECT_EQ(CBvchg(v, vn, const_cast<char *>("tdouble1"), 0, reinterpret_cast<char *>(&d), 0, BFLD_DOUBLE), 0);
    EXPECT_EQ(CBvchg(v, vn, const_cast<char *>("tstring1"), 0, const_cast<char *>("abc"), 0, BFLD_STRING), 0);
    // Two bytes, the second of them zero, so the length has to be given. This goes to occurrence 1
    // and the short below to occurrence 2, so occurrences before them are exported as well.
    EXPECT_EQ(CBvchg(v, vn, const_cast<char *>("tcarray1"), 1, const_cast<char *>("\x01\x00"), 2, BFLD_CARRAY), 0);
    EXPECT_EQ(CBvchg(v, vn, const_cast<char *>("tshortarr"), 2, reinterpret_cast<char *>(&s), 0, BFLD_SHORT), 0);
    return v;
}

TEST_F(Export, EveryTypeSurvivesBothForms)
{
    char *str = alloc("STRING", nullptr, 64);
    strcpy(str, "Hello \"w\xc3\xb6rld\"\n");
    char *latin = alloc("STRING", nullptr, 8);
    strcpy(latin, "caf\xe9");  // not UTF-8: carried as Base64
    char *json = alloc("JSON", nullptr, 32);
    strcpy(json, "{\"k\": [1, 2]}");
    char *car = alloc("CARRAY", nullptr, 6);
    // Has zero bytes at the start and inside, so nothing but an explicit length of 6 can carry it
    // whole.
    memcpy(car, "\0\xff\0\x01zz", 6);
    char *oct = alloc("X_OCTET", nullptr, 0);
    char *view = make_view();
    char *ci = alloc("UBF", nullptr, 1024);
    add_long(ci, "T_LONG_FLD", 1);
    // The view and the JSON buffer carry call info too, so the text comparison below covers it.
    // The source buffer is freed before any export runs.
    ASSERT_EQ(tpsetcallinfo(view, ci, 0), 0);
    ASSERT_EQ(tpsetcallinfo(json, ci, 0), 0);
    tpfree(ci);
    char *ub = make_rich_ubf();
    struct
    {
        char *buf;
        // Length passed to the export: 6 for the CARRAY, and 0 for the others, whose length is
        // found from the buffer.
        long len;
    } cases[] = {{str, 0}, {latin, 0}, {json, 0}, {car, 6}, {oct, 0}, {view, 0}, {ub, 0}};
    for (auto &c : cases)
    {
        for (long flags : {0L, long(TPEX_STRING)})
        {
            std::string text = export_text(c.buf, c.len, flags);
            ASSERT_FALSE(text.empty());
            // Starts at a value no import reports, so a length that was not filled in would be
            // noticed.
            long olen = -1;
            char *back = import(text, flags, &olen);
            ASSERT_NE(back, nullptr) << text << ": " << tpstrerror(tperrno);
            // Room for a type name of 8 characters and a subtype of 16, each with its NUL.
            char t1[9] = {}, t2[9] = {}, s1[17] = {}, s2[17] = {};
            tptypes(c.buf, t1, s1);
            long size = tptypes(back, t2, s2);
            EXPECT_STREQ(t1, t2);
            EXPECT_STREQ(s1, s2);
            EXPECT_EQ(olen, size);
            // Exporting the copy again and comparing texts checks contents of every type here
            // without a comparison written for each.
            EXPECT_EQ(export_text(back, olen, flags), text);
            tpfree(back);
        }
    }
    // the imported CARRAY is as long as its data, not as the text it came from
    long olen = 0;
    char *back = import(export_text(car, 6), 0, &olen);
    EXPECT_EQ(olen, 6);
    EXPECT_EQ(memcmp(back, car, 6), 0);
    tpfree(back);
    for (auto &c : cases)
        tpfree(c.buf);
}

TEST_F(Export, FormHasItsDocumentedShape)
{
    char *s = alloc("STRING", nullptr, 16);
    strcpy(s, "HELLO");
    // The exact text is compared, so the order of the members and the absence of spaces are part
    // of what is fixed here.
    const std::string want = R"({"buftype":"STRING","version":1,"data":"HELLO"})";
    EXPECT_EQ(export_text(s, 0), want);
    EXPECT_EQ(export_text(s, 0, TPEX_STRING), orv::base64_encode(want.data(), want.size()));
    char *c = alloc("CARRAY", nullptr, 3);
    memcpy(c, "abc", 3);
    // A length of 2 takes "ab" out of the 3 bytes held, and those two bytes are "YWI=" in Base64.
    EXPECT_EQ(export_text(c, 2), R"({"buftype":"CARRAY","version":1,"data":"YWI="})");
    char *ub = alloc("UBF", nullptr, 1024);
    add_long(ub, "T_LONG_FLD", 5);
    add_long(ub, "T_LONG_FLD", 6);
    // A char field holds one byte; 0xe9 is written as the character of that code, "é", and so
    // takes two bytes of UTF-8 in the text.
    char ch = char(0xe9);
    ASSERT_EQ(Badd(ub, fld("T_CHAR_FLD"), &ch, 0), 0);
    // JSON has no number for these, so they are expected as the strings "nan" and "-inf" among the
    // values.
    double nan = NAN, inf = -INFINITY;
    ASSERT_EQ(Badd(ub, fld("T_DOUBLE_FLD"), reinterpret_cast<char *>(&nan), 0), 0);
    ASSERT_EQ(Badd(ub, fld("T_DOUBLE_FLD"), reinterpret_cast<char *>(&inf), 0), 0);
    // An id with no name in the tables. It is added last but comes first in the text, which shows
    // that the order is by id and not by time of adding.
    BFLDID unnamed = Bmkfldid(BFLD_SHORT, 7777);
    short sv = 3;
    ASSERT_EQ(Badd(ub, unnamed, reinterpret_cast<char *>(&sv), 0), 0);
    std::string text = export_text(ub, 0);
    // fields in id order; one the tables do not name goes by its id
    EXPECT_EQ(text, R"({"buftype":"UBF","version":1,"data":{")" + std::to_string(unnamed) +
                        R"(":[3],"T_LONG_FLD":[5,6],"T_CHAR_FLD":["é"],"T_DOUBLE_FLD":["nan","-inf"]}})");
    // The import has to take the bare id and the strings for nan and -inf back, or the second
    // export would differ.
    char *back = import(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(export_text(back, 0), text);
    tpfree(back);
    tpfree(ub);
    tpfree(c);
    tpfree(s);
}

// Text is scanned eight bytes at a time: a byte that needs a look of its own
// is found wherever it sits in the word, and in the tail after the last word.
TEST_F(Export, StringsAreEscapedAndCheckedAtEveryPosition)
{
    struct Special
    {
        // The bytes as held in the buffer, and the same as they must appear in the text. 0x7f and
        // valid UTF-8 pass through unescaped.
        std::string raw, json;
    } specials[] = {{"\"", "\\\""},      {"\\", "\\\\"},   {"\n", "\\n"},           {"\x01", "\\u0001"},
                    {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}};
    // 19 filler characters and one special make 20 or 21 bytes: two whole words and a tail.
    // Counted from the start of the string, positions 0 to 15 fall in the words and 16 to 19 in
    // the tail.
    for (const Special &sp : specials)
        for (size_t at = 0; at <= 19; at++)
        {
            SCOPED_TRACE(sp.json + " at " + std::to_string(at));
            std::string raw = std::string(at, 'a') + sp.raw + std::string(19 - at, 'b');
            char *str = alloc("STRING", nullptr, long(raw.size()) + 1);
            memcpy(str, raw.c_str(), raw.size() + 1);
            std::string text = export_text(str, 0);
            EXPECT_EQ(text, R"({"buftype":"STRING","version":1,"data":")" + std::string(at, 'a') + sp.json +
                                std::string(19 - at, 'b') + "\"}");
            char *back = import(text);
            ASSERT_NE(back, nullptr) << tpstrerror(tperrno);
            EXPECT_EQ(std::string(back), raw);
            tpfree(back);
            tpfree(str);
        }
    // read: escapes anywhere, and raw bytes that no string may hold anywhere
    for (size_t at = 0; at <= 19; at++)
    {
        SCOPED_TRACE(at);
        std::string head = R"({"buftype":"STRING","version":1,"data":")" + std::string(at, 'a');
        std::string tail = std::string(19 - at, 'b') + "\"}";
        char *back = import(head + "\\u00e9\\/" + tail);
        ASSERT_NE(back, nullptr) << tpstrerror(tperrno);
        EXPECT_EQ(std::string(back), std::string(at, 'a') + "\xc3\xa9/" + std::string(19 - at, 'b'));
        tpfree(back);
        // Two raw control characters, a byte that UTF-8 does not use, a lead byte without its
        // continuation, and a surrogate encoded as three bytes.
        for (const char *bad : {"\x01", "\x1f", "\xff", "\xc3", "\xed\xa0\x80"})
        {
            EXPECT_EQ(import(head + bad + tail), nullptr) << int((unsigned char)bad[0]);
            EXPECT_EQ(tperrno, TPEINVAL);
        }
    }
}

TEST_F(Export, SmallAreaIsRefusedWithTheSizeNeeded)
{
    char *ub = make_rich_ubf();
    std::string full = export_text(ub, 0, TPEX_STRING);
    // The text and its NUL.
    long need = long(full.size()) + 1;
    // 16 spare bytes past the needed size, filled with a mark, show any write beyond the end.
    std::vector<char> area(need + 16, '#');
    // One byte too small, the closest case to fitting.
    long olen = need - 1;
    tperrno = 0;
    EXPECT_EQ(tpexport(ub, 0, area.data(), &olen, TPEX_STRING), -1);
    EXPECT_EQ(tperrno, TPELIMIT);
    EXPECT_EQ(olen, need);
    for (char ch : area)
        ASSERT_EQ(ch, '#');  // nothing written
    // The refused call has put the needed size in olen, so the same call can be repeated with no
    // change.
    EXPECT_EQ(tpexport(ub, 0, area.data(), &olen, TPEX_STRING), 0);
    EXPECT_EQ(olen, need);
    EXPECT_EQ(std::string(area.data()), full);
    // The first byte past the reported size still has its mark.
    EXPECT_EQ(area[need], '#');
    tpfree(ub);
}

TEST_F(Export, ExportRefusals)
{
    char area[256];
    long olen = sizeof(area);
    // Ordinary memory that was not allocated as a typed buffer; it must be recognised as such and
    // refused.
    char junk[32] = {};
    char *s = alloc("STRING", nullptr, 4);
    struct
    {
        char *buf;
        char *out;
        long *olen;
        long flags;
    } cases[] = {{nullptr, area, &olen, 0},
                 {junk, area, &olen, 0},
                 {s, nullptr, &olen, 0},
                 {s, area, nullptr, 0},
                 {s, area, &olen, 0x1000}};
    for (auto &c : cases)
    {
        tperrno = 0;
        EXPECT_EQ(tpexport(c.buf, 0, c.out, c.olen, c.flags), -1);
        EXPECT_EQ(tperrno, TPEINVAL);
    }
    // pointer fields deeper than the limit (here a cycle) do not export
    char *a = alloc("UBF", nullptr, 1024);
    char *b = alloc("UBF", nullptr, 1024);
    add_ptr(a, "T_PTR_FLD", b);
    // Closes the cycle: a points to b and b back to a. Following it would not end without a depth
    // limit.
    add_ptr(b, "T_PTR_FLD", a);
    olen = sizeof(area);
    EXPECT_EQ(tpexport(a, 0, area, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    tpfree(a);
    tpfree(s);
}

TEST_F(Export, MalformedImportsAreRefused)
{
    // Wraps a data part in a sound outer form, so that what is refused is the data and not the
    // wrapping. The next one does the same for a view.
    auto ubf = [](const std::string &data) { return R"({"buftype":"UBF","version":1,"data":)" + data + "}"; };
    auto view = [](const std::string &data) {
        return R"({"buftype":"VIEW","version":1,"subtype":"UBTESTVIEW2","data":)" + data + "}";
    };
    // Each differs from a sound export in some detail. "YW==" has the right length and alphabet,
    // but nonzero bits left over after its one byte, where "YQ==" would be the exact form; 40000
    // is past a short's 32767; "Ā" is U+0100, one past what a single byte holds; the 17-letter
    // subtype is one over the limit of 16; the brackets nest 100000 deep.
    const std::vector<std::string> cases = {
        "",
        "not json",
        "[1,2]",
        R"({"buftype":"STRING","version":1,"data":"x")",
        R"({"version":1,"data":"x"})",
        R"({"buftype":"FOO","version":1,"data":"x"})",
        R"({"buftype":"STRINGSTRING","version":1,"data":"x"})",
        R"({"buftype":"NULL","version":1})",
        R"({"buftype":"STRING","version":2,"data":"x"})",
        R"({"buftype":"STRING","version":"1","data":"x"})",
        R"({"buftype":"STRING","data":"x"})",
        R"({"buftype":"STRING","version":1})",
        R"({"buftype":"STRING","version":1,"data":"x","extra":1})",
        R"({"buftype":"STRING","version":1,"data":5})",
        R"({"buftype":"STRING","version":1,"data":"a\u0000b"})",
        R"({"buftype":"STRING","version":1,"data":{"base64":"!!"}})",
        R"({"buftype":"STRING","version":1,"subtype":"X","data":"x"})",
        R"({"buftype":"CARRAY","version":1,"data":"abc"})",
        R"({"buftype":"CARRAY","version":1,"data":"YW=="})",
        R"({"buftype":"CARRAY","version":1,"data":["YWI="]})",
        R"({"buftype":"STRING","version":1,"data":"x","callinfo":[]})",
        R"({"buftype":"STRING","version":1,"data":"x","callinfo":{"NO_SUCH_FLD":[1]}})",
        ubf("[]"),
        ubf(R"({"NO_SUCH_FLD":[1]})"),
        ubf(R"({"T_LONG_FLD":5})"),
        ubf(R"({"T_LONG_FLD":[1.5]})"),
        ubf(R"({"T_LONG_FLD":[18446744073709551615]})"),
        ubf(R"({"T_SHORT_FLD":[40000]})"),
        ubf(R"({"T_CHAR_FLD":["ab"]})"),
        ubf(R"({"T_CHAR_FLD":["Ā"]})"),
        ubf(R"({"T_FLOAT_FLD":[1e300]})"),
        ubf(R"({"T_DOUBLE_FLD":["one"]})"),
        ubf(R"({"T_STRING_FLD":[null]})"),
        ubf(R"({"T_CARRAY_FLD":["***"]})"),
        ubf(R"({"T_UBF_FLD":[5]})"),
        ubf(R"({"T_UBF_FLD":[{"NO_SUCH_FLD":[1]}]})"),
        ubf(R"({"T_PTR_FLD":["x"]})"),
        ubf(R"({"T_PTR_FLD":[{"buftype":"FOO","version":1,"data":""}]})"),
        ubf(R"({"T_VIEW_FLD":[{"data":{}}]})"),
        ubf(R"({"T_VIEW_FLD":[{"vname":"NOSUCHVIEW","data":{}}]})"),
        ubf(R"({"T_VIEW_FLD":[{"vname":"UBTESTVIEW3","data":{"nosuch":[1]}}]})"),
        ubf(R"({"T_VIEW_FLD":[{"vname":"UBTESTVIEW3","data":{},"x":1}]})"),
        ubf(R"({"T_VIEW_FLD":[{"vname":"","data":{"tlong1":[1]}}]})"),
        ubf(R"({"99999999999":[1]})"),
        ubf(R"({"0":[1]})"),
        view(R"({"nosuch":[1]})"),
        view(R"({"tshort1":[1,2]})"),
        view(R"({"tstring1":["far too long for fifteen"]})"),
        view("[]"),
        R"({"buftype":"VIEW","version":1,"data":{}})",
        R"({"buftype":"VIEW","version":1,"subtype":"ABCDEFGHIJKLMNOPQ","data":{}})",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string &c : cases)
    {
        tperrno = 0;
        EXPECT_EQ(import(c), nullptr) << c.substr(0, 200);
        EXPECT_EQ(tperrno, TPEINVAL) << c.substr(0, 200);
    }
    // a view the tables do not know
    EXPECT_EQ(import(R"({"buftype":"VIEW","version":1,"subtype":"NOSUCHVIEW","data":{}})"), nullptr);
    // An unknown view as the buffer itself gives TPENOENT, while one named inside a T_VIEW_FLD, in
    // the list above, gives TPEINVAL.
    EXPECT_EQ(tperrno, TPENOENT);
    // base64 form: the text must be Base64, and of a sound export
    EXPECT_EQ(import("{}", TPEX_STRING), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
    // Valid Base64 this time, so the refusal comes from the decoded text, which is an array and
    // not an object.
    EXPECT_EQ(import(orv::base64_encode("[1]", 3), TPEX_STRING), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
}

// Inputs the fuzzer found (and its seeds: a mode byte, then the text) stay handled.
TEST_F(Export, FuzzFindingsStayHandled)
{
    for (auto &[name, in] : fuzz_seeds("tpimport"))
    {
        // Without a first byte there is no mode to read.
        if (in.empty())
            continue;
        std::string text = in.substr(1);
        // The lowest bit of the mode byte picks the text form. The seed holds plain JSON, so it is
        // encoded below to get past the Base64 step and reach the parser.
        long flags = in[0] & 1 ? TPEX_STRING : 0;
        if (flags)
            text = orv::base64_encode(text.data(), text.size());
        long olen;
        // Refusal is a fair outcome for a seed. What is accepted must be sound enough to export
        // again, and olen is read just in that case, since import sets it on success alone.
        if (char *b = import(text, flags, &olen))
        {
            EXPECT_FALSE(export_text(b, olen).empty()) << name;
            tpfree(b);
        }
    }
}

TEST_F(Export, NestingLimitHoldsBothWays)
{
    // embedded UBF within the limit goes both ways
    auto nested = [](int levels) {
        // The innermost buffer. Each pass of the loop puts it inside one more, so nested(1) has
        // the data {"T_UBF_FLD":[{"T_LONG_FLD":[1]}]}.
        std::string data = R"({"T_LONG_FLD":[1]})";
        for (int i = 0; i < levels; i++)
            data = R"({"T_UBF_FLD":[)" + data + "]}";
        return R"({"buftype":"UBF","version":1,"data":)" + data + "}";
    };
    long olen;
    char *ok = import(nested(30), 0, &olen);
    ASSERT_NE(ok, nullptr) << tpstrerror(tperrno);
    EXPECT_EQ(export_text(ok, 0), nested(30));
    tpfree(ok);
    // 30 levels pass and 40 do not; the exact limit between them is left open by this test.
    EXPECT_EQ(import(nested(40)), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
    // pointed buffers likewise
    std::string p = R"({"buftype":"STRING","version":1,"data":"end"})";
    // Each pass wraps the text in a whole export of its own, with type and version, since a
    // pointer field holds a complete buffer and not bare fields.
    for (int i = 0; i < 40; i++)
        p = R"({"buftype":"UBF","version":1,"data":{"T_PTR_FLD":[)" + p + "]}}";
    EXPECT_EQ(import(p), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
}

TEST_F(Export, ImportReplacesTheBufferOrKeepsItsType)
{
    char *s = alloc("STRING", nullptr, 8);
    strcpy(s, "abc");
    std::string text = export_text(s, 0);
    char *buf = alloc("UBF", nullptr, 1024);
    char *old = buf;
    long olen = 0;
    ASSERT_EQ(tpimport(text.data(), 0, &buf, &olen, 0), 0);  // 0: the text is terminated
    // The import may reuse the old buffer or replace it. If the pointer changed, the old one must
    // no longer be known as a typed buffer, which means it was released.
    EXPECT_EQ(orv_is_typed_buffer(old), buf == old ? 1 : 0);
    char type[9] = {};
    tptypes(buf, type, nullptr);
    EXPECT_STREQ(type, "STRING");
    EXPECT_STREQ(buf, "abc");
    // "abc" and its NUL.
    EXPECT_EQ(olen, 4);
    // TPEX_NOCHANGE: the same type is fine, another one is refused and nothing changes
    ASSERT_EQ(tpimport(text.data(), long(text.size()), &buf, &olen, TPEX_NOCHANGE), 0);
    char *ub = alloc("UBF", nullptr, 1024);
    // Kept to show that a refusal leaves the caller's pointer as it was; the check after it shows
    // that the buffer is still alive.
    char *keep = ub;
    tperrno = 0;
    EXPECT_EQ(tpimport(text.data(), long(text.size()), &ub, &olen, TPEX_NOCHANGE), -1);
    EXPECT_EQ(tperrno, TPEOTYPE);
    EXPECT_EQ(ub, keep);
    EXPECT_EQ(orv_is_typed_buffer(ub), 1);
    // into no buffer at all, and with a caller that does not want the length
    char *none = nullptr;
    // A null buffer pointer makes the import allocate one, which is then the caller's to free, and
    // a null length pointer is accepted.
    ASSERT_EQ(tpimport(text.data(), long(text.size()), &none, nullptr, 0), 0);
    EXPECT_STREQ(none, "abc");
    // a stray pointer in place of the buffer is refused, not freed
    char junk[16] = {};
    // A variable of its own, because the import takes the pointer's address and could change it.
    char *j = junk;
    EXPECT_EQ(tpimport(text.data(), long(text.size()), &j, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(j, junk);
    tpfree(none);
    tpfree(ub);
    tpfree(buf);
    tpfree(s);
}

}  // namespace
