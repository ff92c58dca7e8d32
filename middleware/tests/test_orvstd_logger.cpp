// Tests of the logger core and the user log: configuration from the
// environment, levels, the line layout, files, whole lines under threads.
#include <gtest/gtest.h>

#include <orvstd.h>

#include "orvstd_test_util.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// getline drops the newline and adds no empty entry for a final one, so the size equals the number
// of lines written.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

// the logger configured from the environment
class LoggerEnv : public LoggerTest
{
protected:
    // A null argument removes the variable, so a setting from the shell or an earlier test cannot
    // leak in. The reload comes last because it has to see both variables in their new state.
    void configure(const char *debug, const char *conf = nullptr)
    {
        if (debug)
            setenv("ORV_DEBUG", debug, 1);
        else
            unsetenv("ORV_DEBUG");
        if (conf)
            setenv("ORV_DEBUG_CONF", conf, 1);
        else
            unsetenv("ORV_DEBUG_CONF");
        orv::dbg_reload();
    }
};

// Counts calls of side_effect, which shows whether a log macro evaluated its arguments.
int g_evaluated = 0;
int side_effect() { return ++g_evaluated; }

}  // namespace

TEST_F(LoggerEnv, DefaultsWithoutConfiguration)
{
    configure(nullptr);
    EXPECT_EQ(orv_dbg_effective(&G_orv_debug)->level, 2);
    EXPECT_EQ(orv_dbg_effective(&G_ubf_debug)->level, 2);
    EXPECT_EQ(orv_dbg_effective(&G_tp_debug)->level, 3);
    EXPECT_TRUE(G_tp_debug.init_done);
}

