// Tests of the small utilities of the standard library: error texts, Base64,
// the pool allocator, the configuration helpers and the key=value codec.
#include <gtest/gtest.h>

#include <orvstd.h>

#include <orv/std/base64.hpp>
#include <orv/std/env_int.hpp>
#include <orv/std/kv_lines.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Checks small library calls against fixed expected results, largely from tables that put accepted
// and refused input side by side. The error code belongs to a thread and the environment to the
// whole process, so the error test ends by clearing Nerror and the run directory test puts its
// variable back. The allocator tests lean on freed blocks being handed out again: they compare
// addresses and block contents across several requests. Parsers are checked for what they refuse
// as much as for what they return.
TEST(OrvstdError, NerrorIsPerThreadAndDetailFollowsTheCode)
{
    orv_Nset_error_fmt(NEFORMAT, "token [x] is bad");
    EXPECT_EQ(Nerror, NEFORMAT);
    EXPECT_STREQ(Nstrerror(NEFORMAT), "Invalid format: token [x] is bad");
    // another code, or a later error, does not show the stale detail
    EXPECT_STREQ(Nstrerror(NEINVAL), "Invalid argument");
    // Starts at -1 so that a 0 afterwards can only come from the new thread.
    int other = -1;
    std::thread([&] { other = Nerror; }).join();
    EXPECT_EQ(other, 0);
    // A plain assignment carries no detail text and makes the earlier one stale, so NEFORMAT gets
    // its bare text again.
    Nerror = NEINVAL;
    EXPECT_STREQ(Nstrerror(NEFORMAT), "Invalid format");
    EXPECT_STREQ(Nstrerror(999), "Unknown error");
    EXPECT_STREQ(Nstrerror(-3), "Unknown error");
    for (int e = NMINVAL; e <= NMAXVAL; e++)
        EXPECT_GT(strlen(Nstrerror(e)), 0u) << e;
    Nerror = 0;
}

TEST(OrvstdBase64, RoundTripsAndKnownVectors)
{
    // The lengths cover each remainder modulo 3: one byte left over gives two pads, two give one,
    // none gives no pad. For "f", 0x66 splits into 011001 (25, Z) and 10 filled up to 100000 (32,
    // g).
    struct
    {
        const char *plain, *coded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto &c : cases)
    {
        EXPECT_EQ(orv::base64_encode(c.plain, strlen(c.plain)), c.coded);
        std::string out;
        ASSERT_TRUE(orv::base64_decode(c.coded, out)) << c.coded;
        EXPECT_EQ(out, c.plain);
    }
    std::string all;
    // Every byte value once, zero included, so the length has to come from size(). 256 leaves a
    // remainder of 1 and ends in two pads.
    for (int i = 0; i < 256; i++)
        all += char(i);
    std::string back;
    ASSERT_TRUE(orv::base64_decode(orv::base64_encode(all.data(), all.size()), back));
    EXPECT_EQ(back, all);
}

TEST(OrvstdBase64, StrictDecoderRefusesMalformedText)
{
    using namespace std::literals;
    // The sv suffix keeps the full literal length, so the zero byte in "Zm9\0" is seen as a fourth
    // character. In "Zh==", h is 33 or 100001, whose low four bits should be 0000; accepting it
    // would give the byte "f" a second spelling beside "Zg==".
    const std::string_view bad[] = {
        "Zg="sv,         // length
        "Zg"sv,          // length
        "Z==="sv,        // too much padding
        "Zg==Zg=="sv,    // padding inside
        "Zm9v\n"sv,      // whitespace
        "Zm$v"sv,        // character
        "Zm\xc3\xa9"sv,  // bytes beyond ASCII
        "Zm9\0"sv,       // a zero byte
        "Zh=="sv,        // non-zero bits after the last byte
        "Zm9="sv,        // the same with one pad
        "=Zm9"sv,        // pad first
        "Zm=v"sv,        // pad in the middle
    };
    for (std::string_view b : bad)
    {
        std::string out;
        EXPECT_FALSE(orv::base64_decode(b, out)) << b;
    }
}

