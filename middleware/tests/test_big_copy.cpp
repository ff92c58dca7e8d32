// test_big_copy.cpp - the copies of message bytes: every byte arrives at
// any size, offset and relative alignment of the two sides (the shared
// copies of many MiB included), and the text copy finds the first zero
// wherever it lies.
#include <orvstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// a source of n bytes that differ from their neighbours, without zeros
std::vector<char> pattern(size_t n)
{
    std::vector<char> v(n + 64);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = char(1 + (i * 131 + (i >> 12)) % 255);
    return v;
}

TEST(BigCopy, EveryByteAtAnySizeAndAlignment)
{
    const size_t sizes[] = {0, 1, 127, 128, 129, (16u << 10) + 3, (8u << 20) - 1, 8u << 20, (17u << 20) + 77};
    // a target a few bytes after its source in the page is a slow case of
    // the library's own copy: those must be right all the same
    const size_t offs[][2] = {{0, 0}, {0, 16}, {5, 0}, {3, 4090}};
    for (size_t n : sizes)
        for (auto &o : offs)
        {
            std::vector<char> src = pattern(n + 4096);
            std::vector<char> dst(n + 8192, 0);
            orv_big_copy(dst.data() + o[1], src.data() + o[0], n);
            ASSERT_EQ(memcmp(dst.data() + o[1], src.data() + o[0], n), 0) << n << " at " << o[0] << "/" << o[1];
            ASSERT_EQ(dst[o[1] + n], 0) << "wrote past the end, n=" << n;
            if (o[1] > 0)
                ASSERT_EQ(dst[o[1] - 1], 0) << "wrote before the start, n=" << n;
        }
}

TEST(BigCopy, TextFindsTheFirstZeroWhereverItLies)
{
    const size_t big = (17u << 20) + 77;  // copied in several shared parts
    struct Case
    {
        size_t n;
        std::vector<size_t> zeros;
    } cases[] = {
        {100, {}},
        {100, {0}},
        {100, {99}},
        {300, {200, 130}},                        // the earlier one, in the vector part
        {(64u << 10), {(16u << 10) - 1, 40000}},  // across pieces
        {big, {}},
        {big, {big - 1}},                      // the last part's tail
        {big, {(9u << 20) + 5, (13u << 20)}},  // a helper's part, not the caller's
        {big, {(13u << 20), 10}},              // the caller's part wins
    };
    for (const Case &c : cases)
    {
        std::vector<char> src = pattern(c.n);
        size_t want = c.n;
        for (size_t z : c.zeros)
        {
            src[z] = 0;
            want = std::min(want, z);
        }
        std::vector<char> dst(c.n + 1, 'x');
        EXPECT_EQ(orv_big_copy_text(dst.data(), src.data(), c.n), want) << c.n;
        EXPECT_EQ(memcmp(dst.data(), src.data(), c.n), 0) << c.n;
    }
}

// The signal mask of each live thread of this process but `skip`, from
// /proc: a thread on its way out shows "Threads: 0" and no mask.
std::vector<unsigned long long> other_masks(const std::vector<long> &skip)
{
    std::vector<unsigned long long> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d))
    {
        long tid = atol(e->d_name);
        if (tid <= 0 || std::find(skip.begin(), skip.end(), tid) != skip.end())
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        bool live = false;
        while (std::getline(f, line))
        {
            if (line.rfind("Threads:", 0) == 0)
                live = std::stol(line.substr(8)) > 0;
            if (line.rfind("SigBlk:", 0) == 0 && live)
                out.push_back(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    closedir(d);
    return out;
}

TEST(BigCopy, CopyHelpersTakeNoSignals)
{
    // a Ctrl-C must interrupt the caller's wait, not land in a copy: every
    // helper thread of a shared copy blocks all signals
    const size_t n = 24u << 20;
    std::vector<char> src = pattern(n), dst(n);
    std::atomic<bool> done{false};
    std::atomic<long> copier_tid{0};
    std::thread copier([&] {
        copier_tid = syscall(SYS_gettid);
        for (int i = 0; i < 30; i++)
            orv_big_copy(dst.data(), src.data(), n);
        done = true;
    });
    while (copier_tid == 0)
        std::this_thread::yield();
    const std::vector<long> known = {long(getpid()), long(syscall(SYS_gettid)), copier_tid.load()};
    size_t helpers = 0;
    const unsigned long long sigint = 1ull << (SIGINT - 1);
    while (!done)
        for (unsigned long long mask : other_masks(known))
        {
            helpers++;
            EXPECT_NE(mask & sigint, 0u) << "a copy helper takes SIGINT";
        }
    copier.join();
    EXPECT_GT(helpers, 0u);  // some were seen at work
    EXPECT_EQ(memcmp(dst.data(), src.data(), n), 0);
}

}  // namespace
