// Tests of the user-level logger calls: tplogconfig and tplogqinfo per
// facility, thread and request loggers, dump diffs and the locked stream.
#include <gtest/gtest.h>

#include <orvstd.h>

#include "orvstd_test_util.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using Tplog = LoggerTest;

// The steps share the levels in G_tp_debug and G_orv_debug, so each one starts from what the step
// before left: tp goes to 4, stays there, then goes to 6 together with orv. Moving a step changes
// what the later checks must expect.
TEST_F(Tplog, ConfigSelectsTopicsAndLeavesTheRest)
{
    std::string f = dir + "/p.log";
    // The text names two topics, but the facility mask holds only tp. The tp=4 entry is applied
    // and orv=6 is passed over, so orv keeps its level of 2.
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, -1, "tp=4 orv=6", "MYMOD", f.c_str()), 0);
    EXPECT_EQ(G_tp_debug.level, 4);
    EXPECT_EQ(G_orv_debug.level, 2) << "orv was not selected";
    tplog(log_info, "at four");
    tplog(log_debug, "at five");
    EXPECT_TRUE(has(f, " T4 MYMOD tplog_write.cpp:"));
    EXPECT_TRUE(has(f, "at four"));
    EXPECT_FALSE(has(f, "at five"));

    // -1, empty string, empty module and empty file change nothing
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, -1, "", "", ""), 0);
    EXPECT_EQ(G_tp_debug.level, 4);
    // An empty file name must not close or switch the log, so this line still lands in f.
    tplog(log_info, "still here");
    EXPECT_TRUE(has(f, "still here"));
    // Null strings count as empty ones here, and the numeric level goes to every facility in the
    // mask.
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP | LOG_FACILITY_ORV, 6, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(G_tp_debug.level, 6);
    EXPECT_EQ(G_orv_debug.level, 6);

    // Two kinds of refusal: a level of 9 or an unknown key in the text is a format error, while an
    // empty mask, an unknown facility bit or a numeric level of 7 is an invalid argument. Level 6
    // was accepted above, so 7 is the first value past the end.
    struct
    {
        int logger, lev;
        const char *dbg;
        int err;
    } bad[] = {
        {LOG_FACILITY_TP, -1, "tp=9", NEFORMAT},
        {LOG_FACILITY_TP, -1, "level=3", NEFORMAT},
        {0, -1, "", NEINVAL},
        {0x1000, -1, "", NEINVAL},
        {LOG_FACILITY_TP, 7, "", NEINVAL},
    };
    for (auto &b : bad)
    {
        EXPECT_EQ(tplogconfig(b.logger, b.lev, b.dbg, "", ""), -1) << b.dbg;
        EXPECT_EQ(Nerror, b.err) << b.dbg;
        EXPECT_EQ(G_tp_debug.level, 6) << "a refused call changes nothing";
    }

    // The capture has to span both the failing call and the next log line, because a file that
    // cannot be opened makes the logger fall back to stderr although the call returns -1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tplogconfig(LOG_FACILITY_TP, -1, "", "", (dir + "/none/x.log").c_str()), -1);
    EXPECT_EQ(Nerror, NESYSTEM);
    tplog(log_error, "to stderr now");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("to stderr now"), std::string::npos) << err;
}