TEST(OrvstdFpmalloc, BlocksAreUsableAndClassesNeverMix)
{
    // a freed big block must not come back for a small request, and vice versa
    std::vector<size_t> sizes = {0, 1, 100, 256, 257, 1000, 4096, 5000, 70000};
    // From the second round on, requests can be met with blocks freed in the round before, so
    // reused blocks get the same checks as new ones.
    for (int round = 0; round < 3; round++)
    {
        std::vector<void *> blocks;
        for (size_t s : sizes)
        {
            char *p = static_cast<char *>(orv_fpmalloc(s, 0));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            // Fills the whole requested size, so a block too short for its class would be overrun.
            // Size 0 also has to return a real pointer.
            memset(p, 0xab, s);
            blocks.push_back(p);
        }
        for (void *p : blocks)
            orv_fpfree(p);
    }
    void *big = orv_fpmalloc(3000, 0);
    orv_fpfree(big);
    // The small request comes between the free and the second request for 3000 bytes, which must
    // still find the freed block.
    void *small = orv_fpmalloc(10, 0);
    EXPECT_NE(small, big);
    void *again = orv_fpmalloc(3000, 0);
    EXPECT_EQ(again, big);  // reused within its own class
    orv_fpfree(small);
    orv_fpfree(again);
    orv_fpfree(nullptr);
}

TEST(OrvstdFpmalloc, RefusesUnknownFlagsAndDoubleFree)
{
    EXPECT_EQ(orv_fpmalloc(10, 7), nullptr);
    EXPECT_EQ(Nerror, NEINVAL);
    void *p = orv_fpmalloc(10, 0);
    orv_fpfree(p);
    orv_fpfree(p);  // logged, not a second entry on the free list
    // If the second free had put p on the list twice, these two requests would both return it and
    // two owners would share one block.
    void *a = orv_fpmalloc(10, 0);
    void *b = orv_fpmalloc(10, 0);
    EXPECT_NE(a, b);
    orv_fpfree(a);
    orv_fpfree(b);
}

