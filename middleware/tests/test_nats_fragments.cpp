// test_nats_fragments.cpp - large frames split into parts for NATS and put
// together again: whole frames come back byte for byte, and parts that do
// not fit together are refused without holding their memory.
#include "transport/nats/fragments.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace orv::atmi::natsnet;

namespace {

std::string frame_of(size_t n)
{
    std::string f(n, '\0');
    for (size_t i = 0; i < n; i++)
        f[i] = (char)(i * 131 + 7);
    f[0] = 1;  // a frame's length prefix, never the part magic
    return f;
}

// Feed parts in the given order; the last result and what came out.
int feed(Reassembly &r, const std::vector<std::string> &parts, const std::vector<size_t> &order, std::string &out,
         std::string &why)
{
    int rc = 0;
    int64_t first = 0;
    for (size_t i : order)
    {
        rc = r.add("n1-s1", parts[i].data(), parts[i].size(), out, first, why);
        if (rc != 0)
            return rc;
    }
    return rc;
}

}  // namespace

TEST(NatsFragments, PartsInOrderGiveTheFrameBack)
{
    for (size_t size : {70001u, 1024u * 1024u + 3u, 5u * 1024u * 1024u})
    {
        std::string f = frame_of(size), out, why;
        auto parts = split_frame(f, 64 * 1024);
        ASSERT_GE(parts.size(), 2u);
        for (auto &p : parts)
        {
            EXPECT_LE(p.size(), 64u * 1024u);
            EXPECT_TRUE(is_part(p.data(), p.size()));
        }
        EXPECT_FALSE(is_part(f.data(), f.size()));
        Reassembly r;
        std::vector<size_t> order;
        for (size_t i = 0; i < parts.size(); i++)
            order.push_back(i);
        ASSERT_EQ(feed(r, parts, order, out, why), 1) << why;
        EXPECT_EQ(out, f);
    }
}

TEST(NatsFragments, PartsThatDoNotFitTogetherAreRefused)
{
    std::string f = frame_of(10000), out, why;
    auto parts = split_frame(f, 1028);  // 1000 bytes of the frame per part
    struct Case
    {
        const char *name;
        std::vector<size_t> order;
    } cases[] = {
        {"a part before the first", {1, 0, 2}},
        {"a part twice", {0, 1, 1}},
        {"a part left out", {0, 2}},
    };
    for (auto &c : cases)
    {
        Reassembly r;
        EXPECT_EQ(feed(r, parts, c.order, out, why), -1) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // a first part that claims more than any frame may be
    std::string big = parts[0];
    uint64_t huge = 1ull << 40;
    memcpy(big.data() + 20, &huge, sizeof huge);
    Reassembly r;
    int64_t first = 0;
    EXPECT_EQ(r.add("n1-s1", big.data(), big.size(), out, first, why), -1);
    // parts of one frame from another sender do not complete it
    Reassembly r2;
    EXPECT_EQ(r2.add("n1-s1", parts[0].data(), parts[0].size(), out, first, why), 0);
    EXPECT_EQ(r2.add("n2-s1", parts[1].data(), parts[1].size(), out, first, why), -1);
}
