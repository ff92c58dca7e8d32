// test_atmi_buf_wire.cpp - the wire form of typed buffers: every type goes
// across unchanged with its pointed buffers and call info, and a damaged or
// lying form is refused without crashing.

#include "test_atmi_buf_util.hpp"

#include <orv/atmi/transport.hpp>
#include <orv/atmi/typed_buffer.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace atmibuf_test;
using orv::atmi::buffer_from_wire;
using orv::atmi::buffer_to_wire;

namespace {

class Wire : public ::testing::Test
{
protected:
    void SetUp() override { use_test_tables(); }
    char *rich_ubf() { return make_rich_ubf(); }
};

TEST_F(Wire, EveryTypeRoundTrips)
{
    struct Case
    {
        char *buf;
        long len;
        long want_len;
    };
    char *str = alloc("STRING", nullptr, 100);
    strcpy(str, "h\xc3\xa9llo");
    char *json = alloc("JSON", nullptr, 20);
    strcpy(json, "{\"a\": 1}");
    char *car = alloc("CARRAY", nullptr, 10);
    memcpy(car, "ab\0cdefghi", 10);
    char *oct = alloc("X_OCTET", nullptr, 0);
    char *view = alloc("VIEW", "UBTESTVIEW2", 0);
    long vsize = tptypes(view, nullptr, nullptr);
    char *ub = rich_ubf();
    long ubsize = tptypes(ub, nullptr, nullptr);
    std::vector<Case> cases = {
        {str, 0, 7}, {json, 999, 9}, {car, 5, 5}, {oct, 0, 0}, {view, 0, vsize}, {ub, 0, ubsize},
    };
    for (Case &c : cases)
    {
        std::string w;
        ASSERT_TRUE(buffer_to_wire(c.buf, c.len, w)) << tpstrerror(tperrno);
        char *out = nullptr;
        long olen = -1;
        ASSERT_TRUE(buffer_from_wire(w.data(), w.size(), &out, &olen)) << tpstrerror(tperrno);
        char t1[9] = {}, t2[9] = {}, s1[17] = {}, s2[17] = {};
        tptypes(c.buf, t1, s1);
        tptypes(out, t2, s2);
        EXPECT_STREQ(t1, t2);
        EXPECT_STREQ(s1, s2);
        EXPECT_EQ(olen, c.want_len) << t1;
        EXPECT_EQ(export_text(out, olen), export_text(c.buf, c.len == 0 ? olen : c.len)) << t1;
        tpfree(out);
    }
    // the CARRAY went with the caller's length, not its size
    std::string w;
    ASSERT_TRUE(buffer_to_wire(car, 5, w));
    char *out = nullptr;
    long olen;
    ASSERT_TRUE(buffer_from_wire(w.data(), w.size(), &out, &olen));
    EXPECT_EQ(tptypes(out, nullptr, nullptr), 5);
    EXPECT_EQ(memcmp(out, "ab\0cd", 5), 0);
    tpfree(out);
    for (Case &c : cases)
        tpfree(c.buf);
}

TEST_F(Wire, NullBufferAndReceivedPointersAreNew)
{
    std::string w;
    ASSERT_TRUE(buffer_to_wire(nullptr, 0, w));
    char *out = reinterpret_cast<char *>(1);
    long olen = 5;
    ASSERT_TRUE(buffer_from_wire(w.data(), w.size(), &out, &olen));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(olen, 0);

    char *ub = rich_ubf();
    char *s = get_ptr(ub, "T_PTR_FLD");
    w.clear();
    ASSERT_TRUE(buffer_to_wire(ub, 0, w));
    // our addresses stay here
    EXPECT_EQ(w.find(std::string(reinterpret_cast<char *>(&s), sizeof(s))), std::string::npos);
    ASSERT_TRUE(buffer_from_wire(w.data(), w.size(), &out, &olen));
    char *rs = get_ptr(out, "T_PTR_FLD");
    EXPECT_NE(rs, s);
    EXPECT_EQ(orv_is_typed_buffer(rs), 1);
    EXPECT_STREQ(rs, "pointed");
    UBFH *ci = nullptr;
    ASSERT_EQ(tpgetcallinfo(rs, &ci, 1), 1);
    EXPECT_EQ(get_str(ci, "T_STRING_FLD"), "call info");
    tpfree(ci);
    char *inner = get_ptr(out, "T_PTR_FLD", 1);
    tpfree(out);
    EXPECT_EQ(orv_is_typed_buffer(rs), 0);
    EXPECT_EQ(orv_is_typed_buffer(inner), 0);
    tpfree(ub);
}

TEST_F(Wire, SenderRefusals)
{
    char junk[32] = {};
    char *car = alloc("CARRAY", nullptr, 4);
    std::string w = "keep";
    struct
    {
        char *buf;
        long len;
    } cases[] = {{junk, 0}, {car, 5}, {car, -2}};
    for (auto &c : cases)
    {
        tperrno = 0;
        EXPECT_FALSE(buffer_to_wire(c.buf, c.len, w));
        EXPECT_EQ(tperrno, TPEINVAL);
        EXPECT_EQ(w, "keep");  // nothing half-written is left behind
    }
    tpfree(car);
    // pointer fields nested beyond the limit (or a cycle) cannot be sent
    char *a = alloc("UBF", nullptr, 1024);
    char *b = alloc("UBF", nullptr, 1024);
    add_ptr(a, "T_PTR_FLD", b);
    add_ptr(b, "T_PTR_FLD", a);
    EXPECT_FALSE(buffer_to_wire(a, 0, w));
    EXPECT_EQ(w, "keep");
    tpfree(a);
}

TEST_F(Wire, DamagedFormsAreRefused)
{
    char *ub = rich_ubf();
    std::string w;
    ASSERT_TRUE(buffer_to_wire(ub, 0, w));
    tpfree(ub);
    char *out;
    long olen;
    // every truncation
    for (size_t n = 0; n < w.size(); n++)
    {
        out = nullptr;
        tperrno = 0;
        ASSERT_FALSE(buffer_from_wire(w.data(), n, &out, &olen)) << n;
        ASSERT_EQ(tperrno, TPEINVAL) << n;
        ASSERT_EQ(out, nullptr);
    }
    std::string longer = w + "x";
    EXPECT_FALSE(buffer_from_wire(longer.data(), longer.size(), &out, &olen));
    // corrupted bytes: refused or a sound buffer, never a crash or a leak
    std::mt19937 rng(7);
    int accepted = 0;
    for (int i = 0; i < 3000; i++)
    {
        std::string m = w;
        for (int k = 0; k < 1 + i % 3; k++)
            m[rng() % m.size()] ^= char(1 + rng() % 255);
        out = nullptr;
        if (buffer_from_wire(m.data(), m.size(), &out, &olen))
        {
            accepted++;
            EXPECT_EQ(orv_is_typed_buffer(out), 1);
            EXPECT_GE(tptypes(out, nullptr, nullptr), 0);
            tpfree(out);
        }
    }
    EXPECT_LT(accepted, 3000);
}

TEST_F(Wire, UbfImageThatLiesAboutItsSizesIsRefused)
{
    char *ub = alloc("UBF", nullptr, 1024);
    add_str(ub, "T_STRING_FLD", "a");
    char *p = alloc("STRING", nullptr, 4);
    add_ptr(ub, "T_PTR_FLD", p);
    std::string w;
    ASSERT_TRUE(buffer_to_wire(ub, 0, w));
    tpfree(ub);
    size_t magic = w.find("OUBF");  // the image's header: magic, allocated size, used size
    ASSERT_NE(magic, std::string::npos);
    const uint32_t lies[][2] = {{0x00f80000, 0x00040000}, {1024, 0x00040000}, {0x00f80000, 0}, {8, 8}};
    for (auto &l : lies)
    {
        std::string m = w;
        memcpy(&m[magic + 4], &l[0], 4);
        memcpy(&m[magic + 8], &l[1], 4);
        char *out = nullptr;
        long olen;
        EXPECT_FALSE(buffer_from_wire(m.data(), m.size(), &out, &olen)) << l[0] << " " << l[1];
        EXPECT_EQ(out, nullptr);
    }
}

// Inputs the fuzzer found (and the seeds it starts from) stay handled.
TEST_F(Wire, FuzzFindingsStayHandled)
{
    for (auto &[name, w] : fuzz_seeds("wire"))
    {
        char *out = nullptr;
        long olen;
        if (buffer_from_wire(w.data(), w.size(), &out, &olen))
        {
            std::string again;
            EXPECT_TRUE(buffer_to_wire(out, olen, again)) << name;
            tpfree(out);
        }
    }
}

TEST_F(Wire, HeaderLiesAreRefused)
{
    // hand-made forms: version, kind, flags, subtype length, size, payload
    auto form = [](uint8_t ver, uint8_t kind, uint8_t flags, std::string sub, uint64_t size, std::string payload) {
        std::string f;
        f += char(ver);
        f += char(kind);
        f += char(flags);
        f += char(sub.size());
        f += sub;
        f.append(reinterpret_cast<char *>(&size), 8);
        uint64_t n = payload.size();
        f.append(reinterpret_cast<char *>(&n), 8);
        f += payload;
        return f;
    };
    long vsize = Bvsizeof(const_cast<char *>("UBTESTVIEW2"));
    const std::string cases[] = {
        form(2, 1, 0, "", 3, "ab"),                                  // unknown version
        form(1, 9, 0, "", 3, "ab"),                                  // unknown kind
        form(1, 1, 4, "", 3, "ab"),                                  // unknown flag
        form(1, 1, 0, "X", 3, "ab"),                                 // subtype on a STRING
        form(1, 1, 0, "", 1ull << 40, "ab"),                         // size does not match
        form(1, 3, 0, "", 1, "ab"),                                  // CARRAY size vs length
        form(1, 6, 0, "NOSUCHVIEW", 4, "abcd"),                      // unknown view
        form(1, 6, 0, "UBTESTVIEW2", uint64_t(vsize), "short"),      // record of the wrong size
        form(1, 6, 0, std::string("UBTEST\0VIEW2", 12), 4, "abcd"),  // NUL in the name
        form(1, 5, 0, "", 1024, std::string(32, 'U')),               // not a UBF
        form(1, 5, 0, "", 1ull << 33, ""),                           // huge UBF
        form(1, 0, 0, "", 0, "x"),                                   // NULL with data
        form(1, 1, 1, "", 3, "ab"),                                  // call info promised, absent
        form(1, 1, 0, "", 6, std::string("\0\0\0llo", 5)),           // text with a NUL inside
    };
    for (const std::string &c : cases)
    {
        char *out = nullptr;
        long olen;
        tperrno = 0;
        EXPECT_FALSE(buffer_from_wire(c.data(), c.size(), &out, &olen)) << &c - cases;
        EXPECT_NE(tperrno, 0);
        EXPECT_EQ(out, nullptr);
    }
    // the same shapes, told the truth, are taken
    std::string ok = form(1, 1, 0, "", 3, "ab");
    char *out = nullptr;
    long olen;
    ASSERT_TRUE(buffer_from_wire(ok.data(), ok.size(), &out, &olen));
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(olen, 3);
    tpfree(out);
}

// A large body received into a block of its own: texts and byte arrays
// become buffers in that block (with their call info), other kinds are
// copied out of it, and a damaged form in a block is refused as elsewhere.
// What a text buffer goes out as, read back on the other side.
std::string sent_text(char *buf)
{
    std::string w;
    EXPECT_TRUE(buffer_to_wire(buf, 0, w)) << tpstrerror(tperrno);
    char *out = nullptr;
    long olen = -1;
    EXPECT_TRUE(buffer_from_wire(w.data(), w.size(), &out, &olen)) << tpstrerror(tperrno);
    std::string got = out ? std::string(out) : std::string("(none)");
    tpfree(out);
    return got;
}

TEST_F(Wire, SealedTextGoesAtItsKnownLengthAndChangedTextAsItIsNow)
{
    auto copied = [](const char *text) {
        return orv_tpalloc_copy(const_cast<char *>("STRING"), text, long(strlen(text)));
    };
    struct Case
    {
        const char *what;
        std::function<char *()> make;
        const char *want;
    } cases[] = {
        {"copied and sealed",
         [&] {
             char *b = copied("hello world");
             EXPECT_EQ(orv_tpsealtext(b), 0);
             return b;
         },
         "hello world"},
        {"copied, then shortened by its holder",
         [&] {
             char *b = copied("hello world");
             strcpy(b, "hi");
             return b;
         },
         "hi"},
        {"sealed, then its terminator overwritten",
         [&] {
             char *b = copied("hello world");
             orv_tpsealtext(b);
             b[11] = 'X';
             return b;
         },
         "hello worldX"},
        {"sealed, then resized and lengthened",
         [&] {
             char *b = copied("hello world");
             orv_tpsealtext(b);
             b = tprealloc(b, 40);
             strcat(b, " again");
             return b;
         },
         "hello world again"},
        {"filled by hand, sealed",
         [&] {
             char *b = alloc("STRING", nullptr, 20);
             strcpy(b, "abc");
             orv_tpsealtext(b);
             return b;
         },
         "abc"},
        {"received, sealed",
         [&] {
             char *src = copied("from afar");
             std::string w;
             EXPECT_TRUE(buffer_to_wire(src, 0, w));
             tpfree(src);
             char *b = nullptr;
             long n = 0;
             EXPECT_TRUE(buffer_from_wire(w.data(), w.size(), &b, &n));
             EXPECT_EQ(orv_tpsealtext(b), 0);
             return b;
         },
         "from afar"},
    };
    for (Case &c : cases)
    {
        char *b = c.make();
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_EQ(sent_text(b), c.want) << c.what;
        tpfree(b);
    }
}

TEST_F(Wire, ABrokenSealSendsTheOldLengthWhichTheReceiverRefuses)
{
    // the length is not measured again: a zero written inside goes out
    // inside the text, and the receiver refuses it
    char *b = orv_tpalloc_copy(const_cast<char *>("STRING"), "hello world", 11);
    ASSERT_EQ(orv_tpsealtext(b), 0);
    b[2] = '\0';
    std::string w;
    ASSERT_TRUE(buffer_to_wire(b, 0, w));
    char *out = nullptr;
    long olen = 0;
    EXPECT_FALSE(buffer_from_wire(w.data(), w.size(), &out, &olen));
    EXPECT_EQ(tperrno, TPEINVAL);
    tpfree(b);
}

TEST_F(Wire, OnlyLiveTextBuffersCanBeSealed)
{
    char *car = alloc("CARRAY", nullptr, 8);
    char *ub = alloc("UBF", nullptr, 1024);
    char plain[16] = "not a buffer";
    for (char *p : {car, ub, plain, static_cast<char *>(nullptr)})
    {
        tperrno = 0;
        EXPECT_EQ(orv_tpsealtext(p), -1);
        EXPECT_EQ(tperrno, TPEINVAL);
    }
    tpfree(car);
    tpfree(ub);
}

// A large text received into a block is looked through for high bytes as
// it arrives: plain ASCII is known afterwards, anything else is not claimed.
TEST_F(Wire, AReceivedTextKnowsWhetherItArrivedAsPlainAscii)
{
    const size_t big = orv::atmi::FrameBody::FRAME_INPLACE_MIN + 5000;
    struct Case
    {
        const char *what;
        long high_at;  // where a byte of 0x80 or more goes (-1: none)
        bool callinfo;
        size_t piece;  // how much arrives at a time
        bool ascii;
    } cases[] = {
        {"plain", -1, false, 4099, true},
        {"plain, in one piece", -1, false, SIZE_MAX, true},
        {"high first", 0, false, 4099, false},
        {"high in a later piece", long(big) - 3000, false, 4099, false},
        {"high last", long(big) - 1, false, 64, false},
        {"plain, call info after it", -1, true, 4099, true},
    };
    for (Case &c : cases)
    {
        char *src = alloc("STRING", nullptr, long(big) + 1);
        memset(src, 'a', big);
        if (c.high_at >= 0)
            src[c.high_at] = char(0xc3);
        if (c.callinfo)
        {
            char *ci = alloc("UBF", nullptr, 1024);
            add_str(ci, "T_STRING_FLD", "ci\xc3\xa9");
            ASSERT_EQ(tpsetcallinfo(src, reinterpret_cast<UBFH *>(ci), 0), 0);
            tpfree(ci);
        }
        std::string w;
        ASSERT_TRUE(buffer_to_wire(src, 0, w));
        orv::atmi::FrameBody b;
        ASSERT_TRUE(b.make_block(w.size()));
        memcpy(b.data(), w.data(), w.size());
        for (size_t at = 0; at < w.size();)
        {
            at = std::min(w.size(), at + std::min(c.piece, w.size()));
            b.scan_zeros(at);
        }
        char *out = nullptr;
        long olen = 0;
        ASSERT_TRUE(buffer_from_wire(b, &out, &olen)) << c.what << ": " << tpstrerror(tperrno);
        EXPECT_EQ(orv_tpasciilen(out), c.ascii ? long(big) : -1L) << c.what;
        if (c.ascii)
        {
            out = tprealloc(out, olen + 10);  // the holder writes into it now
            EXPECT_EQ(orv_tpasciilen(out), -1L) << c.what;
        }
        tpfree(out);
        tpfree(src);
    }
    // neither a buffer copied in nor a small one received claims it
    char *copied = orv_tpalloc_copy(const_cast<char *>("STRING"), "abc", 3);
    std::string w;
    ASSERT_TRUE(buffer_to_wire(copied, 0, w));
    char *small = nullptr;
    long n = 0;
    ASSERT_TRUE(buffer_from_wire(w.data(), w.size(), &small, &n));
    EXPECT_EQ(orv_tpasciilen(copied), -1L);
    EXPECT_EQ(orv_tpasciilen(small), -1L);
    char plain[8] = "abc";
    EXPECT_EQ(orv_tpasciilen(plain), -1L);
    EXPECT_EQ(orv_tpasciilen(nullptr), -1L);
    tpfree(copied);
    tpfree(small);
}

TEST_F(Wire, BodiesReceivedInBlocksDecodeInPlace)
{
    // scanned: how much of it the receiver looked through for zeros as it
    // arrived, in pieces (0: none, 2: half, 1: all)
    auto in_block = [](const std::string &w, int scanned = 0) {
        orv::atmi::FrameBody b;
        EXPECT_TRUE(b.make_block(w.size()));
        memcpy(b.data(), w.data(), w.size());
        size_t upto = scanned ? w.size() / size_t(scanned) : 0;
        for (size_t at = 0; at < upto; at = std::min(upto, at + 4099))
            b.scan_zeros(std::min(upto, at + 4099));
        return b;
    };
    const size_t big = orv::atmi::FrameBody::FRAME_INPLACE_MIN + 3;
    char *str = alloc("STRING", nullptr, long(big) + 1);
    memset(str, 's', big);
    char *car = alloc("CARRAY", nullptr, long(big));
    memset(car, 0, big);
    char *ub = rich_ubf();
    char *withci = alloc("STRING", nullptr, long(big) + 1);
    memset(withci, 'c', big);
    char *ci = alloc("UBF", nullptr, 1024);
    add_str(ci, "T_STRING_FLD", "ci");
    ASSERT_EQ(tpsetcallinfo(withci, reinterpret_cast<UBFH *>(ci), 0), 0);
    struct Case
    {
        char *buf;
        long len;
        bool adopted;
    } cases[] = {{str, 0, true}, {car, long(big), true}, {withci, 0, true}, {ub, 0, false}};
    for (Case &c : cases)
    {
        std::string w;
        ASSERT_TRUE(buffer_to_wire(c.buf, c.len, w));
        orv::atmi::FrameBody body = in_block(w);
        const char *payload_at = body.data() + 20;
        char *out = nullptr;
        long olen = -1;
        ASSERT_TRUE(buffer_from_wire(body, &out, &olen)) << tpstrerror(tperrno);
        EXPECT_EQ(out == payload_at, c.adopted) << &c - cases;
        EXPECT_EQ(body.empty(), c.adopted);
        EXPECT_EQ(export_text(out, olen), export_text(c.buf, c.len == 0 ? olen : c.len)) << &c - cases;
        if (c.buf == withci)
        {
            UBFH *got = nullptr;
            ASSERT_EQ(tpgetcallinfo(out, &got, 1), 1);
            EXPECT_EQ(get_str(reinterpret_cast<char *>(got), "T_STRING_FLD"), "ci");
            EXPECT_EQ(strlen(out), big);  // its NUL did not land on the call info before it was read
            tpfree(reinterpret_cast<char *>(got));
        }
        // a buffer like any other: it can grow and be freed
        out = tprealloc(out, olen * 2);
        ASSERT_NE(out, nullptr);
        tpfree(out);
    }
    // damaged: a NUL inside the text (in its middle, first or last byte), a
    // byte too many, call info cut short; whether or not the receiver looked
    // for zeros as the body arrived
    std::string w;
    ASSERT_TRUE(buffer_to_wire(withci, 0, w));
    std::string nul = w, nul_first = w, nul_last = w, longer = w + "x", cut = w.substr(0, w.size() - 3);
    nul[20 + big / 2] = '\0';
    nul_first[20] = '\0';
    nul_last[20 + big - 1] = '\0';
    for (int scanned : {0, 1, 2})
    {
        for (const std::string *m : {&nul, &nul_first, &nul_last, &longer, &cut})
        {
            orv::atmi::FrameBody body = in_block(*m, scanned);
            char *out = nullptr;
            long olen;
            tperrno = 0;
            EXPECT_FALSE(buffer_from_wire(body, &out, &olen)) << scanned;
            EXPECT_EQ(tperrno, TPEINVAL);
            EXPECT_EQ(out, nullptr);
        }
        orv::atmi::FrameBody body = in_block(w, scanned);  // the zeros of its call info are no harm
        char *out = nullptr;
        long olen;
        ASSERT_TRUE(buffer_from_wire(body, &out, &olen)) << scanned << ": " << tpstrerror(tperrno);
        EXPECT_EQ(strlen(out), big);
        tpfree(out);
    }
    for (Case &c : cases)
        tpfree(c.buf);
}

}  // namespace