TEST(OrvstdFpmalloc, ManyThreadsGetDistinctBlocks)
{
    std::vector<std::thread> th;
    std::atomic<int> failures{0};
    // t is captured by value because the loop variable moves on while the thread runs.
    for (int t = 0; t < 8; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++)
            {
                // Sizes run from 0 to 19999 and wrap: for t = 1, i = 540 gives 19981 and i = 541
                // gives 18. Threads at the same i ask for nearly equal sizes and so compete for
                // the same classes.
                size_t sz = size_t((i * 37 + t) % 20000);
                auto *p = static_cast<unsigned char *>(orv_fpmalloc(sz, 0));
                memset(p, t, sz);
                // A block handed to two threads at once would show the other thread's number.
                // Looking at every 97th byte keeps the loop cheap.
                for (size_t k = 0; k < sz; k += 97)
                    if (p[k] != t)
                        failures++;
                orv_fpfree(p);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(OrvstdEnv, RundirAndGetenv)
{
    setenv("ORV_TEST_X", "v", 1);
    EXPECT_STREQ(orv_getenv("ORV_TEST_X", "d"), "v");
    EXPECT_STREQ(orv_getenv("ORV_TEST_UNSET_Y", "d"), "d");
    EXPECT_STREQ(orv_getenv("ORV_TEST_UNSET_Y", nullptr), "");
    const char *old = getenv("ORV_RUNDIR");
    // Copies the value, because the pointer from getenv may not survive the changes to the
    // environment below.
    std::string keep = old ? old : "";
    unsetenv("ORV_RUNDIR");
    EXPECT_EQ(std::string(orv_rundir()), "/tmp/orvane-" + std::to_string(getuid()));
    setenv("ORV_RUNDIR", "/tmp/some/dom", 1);
    // The new value shows at once, so the path is not fixed by the first call.
    EXPECT_STREQ(orv_rundir(), "/tmp/some/dom");
    // A null pointer means the variable was unset, which is not the same as set to an empty
    // string.
    if (old)
        setenv("ORV_RUNDIR", keep.c_str(), 1);
    else
        unsetenv("ORV_RUNDIR");
}

TEST(OrvstdEnvInt, BoundedWholeNumbersOnly)
{
    // One optional sign, then decimal digits to the end, with both bounds included: 5 passes in
    // 1..5 and 6 does not. strtol alone would skip the leading blank and stop quietly at the s of
    // "5s". The 20-digit number does not fit a long and is refused, not clamped.
    struct
    {
        const char *text;
        long min, max;
        bool ok;
        long value;
    } cases[] = {
        {"5", 1, 5, true, 5},
        {"+5", 1, 5, true, 5},
        {"-3", -5, 5, true, -3},
        {"6", 1, 5, false, 0},
        {"0", 1, 5, false, 0},
        {"", 1, 5, false, 0},
        {"5s", 1, 5, false, 0},
        {" 5", 1, 5, false, 0},
        {"0x5", 0, 99, false, 0},
        {"++5", 1, 5, false, 0},
        {"+-5", -9, 9, false, 0},
        {"-", -9, 9, false, 0},
        {"99999999999999999999", LONG_MIN, LONG_MAX, false, 0},
    };
    for (const auto &c : cases)
    {
        long v = 777;
        EXPECT_EQ(orv::parse_long(c.text, c.min, c.max, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 777) << c.text << ": untouched on refusal";
    }

    long v = 0;
    std::string why;
    unsetenv("ORV_TEST_NUMBER");
    ASSERT_TRUE(orv::env_long("ORV_TEST_NUMBER", 1, 9, 4, v, why));
    EXPECT_EQ(v, 4) << "unset: the default";
    // parse_long refuses an empty text, so env_long has to treat this case as unset before it
    // parses.
    setenv("ORV_TEST_NUMBER", "", 1);
    ASSERT_TRUE(orv::env_long("ORV_TEST_NUMBER", 1, 9, 4, v, why));
    EXPECT_EQ(v, 4) << "empty: the default";
    setenv("ORV_TEST_NUMBER", "10", 1);
    EXPECT_FALSE(orv::env_long("ORV_TEST_NUMBER", 1, 9, 4, v, why));
    EXPECT_EQ(why, "ORV_TEST_NUMBER=[10] is not a whole number in 1..9");
    // A long value is cut to its first 32 characters in the message, with dots to mark the cut.
    setenv("ORV_TEST_NUMBER", std::string(100, '7').c_str(), 1);
    EXPECT_FALSE(orv::env_long("ORV_TEST_NUMBER", 1, 9, 4, v, why));
    EXPECT_EQ(why, "ORV_TEST_NUMBER=[" + std::string(32, '7') + "...] is not a whole number in 1..9");
    unsetenv("ORV_TEST_NUMBER");
}

TEST(OrvstdKvLines, OneValuePerLineBothWays)
{
    std::string text;
    orv::kv_put(text, "pid", 42);
    // A newline would end the record early, so it is written as a question mark, as is the control
    // byte 0x7f.
    orv::kv_put(text, "prog", "two\nlines\x7f");
    orv::kv_put(text, "svc", "A=B");
    orv::kv_put(text, "svc", "");
    EXPECT_EQ(text, "pid=42\nprog=two?lines?\nsvc=A=B\nsvc=\n");

    // A vector of pairs keeps repeated keys and their order; a map would lose one of the two svc
    // lines.
    std::vector<std::pair<std::string, std::string>> seen;
    // Lines without an equals sign are skipped, the split is at the first one, so A=B stays whole,
    // and a last line needs no newline.
    orv::kv_each(text + "junk line\n\nlast=no newline",
                 [&](std::string_view k, std::string_view v) { seen.emplace_back(k, v); });
    const std::vector<std::pair<std::string, std::string>> want = {
        {"pid", "42"}, {"prog", "two?lines?"}, {"svc", "A=B"}, {"svc", ""}, {"last", "no newline"}};
    EXPECT_EQ(seen, want);
}

TEST(OrvstdText, AsciiSpanStopsAtTheFirstZeroOrHighByte)
{
    // stops in every position of the wide and the narrow steps and the tail
    const size_t lengths[] = {0, 1, 63, 64, 127, 128, 129, 255, 256, 300, 4099};
    // Zero, the lowest byte with the high bit set and the highest one.
    const unsigned char stops[] = {0, 0x80, 0xff};
    for (size_t n : lengths)
    {
        std::string s(n, 'a');
        for (size_t i = 0; i < n; i++)
            s[i] = char('a' + i % 26);
        ASSERT_EQ(orv_ascii_span(s.data(), n), n) << n;
        // Tries each position below 140, which takes in the edges at 64 and 128, then every 97th
        // to keep the 4099-byte case short.
        for (unsigned char stop : stops)
            for (size_t at = 0; at < n; at += at < 140 ? 1 : 97)
            {
                std::string t = s;
                t[at] = char(stop);
                if (at + 3 < n)
                    t[at + 3] = 0;  // a later stop changes nothing
                ASSERT_EQ(orv_ascii_span(t.data(), n), at) << n << " stop " << int(stop) << " at " << at;
            }
    }
}
