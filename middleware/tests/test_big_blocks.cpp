// test_big_blocks.cpp - the cache of message-sized blocks and the reused
// scratch string: a block given back serves the next message of a similar
// size, the cache stays within its bounds, and scratch memory goes back
// after a peak.
#include <orv/std/big_blocks.hpp>
#include <orv/std/scratch.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(BigBlocks, AGivenBackBlockServesTheNextSimilarSize)
{
    // a size no other test leaves in the cache
    void *a = orv::big_alloc(23u << 20);
    ASSERT_NE(a, nullptr);
    orv::big_free(a);
    void *b = orv::big_alloc((23u << 20) - 100);
    EXPECT_EQ(a, b);  // reused, not mapped anew
    orv::big_free(b);
    // a request far below the cached block is not served by it
    void *small = orv::big_alloc(9u << 20);
    EXPECT_NE(small, b);
    EXPECT_GE(orv::big_capacity(small), 9u << 20);
    orv::big_free(small);
    // nor one above it (a mapping is a whole number of huge pages)
    void *larger = orv::big_take_cached(orv::big_capacity(b) + 1);
    EXPECT_EQ(larger, nullptr);
    // blocks below the cache's size and plain malloc'ed ones are accepted
    orv::big_free(orv::big_alloc(100));
    orv::big_free(malloc(200));
    orv::big_free(nullptr);
}

TEST(BigBlocks, TheCacheIsBounded)
{
    // more blocks than it keeps: the later ones are kept, never all
    std::vector<void *> v;
    for (int i = 0; i < 12; i++)
        v.push_back(orv::big_alloc(size_t(1 + i % 2) << 20));
    for (void *p : v)
        orv::big_free(p);
    int found = 0;
    for (int i = 0; i < 12; i++)
        if (void *p = orv::big_take_cached(1u << 20))
        {
            found++;
            free(p);
        }
    EXPECT_GT(found, 0);
    EXPECT_LT(found, 12);
    // a block larger than the cache may hold at all goes back to the system
    void *huge = orv::big_alloc(200u << 20);
    ASSERT_NE(huge, nullptr);
    orv::big_free(huge);
    EXPECT_EQ(orv::big_take_cached(200u << 20), nullptr);
}

long rss_bytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    if (f)
        fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Past 32 MiB malloc would map every message-sized object afresh (a page
// fault per page, per message): after the first such block they come from
// its heap, and the memory still goes back once the cache lets them go.
TEST(BigBlocks, LargeBlocksComeFromTheHeapAndGoBackWhenIdle)
{
    if (getenv("MALLOC_MMAP_THRESHOLD_") || getenv("GLIBC_TUNABLES"))
        GTEST_SKIP() << "malloc is tuned by the environment";
    const size_t big = 48u << 20;
    char *a = static_cast<char *>(orv::big_alloc(big));
    ASSERT_NE(a, nullptr);
    size_t mapped = mallinfo2().hblkhd;
    void *other = malloc(big);  // an object of the message's size made by someone else
    EXPECT_EQ(mallinfo2().hblkhd, mapped) << "a fresh mapping, not the heap";
    free(other);
    memset(a, 1, big);
    orv::big_free(a);
    long held = rss_bytes();
    usleep(2200 * 1000);
    EXPECT_EQ(orv::big_take_cached(1u << 20), nullptr);  // lets the idle block go
    long after = rss_bytes();
    EXPECT_LT(after, held - long(big / 2)) << "held " << (held >> 20) << " MiB, then " << (after >> 20) << " MiB";
}

// The largest blocks are mappings of their own, aligned for huge pages; the
// pages of one take memory only once written, and all of it goes back when
// the cache lets the block go.
TEST(BigBlocks, LargestBlocksAreMappedAndTakeMemoryOnlyWhereWritten)
{
    const size_t n = 40u << 20;
    long before = rss_bytes();
    char *a = static_cast<char *>(orv::big_alloc(n));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(uintptr_t(a) % (2u << 20), 0u);
    EXPECT_GE(orv::big_capacity(a), n);
    EXPECT_LT(rss_bytes(), before + long(8u << 20)) << "reserved, not taken";
    memset(a, 7, n / 2);
    memset(a + n - 10, 9, 10);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[n - 1], 9);
    // a realloc within it stays, one past it moves with the contents
    EXPECT_EQ(orv::big_realloc(a, n, n), a);
    char *b = static_cast<char *>(orv::big_realloc(a, n, orv::big_capacity(a) + 1));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[n / 2 - 1], 7);
    EXPECT_EQ(b[n - 1], 9);
    orv::big_free(b);
    long held = rss_bytes();
    usleep(2200 * 1000);
    EXPECT_EQ(orv::big_take_cached(1u << 20), nullptr);  // lets the idle blocks go
    EXPECT_LT(rss_bytes(), held - long(n / 4));
}

TEST(BigBlocks, ReallocKeepsTheContents)
{
    char *p = static_cast<char *>(orv::big_alloc(100));
    memcpy(p, "abc", 4);
    p = static_cast<char *>(orv::big_realloc(p, 4, 5u << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(orv::big_realloc(p, 4, 10), p);  // large enough already
    orv::big_free(p);
}

TEST(Scratch, KeepsItsMemoryAndGivesBackAPeak)
{
    orv::Scratch s;
    s.buf.assign(4u << 20, 'x');
    const char *mem = s.buf.data();
    s.settle(s.buf.size());
    s.buf.clear();
    s.buf.append(3u << 20, 'y');
    s.settle(s.buf.size());
    EXPECT_EQ(s.buf.data(), mem);  // the same memory for the next large message
    int kept = 0;
    while (s.buf.capacity() >= (4u << 20) && kept < 1000)
    {
        s.buf.assign(100, 'z');
        s.settle(s.buf.size());
        kept++;
    }
    EXPECT_GT(kept, 1);  // not given back after one small message
    EXPECT_LT(kept, 1000);
    EXPECT_LT(s.buf.capacity(), 1u << 20);
}

}  // namespace