// A non-zero answer packs two values: the level from bit 24 up and the facility in the low 16
// bits. Level 4 on tp is (4 << 24) | LOG_FACILITY_TP.
TEST_F(Tplog, QinfoReportsActiveLoggerAndLevel)
{
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, 4, "", "", ""), 0);
    // The logger is at 4, so a line of level 5 would be dropped and the answer is 0.
    // TPLOGQI_EVAL_RETURN asks for the packed value even then.
    EXPECT_EQ(tplogqinfo(5, TPLOGQI_GET_TP), 0);
    int r = tplogqinfo(5, TPLOGQI_GET_TP | TPLOGQI_EVAL_RETURN);
    EXPECT_EQ(r >> 24, 4);
    EXPECT_EQ(r & 0xffff, LOG_FACILITY_TP);
    EXPECT_EQ(tplogqinfo(2, TPLOGQI_GET_ORV) & 0xffff, LOG_FACILITY_ORV);
    EXPECT_EQ(tplogqinfo(2, TPLOGQI_GET_UBF) >> 24, 2);

    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP_THREAD, -1, "tp=5", "", ""), 0);
    r = tplogqinfo(5, TPLOGQI_GET_TP);
    EXPECT_EQ(r & 0xffff, LOG_FACILITY_TP_THREAD);
    EXPECT_EQ(r >> 24, 5);
    // another thread still sees the process logger
    int other = 0;
    // The join comes before the read of other, so a plain int is enough.
    std::thread([&] { other = tplogqinfo(1, TPLOGQI_GET_TP); }).join();
    EXPECT_EQ(other & 0xffff, LOG_FACILITY_TP);
    // A request file takes precedence over the thread logger, and this one call redirects both tp
    // and orv.
    ASSERT_EQ(tplogsetreqfile_direct((dir + "/r.log").c_str()), 0);
    EXPECT_EQ(tplogqinfo(1, TPLOGQI_GET_TP) & 0xffff, LOG_FACILITY_TP_REQUEST);
    EXPECT_EQ(tplogqinfo(1, TPLOGQI_GET_ORV) & 0xffff, LOG_FACILITY_ORV_REQUEST);

    // Exactly one topic must be selected: none, two at once, the modifier alone and an unknown bit
    // are all refused.
    for (long flags : {0L, long(TPLOGQI_GET_TP | TPLOGQI_GET_ORV), long(TPLOGQI_EVAL_RETURN), 0x100L})
    {
        EXPECT_EQ(tplogqinfo(1, flags), -1) << flags;
        EXPECT_EQ(Nerror, NEINVAL);
    }
}

// The worker climbs from process to thread to request logger and back down. The process is at 4
// and the thread at 5, so the fate of a debug line tells which logger was active.
TEST_F(Tplog, ThreadAndRequestFilesBelongToTheirThread)
{
    std::string proc = dir + "/proc.log", thr = dir + "/thr.log", r1 = dir + "/r1.log", r2 = dir + "/r2.log";
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, 4, "", "", proc.c_str()), 0);
    std::thread([&] {
        ASSERT_EQ(tplogconfig(LOG_FACILITY_TP_THREAD, -1, "tp=5", "", thr.c_str()), 0);
        tplog(log_debug, "thread line");
        ASSERT_EQ(tplogsetreqfile_direct(r1.c_str()), 0);
        char name[64];
        EXPECT_EQ(tploggetreqfile(name, sizeof name), 1);
        EXPECT_EQ(name, r1);
        tplog(log_debug, "request one");
        ORV_LOGO(log_error, "middleware error in request");
        // Switches to the second file without closing the first one.
        ASSERT_EQ(tplogsetreqfile_direct(r2.c_str()), 0);
        tplog(log_debug, "request two");
        tplogclosereqfile();
        EXPECT_EQ(tploggetreqfile(name, sizeof name), 0);
        EXPECT_STREQ(name, "");
        tplog(log_debug, "back to thread");
        tplogclosethread();
        tplog(log_debug, "process is at 4");
        tplog(log_info, "process line");
    }).join();
    tplog(log_info, "main line");
    EXPECT_TRUE(has(thr, "thread line"));
    EXPECT_TRUE(has(thr, "back to thread"));
    EXPECT_TRUE(has(r1, "request one"));
    EXPECT_TRUE(has(r1, "middleware error in request"));
    EXPECT_TRUE(has(r2, "request two"));
    EXPECT_FALSE(has(r2, "request one"));
    // All three lines written to the request files contain the word "request", so this one search
    // covers them all.
    EXPECT_FALSE(has(proc, "request"));
    EXPECT_FALSE(has(proc, "process is at 4"));
    EXPECT_TRUE(has(proc, "process line"));
    EXPECT_TRUE(has(proc, "main line"));

    EXPECT_EQ(tplogsetreqfile_direct(""), -1);
    EXPECT_EQ(Nerror, NEINVAL);
}

