// test_event_loop.cpp - the event loop's registrations: named by id rather
// than by descriptor, safe to change from handlers, and muted by group.
#include <gtest/gtest.h>

#include <orv/atmi/event_loop.hpp>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

using orv::atmi::EventLoop;

// Owns both ends and closes them when the test's scope ends. It should stay where it was made,
// since a copy would close the same descriptors again.
struct Pipe
{
    int r = -1, w = -1;
    Pipe()
    {
        // If pipe() fails both members stay -1, and the destructor skips them.
        int p[2];
        if (pipe(p) == 0)
            r = p[0], w = p[1];
    }
    ~Pipe()
    {
        for (int fd : {r, w})
            if (fd >= 0)
                close(fd);
    }
    // Makes the read end ready. The handlers in these tests do not read the byte, so the
    // descriptor stays ready in later rounds.
    void poke() const { ASSERT_EQ(write(w, "x", 1), 1); }
};

TEST(EventLoop, HandlerRemovedInTheSameRoundDoesNotRun)
{
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Pipe a, b;
    a.poke();
    b.poke();
    int ran = 0;
    // Declared ahead of the handlers, which capture them by reference: the first handler needs ib
    // before add has returned it.
    EventLoop::Id ia = 0, ib = 0;
    // whichever runs first removes the other
    ia = loop.add(a.r, EPOLLIN, [&](int, uint32_t) { ran++, loop.remove(ib); });
    ib = loop.add(b.r, EPOLLIN, [&](int, uint32_t) { ran++, loop.remove(ia); });
    // add reports failure as id 0.
    ASSERT_NE(ia, 0u);
    ASSERT_NE(ib, 0u);
    EXPECT_EQ(loop.add(a.r, EPOLLIN, [](int, uint32_t) {}), 0u) << "one descriptor, one registration";
    EXPECT_EQ(errno, EEXIST);
    // Both pipes were ready, yet one handler counts, because it removed the other before its turn.
    EXPECT_EQ(loop.run_once(1000), 1);
    EXPECT_EQ(ran, 1);
    // remove returns 0 for the survivor and ENOENT for the other, so the sum is ENOENT whichever
    // ran first.
    EXPECT_EQ(loop.remove(ia) + loop.remove(ib), ENOENT) << "one of them is gone";
    EXPECT_EQ(loop.run_once(0), 0);
}

// A descriptor closed by its owner and its number reused for another file
// of someone else's: removing the stale registration leaves the new one.
TEST(EventLoop, StaleRemoveLeavesTheReusedDescriptorAlone)
{
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Pipe user, other;
    int mine = 0, theirs = 0;
    EventLoop::Id stale = loop.add(user.r, EPOLLIN, [&](int, uint32_t) { mine++; });
    ASSERT_NE(stale, 0u);
    int num = user.r;
    ASSERT_EQ(dup2(other.r, num), num);  // closes the user's file, reuses the number
    // Must succeed although the stale entry, still on record, carries the same number.
    EventLoop::Id fresh = loop.add(num, EPOLLIN, [&](int, uint32_t) { theirs++; });
    ASSERT_NE(fresh, 0u);
    // Removing by descriptor number here would take the fresh registration out of the loop, and
    // the poke below would go unseen.
    EXPECT_EQ(loop.remove(stale), 0);
    other.poke();
    EXPECT_EQ(loop.run_once(1000), 1);
    EXPECT_EQ(theirs, 1);
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(loop.remove(fresh), 0);
}

TEST(EventLoop, MutedGroupNoLongerWakesTheLoop)
{
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Pipe ours, theirs, late;
    // Its address alone names the group; the value is not used.
    const char group = 0;
    int ran_ours = 0, ran_theirs = 0;
    EventLoop::Id io = loop.add(
        ours.r, EPOLLIN, [&](int, uint32_t) { ran_ours++; }, &group);
    // Added without a group, so the mute must leave it working.
    loop.add(theirs.r, EPOLLIN, [&](int, uint32_t) { ran_theirs++; });
    ours.poke();
    loop.mute(&group);
    EventLoop::Id il = loop.add(
        late.r, EPOLLIN, [&](int, uint32_t) { ran_ours++; }, &group);
    ASSERT_NE(il, 0u) << "a muted group's add is recorded";
    late.poke();
    // Both muted pipes hold an unread byte here, one added before the mute and one after it.
    EXPECT_EQ(loop.run_once(0), 0) << "ready, but muted";
    theirs.poke();
    EXPECT_EQ(loop.run_once(1000), 1);
    EXPECT_EQ(ran_theirs, 1);
    EXPECT_EQ(ran_ours, 0);
    EXPECT_EQ(loop.remove(io), 0) << "muted entries stay known";
    EXPECT_EQ(loop.remove(il), 0);
}

TEST(EventLoop, ModifyChangesWhatWakesIt)
{
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Pipe p;
    uint32_t seen = 0;
    // The write end of an empty pipe is writable at once, so the quiet first round is due to the
    // empty event mask and not to the descriptor.
    EventLoop::Id id = loop.add(p.w, 0, [&](int, uint32_t ev) { seen |= ev; });
    EXPECT_EQ(loop.run_once(0), 0) << "nothing asked for";
    ASSERT_EQ(loop.modify(id, EPOLLOUT), 0);
    EXPECT_EQ(loop.run_once(1000), 1);
    EXPECT_TRUE(seen & EPOLLOUT);
    // An id that was not handed out gives ENOENT as the return value.
    EXPECT_EQ(loop.modify(id + 100, EPOLLOUT), ENOENT);
}

}  // namespace