TEST_F(LoggerEnv, LevelsFilterAndLineLayout)
{
    std::string f = dir + "/a.log";
    // Only tp and orv are set, so ubf keeps its default of 2 and drops the log_warn line. Of the
    // five calls below, the log_info and the first log_debug at orv=5 get through.
    configure(("orv=5 tp=4 file=" + f).c_str());
    g_evaluated = 0;
    ORV_LOGT(log_info, "hello %d", 42);
    ORV_LOGT(log_debug, "not written %d", side_effect());
    ORV_LOGO(log_debug, "middleware %s", "trace");
    ORV_LOGU(log_warn, "ubf is at 2: %d", side_effect());
    ORV_LOGO(log_dump, "no %d", side_effect());
    EXPECT_EQ(g_evaluated, 0) << "arguments below the level must not be evaluated";
    EXPECT_TRUE(ORV_LOG_ON(G_orv_debug, log_debug));
    EXPECT_FALSE(ORV_LOG_ON(G_tp_debug, log_debug));

    auto lines = lines_of(slurp(f));
    ASSERT_EQ(lines.size(), 2u) << slurp(f);
    // "T4" joins the logger's letter and the level of the message. The first group is the process
    // id, compared below.
    std::regex re(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (\d+):(\d+) T4 USER test_orvstd_logger\.cpp:\d+ TestBody: hello 42$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
    EXPECT_EQ(std::stoi(m[1]), getpid());
    EXPECT_NE(lines[1].find(" O5 ORV "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("middleware trace"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask 0137 holds the bits that 0640 leaves out: execute for the owner, write and execute
    // for the group, everything for others. A mode of 0644 would leave 4.
    EXPECT_EQ(st.st_mode & 0137, 0u) << "log files are 0640 or stricter";
}

TEST_F(LoggerEnv, ConfFileAppliesStarAndOwnNameThenEnvironmentOnTop)
{
    std::string f = dir + "/b.log", conf = dir + "/debug.conf";
    std::ofstream(conf) << "# comment\n\n"
                        << "* tp=5 ubf=1 file=" << f << "\n"
                        << "someoneelse tp=1\n"
                        << "orv_cpp_tests orv=4\n"
                        << "* bogus=1\n";
    testing::internal::CaptureStderr();
    configure("ubf=6", conf.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // tp comes from the star line, as the line for another program name is passed over. orv comes
    // from this program's own line, and ubf=6 from the environment beats the file's ubf=1. The bad
    // last line does not undo the others.
    EXPECT_EQ(G_tp_debug.level, 5);
    EXPECT_EQ(G_orv_debug.level, 4);
    EXPECT_EQ(G_ubf_debug.level, 6);
    EXPECT_NE(err.find(conf + ":6: unknown key [bogus]"), std::string::npos) << err;
    ORV_LOGT(log_debug, "into the file");
    EXPECT_NE(slurp(f).find("into the file"), std::string::npos);
}

TEST_F(LoggerEnv, BadConfigurationFallsBackToDefaults)
{
    // In "orv=5 color=red" the first token is valid, yet orv must stay at 2: one bad token rejects
    // the whole setting.
    struct
    {
        const char *debug;
        const char *why;
    } cases[] = {
        {"tp=7", "level [7] of [tp] is not 0-6"},
        {"tp=x", "level [x] of [tp] is not 0-6"},
        {"tp", "token [tp] is not key=value"},
        {"orv=5 color=red", "unknown key [color]"},
        {"threaded=maybe", "threaded=[maybe] is not y or n"},
    };
    for (auto &c : cases)
    {
        testing::internal::CaptureStderr();
        configure(c.debug);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.why), std::string::npos) << c.debug << ": " << err;
        EXPECT_EQ(G_orv_debug.level, 2) << c.debug;
        EXPECT_EQ(G_tp_debug.level, 3) << c.debug;
    }
    testing::internal::CaptureStderr();
    configure(nullptr, (dir + "/missing.conf").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot read logger configuration file"), std::string::npos) << err;
    EXPECT_EQ(G_tp_debug.level, 3);
}

TEST_F(LoggerEnv, UnopenableFileLogsToStandardError)
{
    std::string f = dir + "/no/such/dir/c.log";
    // Capture starts before configure because the complaint about the file is written while the
    // configuration loads.
    testing::internal::CaptureStderr();
    configure(("tp=4 file=" + f).c_str());
    ORV_LOGT(log_info, "still visible");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open log file [" + f + "]"), std::string::npos) << err;
    EXPECT_NE(err.find("still visible"), std::string::npos) << err;
    struct stat st;
    // "no" is the topmost missing directory, so if it is absent none of the path was created.
    EXPECT_NE(stat((dir + "/no").c_str(), &st), 0) << "directories are not created";
}

TEST_F(LoggerEnv, ManyThreadsWriteWholeLines)
{
    std::string f = dir + "/d.log";
    configure(("tp=5 file=" + f).c_str());
    // 8 threads of 1500 lines make 12000. The 300 bytes of padding make each line long, so pieces
    // of two lines mixed together would fail the pattern or the count.
    const int threads = 8, per = 1500;
    std::string pad(300, 'x');
    std::vector<std::thread> th;
    // t is captured by value because the loop changes it while the threads are already running.
    for (int t = 0; t < threads; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < per; i++)
                ORV_LOGT(log_debug, "t=%d i=%d %s end", t, i, pad.c_str());
        });
    for (auto &x : th)
        x.join();
    auto lines = lines_of(slurp(f));
    ASSERT_EQ(lines.size(), size_t(threads * per));
    std::regex re(R"(^.* T5 USER .*: t=\d+ i=\d+ x{300} end$)");
    for (auto &l : lines)
        ASSERT_TRUE(std::regex_match(l, re)) << l;
}

TEST_F(LoggerEnv, ThreadedWritesAFilePerThread)
{
    std::string f = dir + "/e.log";
    configure(("tp=4 threaded=y file=" + f).c_str());
    ORV_LOGT(log_info, "main thread");
    pid_t tid = 0;
    // join comes before tid is read, so the main thread sees the value the other thread stored.
    std::thread([&] {
        tid = orv::cur_tid();
        ORV_LOGT(log_info, "other thread");
    }).join();
    EXPECT_NE(slurp(f).find("main thread"), std::string::npos);
    EXPECT_EQ(slurp(f).find("other thread"), std::string::npos);
    // The main thread keeps the plain file name; the other thread's file has its thread id
    // appended, as in e.log.1234.
    EXPECT_NE(slurp(f + "." + std::to_string(tid)).find("other thread"), std::string::npos);
}

TEST_F(LoggerEnv, DumpLayout)
{
    std::string f = dir + "/f.log";
    configure(("tp=5 file=" + f).c_str());
    const char data[] = "Hello World, this is 33 bytes!\x01\x02";
    // The text has 30 characters; the two control bytes and the closing zero bring it to 33.
    ORV_DUMP(G_tp_debug, log_debug, "my dump", data, 33);
    auto lines = lines_of(slurp(f));
    // One heading, then 16 + 16 + 1 bytes in three rows. Offsets are hexadecimal, so the last row
    // starts at 0020, and its hex part is padded to keep the text column in place. Bytes that do
    // not print show as dots.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(": my dump (nr of bytes: 33)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "0000: 48 65 6c 6c 6f 20 57 6f 72 6c 64 2c 20 74 68 69  Hello World, thi");
    EXPECT_EQ(lines[2], "0010: 73 20 69 73 20 33 33 20 62 79 74 65 73 21 01 02  s is 33 bytes!..");
    EXPECT_EQ(lines[3], "0020: 00                                               .");
}

TEST_F(LoggerEnv, UserlogAppendsOneLinePerCall)
{
    setenv("ORV_ULOG", dir.c_str(), 1);
    ASSERT_EQ(userlog("first %d", 1), 0);
    // This text brings its own newline, which must not produce an empty line: two calls, two
    // lines.
    ASSERT_EQ(userlog("second\n"), 0);
    char day[16];
    time_t now = time(nullptr);
    struct tm tm;
    // The file name carries the local date, so the name is built from local time as well.
    localtime_r(&now, &tm);
    strftime(day, sizeof day, "%Y%m%d", &tm);
    auto lines = lines_of(slurp(dir + "/ULOG." + day));
    ASSERT_EQ(lines.size(), 2u);
    std::regex re(R"(^\d\d:\d\d:\d\d\.\d{6} (\d+) orv_cpp_tests: first 1$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
    EXPECT_EQ(std::stoi(m[1]), getpid());
    EXPECT_NE(lines[1].find("orv_cpp_tests: second"), std::string::npos);

    // a missing directory is not created: the line goes to standard error
    std::string gone = dir + "/not_there";
    setenv("ORV_ULOG", gone.c_str(), 1);
    testing::internal::CaptureStderr();
    // Falling back to standard error still counts as success.
    EXPECT_EQ(userlog("to stderr"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("orv_cpp_tests: to stderr"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat(gone.c_str(), &st), 0);
    // Removed so that later tests in this process do not inherit the missing directory.
    unsetenv("ORV_ULOG");
}