TEST_F(Tplog, DumpDiffShowsOnlyDifferingLines)
{
    std::string f = dir + "/d.log";
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, 5, "", "", f.c_str()), 0);
    std::string a(40, 'a'), b = a;
    b[20] = 'B';
    tplogdumpdiff(log_debug, "cmp", a.data(), b.data(), 40);
    std::string text = slurp(f);
    EXPECT_NE(text.find("cmp (nr of bytes: 40, differing lines: 1)\n"
                        "< 0010: 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa\n"
                        "> 0010: 61 61 61 61 42 61 61 61 61 61 61 61 61 61 61 61  aaaaBaaaaaaaaaaa\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("0000:"), std::string::npos);
    tplogdump(log_dump, "too detailed", a.data(), 40);
    tplogdump(log_debug, "empty", nullptr, 0);
    text = slurp(f);
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    EXPECT_NE(text.find("empty (nr of bytes: 0)"), std::string::npos);
}

TEST_F(Tplog, LockedLoggerKeepsOtherThreadsOut)
{
    std::string f = dir + "/l.log";
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, 4, "", "", f.c_str()), 0);
    // At level 4 a lock for level 5 yields no handle, so callers must check for null. With -1 the
    // level is not a bar.
    EXPECT_EQ(tplogfplock(5, 0), nullptr);
    orv_debug_t *h = tplogfplock(-1, 0);
    ASSERT_NE(h, nullptr);
    FILE *fp = tplogfpget(h, 0);
    ASSERT_NE(fp, nullptr);
    std::atomic<bool> done{false};
    std::thread other([&] {
        tplog(log_info, "other thread");
        done = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, done is still false, so a
    // slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "a writer must wait while the log is locked";
    // The holder must be able to log under its own lock; a lock that its owner cannot take again
    // would hang here.
    tplog(log_info, "holder may log");
    // This write goes straight to the descriptor, past the buffer of fp. The order checked below
    // therefore needs the holder's line to be in the file already.
    ASSERT_EQ(write(fileno(fp), "RAW BYTES\n", 10), 10);
    tplogfpunlock(h);
    other.join();
    std::string text = slurp(f);
    size_t raw = text.find("RAW BYTES\n"), mine = text.find("holder may log"), theirs = text.find("other thread");
    // A missing text gives npos, the largest size_t, which would let the last comparison pass,
    // hence these two asserts.
    ASSERT_NE(raw, std::string::npos);
    ASSERT_NE(theirs, std::string::npos);
    EXPECT_LT(mine, raw);
    EXPECT_LT(raw, theirs);
}

// A forked child has only the thread that called fork, so a lock held by another thread would have
// no one to release it there.
TEST_F(Tplog, ForkChildIsNotHeldByParentLocks)
{
    std::string f = dir + "/fork.log";
    ASSERT_EQ(tplogconfig(LOG_FACILITY_TP, 4, "", "", f.c_str()), 0);
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        orv_debug_t *h = tplogfplock(-1, 0);
        locked = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tplogfpunlock(h);
    });
    while (!locked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pid_t pid = fork();
    if (pid == 0)
    {
        alarm(10);  // a hang shows as a killed child
        tplog(log_info, "from the child");
        void *p = orv_fpmalloc(100, 0);
        orv_fpfree(p);
        // Leaves without the exit handlers and stdio flushing that belong to the parent's test
        // run.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Set only after the child has ended, so neither the fork nor the child's log call can have
    // waited for the holder to let go.
    release = true;
    holder.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_TRUE(has(f, "from the child"));
}
