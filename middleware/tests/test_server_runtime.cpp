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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <atmisrv.h>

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

void ECHO(TPSVCINFO *svc) { tpreturn(TPSUCCESS, 0, svc->data, svc->len, 0); }

// Frees its request and keeps a buffer of the same size, which malloc tends
// to place where the request was; replies whether it did. KEPT then tells
// whether that buffer is still whole.
char *G_kept = nullptr;

void KEEPER(TPSVCINFO *svc)
{
    char *was = svc->data;
    long size = 0;
    char type[16] = {0};
    size = tptypes(svc->data, type, nullptr);
    tpfree(svc->data);
    if (G_kept)
        tpfree(G_kept);
    G_kept = tpalloc(type, nullptr, size);
    strcpy(G_kept, "kept");
    tpreturn(TPSUCCESS, 0, string_reply(G_kept == was ? "same" : "other"), 0, 0);
}

void KEPT(TPSVCINFO *svc)
{
    bool whole = G_kept && orv_is_typed_buffer(G_kept) && strcmp(G_kept, "kept") == 0;
    tpreturn(TPSUCCESS, 0, string_reply(whole ? "whole" : "freed"), 0, 0);
}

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
        tpadvertise_full((char *)"SILENT", SILENT, nullptr) != 0 ||
        tpadvertise_full((char *)"ECHO", ECHO, nullptr) != 0 ||
        tpadvertise_full((char *)"KEEPER", KEEPER, nullptr) != 0 ||
        tpadvertise_full((char *)"KEPT", KEPT, nullptr) != 0)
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

// A large reply the caller does not read yet waits in the server's queue in
// the very request buffer the service returned: the server's next request
// (from another caller) must not land in that memory meanwhile.
TEST_F(ServerRuntime, AReplyWaitingInTheServersQueueStaysWhole)
{
    const long n = 8l << 20;
    auto filled = [n](char c) {
        char *b = tpalloc((char *)"CARRAY", nullptr, n);
        memset(b, c, size_t(n));
        return b;
    };
    auto all_of = [n](const char *b, long len, char c) {
        if (len != n)
            return false;
        for (long i = 0; i < n; i++)
            if (b[i] != c)
                return false;
        return true;
    };
    char *a = filled('a');
    int cd = tpacall((char *)"ECHO", a, n, 0);
    ASSERT_GT(cd, 0) << tpstrerror(tperrno);
    tpfree(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // answered; most of it waits in the queue
    std::thread other([&] {                                       // a context of its own
        char *b = filled('b');
        char *out = tpalloc((char *)"CARRAY", nullptr, 16);
        long olen = 0;
        ASSERT_EQ(tpcall((char *)"ECHO", b, n, &out, &olen, 0), 0) << tpstrerror(tperrno);
        EXPECT_TRUE(all_of(out, olen, 'b'));
        tpfree(b);
        tpfree(out);
        tpterm();
    });
    other.join();
    char *got = tpalloc((char *)"CARRAY", nullptr, 16);
    long glen = 0;
    ASSERT_EQ(tpgetrply(&cd, &got, &glen, 0), 0) << tpstrerror(tperrno);
    EXPECT_TRUE(all_of(got, glen, 'a')) << "the first reply was overwritten while it waited";
    tpfree(got);
}

// A service that frees its request and keeps a new buffer made at the same
// address: the dispatcher, which frees the request after the service unless
// the service did, must not free the kept buffer in its place.
TEST_F(ServerRuntime, ABufferKeptWhereTheFreedRequestWasIsNotFreed)
{
    bool same = false;
    for (int i = 0; i < 20 && !same; i++)
    {
        ASSERT_EQ(call("KEEPER", "a request"), 0) << tpstrerror(tperrno);
        same = reply_ == "same";
        ASSERT_EQ(call("KEPT", ""), 0) << tpstrerror(tperrno);
        EXPECT_EQ(reply_, "whole");
    }
    if (!same)
        GTEST_SKIP() << "no kept buffer landed where its request had been";
}

TEST(ServerExtension, CallsOutsideAServer)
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
