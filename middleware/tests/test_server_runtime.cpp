// test_server_runtime.cpp - the server runtime as C programs use it: a server
// forked from the test runs _tmstartserver with C services, the test calls it.
// Covers what Python servers cannot reach: tpreturn/tpforward that unwind to
// the dispatcher, services advertised by the dispatch table, the poller's
// user descriptors and callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <atmisrv.h>

#include "poller.hpp"
#include "test_transport_env.hpp"

namespace {

// ---- the forked server ---------------------------------------------------------

int G_pipe[2] = {-1, -1};  // the test writes, the server's poller watches the read end
int G_polls = 0;           // before-poll callback runs
int G_periods = 0;         // periodic callback runs
int G_fd_events = 0;       // descriptor callback runs
int G_after_return = 0;    // code after tpreturn that must never run

char *string_reply(const std::string &s)
{
    char *b = tpalloc((char *)"STRING", nullptr, static_cast<long>(s.size() + 1));
    strcpy(b, s.c_str());
    return b;
}

// Replies with the counters of the callbacks as "polls periods fdevents after".
void STATS(TPSVCINFO *svc)
{
    std::string s = std::to_string(G_polls > 0) + " " + std::to_string(G_periods) + " " + std::to_string(G_fd_events) +
                    " " + std::to_string(G_after_return);
    tpreturn(TPSUCCESS, 0, string_reply(s), 0, 0);
    G_after_return++;
}

void UPPER(TPSVCINFO *svc)
{
    std::string s = svc->data ? svc->data : "";
    for (auto &c : s)
        c = static_cast<char>(toupper(c));
    tpreturn(TPSUCCESS, 0, string_reply(s), 0, 0);
    G_after_return++;
}

void TOUPPER_FWD(TPSVCINFO *svc)
{
    tpforward((char *)"UPPER", svc->data, 0, 0);
    G_after_return++;
}

void FAILING(TPSVCINFO *svc)
{
    tpreturn(TPFAIL, 42, svc->data, 0, 0);
    G_after_return++;
}

void SILENT(TPSVCINFO *svc) {}

int on_fd(int fd, unsigned int events, void *ptr1)
{
    char buf[64];
    if (read(fd, buf, sizeof buf) > 0)
        G_fd_events++;
    return ptr1 == &G_pipe ? 0 : -1;
}

int before_poll()
{
    G_polls++;
    return 0;
}

int periodic()
{
    G_periods++;
    return 0;
}

int server_init(int argc, char **argv)
{
    if (tpadvertise_full((char *)"UPPER", UPPER, nullptr) != 0 ||
        tpadvertise_full((char *)"FWD", TOUPPER_FWD, (char *)"FWDFN") != 0 ||
        tpadvertise_full((char *)"FAILING", FAILING, nullptr) != 0 ||
        tpadvertise_full((char *)"SILENT", SILENT, nullptr) != 0)
        return -1;
    if (tpext_addb4pollcb(before_poll) != 0 || tpext_addperiodcb(1, periodic) != 0 ||
        tpext_addpollerfd(G_pipe[0], 0x1 /* POLLIN */, &G_pipe, on_fd) != 0)
        return -1;
    // the same descriptor twice is refused
    if (tpext_addpollerfd(G_pipe[0], 0x1, nullptr, on_fd) != -1 || tperrno != TPEMATCH)
        return -1;
    return 0;
}

tmdsptchtbl_t G_table[] = {
    {(char *)"STATS", (char *)"STATS", STATS, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

[[noreturn]] void run_server()
{
    tmsvrargs_t args{};
    args.svctab = G_table;
    args.p_tpsvrinit = server_init;
    char prog[] = "cserver";
    char *argv[] = {prog, nullptr};
    int rc = _tmstartserver(1, argv, &args);
    _exit(rc == 0 ? 0 : 3);
}

// ---- the test's side ---------------------------------------------------------------

class ServerRuntime : public orvtest::DomainTest
{
protected:
    void SetUp() override
    {
        orvtest::DomainTest::SetUp();
        setenv("ORV_ULOG", base_.c_str(), 1);
        ASSERT_EQ(pipe(G_pipe), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0)
            run_server();
        close(G_pipe[0]);
        // ready once its table service answers
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (call("STATS", "") < 0 && tperrno == TPENOENT && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void TearDown() override
    {
        close(G_pipe[1]);
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "server status " << st;
        }
        orvtest::DomainTest::TearDown();
    }

    // calls svc with a STRING buffer; -1 on failure (tperrno set), else 0
    int call(const char *svc, const std::string &in)
    {
        char *ibuf = string_reply(in);
        char *obuf = tpalloc((char *)"STRING", nullptr, 16);
        long olen = 0;
        int rc = tpcall((char *)svc, ibuf, 0, &obuf, &olen, 0);
        int err = tperrno;
        reply_ = obuf ? obuf : "";
        tpfree(ibuf);
        tpfree(obuf);
        tperrno = err;
        return rc;
    }

    pid_t pid_ = -1;
    std::string reply_;
};

TEST_F(ServerRuntime, TpreturnUnwindsToTheDispatcher)
{
    ASSERT_EQ(call("UPPER", "abc"), 0) << tpstrerror(tperrno);
    EXPECT_EQ(reply_, "ABC");
    // forwarded by FWD, answered by UPPER, nothing after tpforward ran
    ASSERT_EQ(call("FWD", "fwd"), 0) << tpstrerror(tperrno);
    EXPECT_EQ(reply_, "FWD");
    EXPECT_EQ(call("FAILING", "x"), -1);
    EXPECT_EQ(tperrno, TPESVCFAIL);
    EXPECT_EQ(tpurcode, 42);
    EXPECT_EQ(call("SILENT", "x"), -1);
    EXPECT_EQ(tperrno, TPESVCERR);
    ASSERT_EQ(call("STATS", ""), 0);
    EXPECT_EQ(reply_.substr(reply_.rfind(' ') + 1), "0");
}

TEST_F(ServerRuntime, PollerRunsTheUserCallbacks)
{
    ASSERT_EQ(write(G_pipe[1], "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_EQ(write(G_pipe[1], "y", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(call("STATS", ""), 0) << tpstrerror(tperrno);
    int polls = -1, periods = -1, events = -1, after = -1;
    ASSERT_EQ(sscanf(reply_.c_str(), "%d %d %d %d", &polls, &periods, &events, &after), 4);
    EXPECT_EQ(polls, 1);
    EXPECT_GE(periods, 1);
    EXPECT_EQ(events, 2);
}

// ---- the poller alone -----------------------------------------------------------------

TEST(ServerPoller, HandlerRemovedInTheSameRoundDoesNotRun)
{
    orv::srv::Poller p;
    ASSERT_TRUE(p.open());
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(write(a[1], "1", 1), 1);
    ASSERT_EQ(write(b[1], "1", 1), 1);
    int ran = 0;
    // whichever runs first removes the other
    ASSERT_EQ(p.add(a[0], 0x1,
                    [&](int, uint32_t) {
                        ran++;
                        p.remove(b[0]);
                    }),
              0);
    ASSERT_EQ(p.add(b[0], 0x1,
                    [&](int, uint32_t) {
                        ran++;
                        p.remove(a[0]);
                    }),
              0);
    EXPECT_EQ(p.add(a[0], 0x1, [](int, uint32_t) {}), EEXIST);
    EXPECT_EQ(p.wait_and_dispatch(1000), 1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(p.remove(a[0]) + p.remove(b[0]), ENOENT);  // one of them is gone
    EXPECT_EQ(p.wait_and_dispatch(0), 0);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

// On a set it borrows (the endpoint's), the owner's entries go to the foreign
// handler with their data intact, ours to our handlers; closing leaves the set
// open with only the owner's entries in it.
TEST(ServerPoller, BorrowedSetSharesOneWait)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    int theirs[2], ours[2];
    ASSERT_EQ(pipe(theirs), 0);
    ASSERT_EQ(pipe(ours), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint32_t)theirs[0];
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, theirs[0], &ev), 0);

    std::vector<uint64_t> foreign;
    int mine = 0;
    {
        orv::srv::Poller p;
        ASSERT_TRUE(p.open_on(ep, [&](uint64_t d, uint32_t) { foreign.push_back(d); }));
        EXPECT_FALSE(p.open_on(ep, nullptr)) << "opened twice";
        ASSERT_EQ(p.add(ours[0], EPOLLIN, [&](int, uint32_t) { mine++; }), 0);
        ASSERT_EQ(write(theirs[1], "1", 1), 1);
        ASSERT_EQ(write(ours[1], "1", 1), 1);
        EXPECT_EQ(p.wait_and_dispatch(1000), 2) << "both in one wait";
        EXPECT_EQ(mine, 1);
        ASSERT_EQ(foreign.size(), 1u);
        EXPECT_EQ(foreign[0], (uint64_t)theirs[0]);

        // Our descriptor is closed and its number reused for one of the
        // owner's files before it is removed: the owner's entry stays.
        int again[2];
        ASSERT_EQ(pipe(again), 0);
        ASSERT_EQ(dup2(again[0], ours[0]), ours[0]);
        ev.data.u64 = (uint32_t)ours[0];
        ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, ours[0], &ev), 0);
        EXPECT_EQ(p.remove(ours[0]), 0);
        EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, ours[0], nullptr), 0) << "the owner's entry was removed";
        close(again[0]);
        ASSERT_EQ(p.add(ours[0], EPOLLIN, [&](int, uint32_t) { mine++; }), 0);

        // Muted, a ready descriptor of ours no longer wakes the owner's waits.
        ASSERT_EQ(write(again[1], "1", 1), 1);  // ours[0] reads that pipe now
        ASSERT_EQ(write(theirs[1], "1", 1), 1);
        p.mute();
        epoll_event one[4];
        EXPECT_EQ(epoll_wait(ep, one, 4, 0), 1) << "only the owner's entry is ready";
        EXPECT_EQ(p.remove(ours[0]), 0) << "the entry is still known";
        p.close();
        close(again[1]);
        EXPECT_FALSE(p.is_open());
    }
    // the set is still usable and holds the owner's entry only
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, ours[0], nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    epoll_event out[4];
    ASSERT_EQ(epoll_wait(ep, out, 4, 0), 1);
    EXPECT_EQ(out[0].data.u64, (uint64_t)theirs[0]);
    for (int fd : {ep, theirs[0], theirs[1], ours[0], ours[1]})
        close(fd);
}

TEST(ServerPoller, ExtensionCallsOutsideAServer)
{
    EXPECT_EQ(tpext_addpollerfd(0, 1, nullptr, on_fd), -1);
    EXPECT_EQ(tperrno, TPEPROTO);
    EXPECT_EQ(tpext_delpollerfd(0), -1);
    EXPECT_EQ(tperrno, TPEPROTO);
    EXPECT_EQ(tpext_addpollerfd(-1, 1, nullptr, on_fd), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tpext_addperiodcb(0, periodic), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tpext_addb4pollcb(nullptr), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_STREQ(orv_epoll_mode(), "epoll");
    tpreturn(TPSUCCESS, 0, nullptr, 0, 0);  // outside a service: refused, returns
    EXPECT_EQ(tperrno, TPEPROTO);
    EXPECT_EQ(tpadvertise_full((char *)"X", SILENT, nullptr), -1);
    EXPECT_EQ(tperrno, TPEPROTO);
}

}  // namespace
