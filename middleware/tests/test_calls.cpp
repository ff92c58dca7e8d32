// test_calls.cpp - client calls between real processes: results, failures,
// time-outs, descriptors, servers that die or come back, several providers,
// contexts and the call settings.
#include "test_transport_env.hpp"
#include "test_transport_server.hpp"

#include "client/context.hpp"

#include <gtest/gtest.h>

#include <atmi.h>
#include <ubf.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orv::atmi;
using orvtest::DomainTest;

namespace {

// These tests drive the client side of the call interface against server processes started for
// each test, and check return codes, tperrno, tpurcode and reply contents. The fixture starts one
// server with this list of services and keeps its pid; ECHO reports the pid of the process that
// answered in tpurcode, which is how a test knows who served it. Tests that need a second process
// start it with a shorter list, so the names it offers decide where a request can go. Typed
// buffers made by a test belong to it and are released with tpfree.
const std::vector<std::string> ALL = {"ECHO",    "PRIO", "CLTID", "FAIL", "EXIT", "SVCERR",
                                      "SOFTERR", "SLOW", "HOLD",  "DIE",  "FWD",  "NOTIFY"};

// SetUp runs the base class first and starts the server after it, and TearDown goes the other way
// round. A test that ends a server itself must reset the member that holds its pid.
class CallTest : public DomainTest
{
protected:
    void SetUp() override
    {
        DomainTest::SetUp();
        srv_ = orvtest::start_test_server(ALL);
        ASSERT_GT(srv_, 0);
    }
    void TearDown() override
    {
        // A pid of -1 means that there is nothing to stop: srv2_ was not started, or the test has
        // already reaped the process and reset the member.
        for (pid_t p : {srv_, srv2_})
            if (p > 0)
                orvtest::stop_test_server(p);
        DomainTest::TearDown();
    }

    static char *str(const char *s)
    {
        // One byte more than strlen for the terminating zero that strcpy writes. The caller owns
        // the result and frees it with tpfree.
        char *b = tpalloc((char *)"STRING", nullptr, (long)strlen(s) + 1);
        strcpy(b, s);
        return b;
    }

    pid_t srv_ = -1, srv2_ = -1;
};

double since(std::chrono::steady_clock::time_point t0)
{
    // The steady clock does not jump when the wall clock is set, so the bounds the tests put on
    // elapsed time hold.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(CallTest, EchoReturnsTheBufferAndUserCode)
{
    char *in = str("hello");
    char *out = nullptr;
    long olen = 0;
    ASSERT_EQ(tpcall((char *)"ECHO", in, 0, &out, &olen, 0), 0) << tpstrerror(tperrno);
    EXPECT_EQ(tperrno, 0);
    EXPECT_EQ(tpurcode, srv_);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "hello");
    char type[16] = {0};
    tptypes(out, type, nullptr);
    EXPECT_STREQ(type, "STRING");

    // The reply replaces a buffer the caller passed, of whatever type.
    char *in2 = str("second");
    ASSERT_EQ(tpcall((char *)"ECHO", in2, 0, &out, &olen, 0), 0);
    EXPECT_STREQ(out, "second");

    // A NULL request gives a NULL reply.
    ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(olen, 0);
    tpfree(in);
    tpfree(in2);
}

TEST_F(CallTest, ServiceOutcomesMapToErrors)
{
    struct Case
    {
        const char *svc;
        int rc, err;
        // Compared only in rows where buffer is true; the 0 in the other rows is a filler, not an
        // expected code.
        long urcode;
        bool buffer;  // the reply buffer is delivered
    } cases[] = {
        {"FAIL", -1, TPESVCFAIL, 42, true}, {"EXIT", -1, TPESVCFAIL, 43, true}, {"SVCERR", -1, TPESVCERR, 0, false},
        {"SOFTERR", -1, TPEPERM, 0, false}, {"NOBODY", -1, TPENOENT, 0, false}, {"CLTID", 0, 0, 1, true},
    };
    for (auto &c : cases)
    {
        // The service's own name is the payload, so the reply text can be compared with c.svc
        // without another column in the table.
        char *in = str(c.svc);
        // Null again for every row: a non-null pointer after the call can then only be a reply
        // delivered by this call.
        char *out = nullptr;
        long olen = 0;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tpcall((char *)c.svc, in, 0, &out, &olen, 0), c.rc) << c.svc;
        EXPECT_EQ(tperrno, c.err) << c.svc;
        EXPECT_LT(since(t0), 1.0) << c.svc << " answers at once";
        if (c.buffer)
        {
            ASSERT_NE(out, nullptr) << c.svc;
            EXPECT_STREQ(out, c.svc);
            EXPECT_EQ(tpurcode, c.urcode) << c.svc;
        }
        else
            EXPECT_EQ(out, nullptr) << c.svc;
        tpfree(out);
        tpfree(in);
    }
}

TEST_F(CallTest, BadArgumentsAreRefused)
{
    char *out = nullptr;
    long olen = 0;
    // Lives on the stack and did not come from tpalloc, which is what the "input not a buffer" row
    // needs.
    char notbuf[8] = "x";
    struct Case
    {
        const char *name;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"no service", [&] { return tpcall(nullptr, nullptr, 0, &out, &olen, 0); }, TPEINVAL},
        {"bad service name", [&] { return tpcall((char *)"../x", nullptr, 0, &out, &olen, 0); }, TPEINVAL},
        {"no reply pointer", [&] { return tpcall((char *)"ECHO", nullptr, 0, nullptr, &olen, 0); }, TPEINVAL},
        {"input not a buffer", [&] { return tpcall((char *)"ECHO", notbuf, 1, &out, &olen, 0); }, TPEINVAL},
        {"unknown flag", [&] { return tpcall((char *)"ECHO", nullptr, 0, &out, &olen, TPGETANY); }, TPEINVAL},
        {"acall unknown flag", [&] { return tpacall((char *)"ECHO", nullptr, 0, TPNOCHANGE); }, TPEINVAL},
        {"getrply cd never issued",
         [&] {
             // tpgetrply takes the descriptor by address, so the rows that use it need a local
             // variable and a lambda with a body.
             int cd = 5;
             return tpgetrply(&cd, &out, &olen, 0);
         },
         TPEBADDESC},
        {"getrply cd out of range",
         [&] {
             int cd = -3;
             return tpgetrply(&cd, &out, &olen, 0);
         },
         TPEBADDESC},
        {"getany with nothing out",
         [&] {
             int cd = 0;
             return tpgetrply(&cd, &out, &olen, TPGETANY);
         },
         TPEBADDESC},
        {"cancel out of range", [&] { return tpcancel(100000); }, TPEBADDESC},
    };
    for (auto &c : cases)
    {
        // Cleared first, so an error left by the previous row cannot pass for the one this row
        // expects.
        tperrno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(tperrno, c.err) << c.name;
    }
    EXPECT_EQ(tpcancel(0), 0) << "a descriptor that was never issued is no error";
}

TEST_F(CallTest, AsyncRepliesAreMatchedToTheirDescriptors)
{
    // With TPNOREPLY success is 0, not a descriptor, so nothing is added to the calls to be
    // collected below.
    EXPECT_EQ(tpacall((char *)"ECHO", nullptr, 0, TPNOREPLY), 0);
    std::vector<int> cds;
    std::vector<std::string> sent;
    for (int i = 0; i < 20; i++)
    {
        // The text of message i and its descriptor stand at the same index in sent and cds; both
        // loops below find the expected text through that index.
        sent.push_back("m" + std::to_string(i));
        char *b = str(sent.back().c_str());
        // Odd messages go to ECHO and even ones to PRIO, so replies of two services are mixed. The
        // text checks below rely on PRIO returning its input as well.
        int cd = tpacall((char *)(i % 2 ? "ECHO" : "PRIO"), b, 0, 0);
        // The request buffer is the caller's again as soon as tpacall returns, even though the
        // reply is still out.
        tpfree(b);
        ASSERT_GT(cd, 0);
        cds.push_back(cd);
    }
    // Specific descriptors, in reverse order.
    for (int i = 19; i >= 10; i--)
    {
        char *out = nullptr;
        long olen = 0;
        // Descriptors 19 down to 10 are asked for newest first, so replies to older calls that
        // come in meanwhile have to be kept for later.
        int cd = cds[i];
        ASSERT_EQ(tpgetrply(&cd, &out, &olen, 0), 0);
        EXPECT_EQ(cd, cds[i]);
        EXPECT_STREQ(out, sent[i].c_str());
        tpfree(out);
    }
    // The rest with TPGETANY: each exactly once.
    std::set<int> seen;
    for (int i = 0; i < 10; i++)
    {
        char *out = nullptr;
        long olen = 0;
        // With TPGETANY the value passed in does not select a call; on return cd names the one
        // that was answered.
        int cd = 0;
        ASSERT_EQ(tpgetrply(&cd, &out, &olen, TPGETANY), 0);
        auto it = std::find(cds.begin(), cds.end(), cd);
        ASSERT_NE(it, cds.end());
        EXPECT_STREQ(out, sent[it - cds.begin()].c_str());
        // insert reports false for a value already in the set, so a descriptor delivered twice
        // fails here.
        EXPECT_TRUE(seen.insert(cd).second);
        tpfree(out);
    }
    char *out = nullptr;
    long olen = 0;
    int cd = cds[0];
    EXPECT_EQ(tpgetrply(&cd, &out, &olen, 0), -1) << "a collected descriptor is spent";
    EXPECT_EQ(tperrno, TPEBADDESC);

    // TPNOBLOCK: nothing there yet is TPEBLOCK, and the call stays outstanding.
    cd = tpacall((char *)"SLOW", nullptr, 0, 0);
    ASSERT_GT(cd, 0);
    // Works on a copy, because tpgetrply is given the address and may write to it.
    int c2 = cd;
    EXPECT_EQ(tpgetrply(&c2, &out, &olen, TPNOBLOCK), -1);
    EXPECT_EQ(tperrno, TPEBLOCK);
    EXPECT_EQ(tpgetrply(&c2, &out, &olen, 0), 0);

    // A tpgetrply that times out gives the call up: its late reply is not
    // handed to anybody.
    cd = tpacall((char *)"SLOW", nullptr, 0, 0);
    ASSERT_GT(cd, 0);
    c2 = cd;
    // The limit of one second is shorter than SLOW takes, so the wait below must run out.
    ASSERT_EQ(tpsblktime(1, TPBLK_NEXT), 0);
    EXPECT_EQ(tpgetrply(&c2, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPETIME);
    EXPECT_EQ(tpgetrply(&c2, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPEBADDESC);
    // With the second already waited, this gives the late reply about 1.7 s to come in. The
    // TPGETANY after it must then report TPEBADDESC; TPEBLOCK would mean that the call still
    // counted as outstanding.
    usleep(700 * 1000);
    c2 = 0;
    EXPECT_EQ(tpgetrply(&c2, &out, &olen, TPGETANY | TPNOBLOCK), -1);
    EXPECT_EQ(tperrno, TPEBADDESC);
}

// The 24 requests of 1 MiB make 24 MiB in each direction, and no reply is asked for until the last
// request is sent. This works only if tpacall goes on taking in replies while it waits for room to
// send.
TEST_F(CallTest, LargeMessagesBothWaysDoNotDeadlock)
{
    // Many requests larger than a socket buffer are sent before any reply is
    // read, while the server is itself blocked sending replies back.
    constexpr int N = 24;
    std::string payload(1u << 20, 'p');
    char *in = tpalloc((char *)"CARRAY", nullptr, (long)payload.size());
    memcpy(in, payload.data(), payload.size());
    std::vector<int> cds;
    for (int i = 0; i < N; i++)
    {
        // TPBLK_NEXT is used up by one call, so it is set again on every pass. A deadlock then
        // shows as a failed tpacall after ten seconds.
        ASSERT_EQ(tpsblktime(10, TPBLK_NEXT), 0);
        int cd = tpacall((char *)"ECHO", in, (long)payload.size(), 0);
        ASSERT_GT(cd, 0) << i << ": " << tpstrerror(tperrno);
        cds.push_back(cd);
    }
    for (int cd : cds)
    {
        char *out = nullptr;
        long olen = 0;
        ASSERT_EQ(tpgetrply(&cd, &out, &olen, 0), 0) << tpstrerror(tperrno);
        ASSERT_EQ(olen, (long)payload.size());
        EXPECT_EQ(memcmp(out, payload.data(), payload.size()), 0);
        tpfree(out);
    }
    tpfree(in);
}

TEST_F(CallTest, ManyClientProcessesGetTheirOwnReplies)
{
    srv2_ = orvtest::start_test_server({"ECHO"});
    ASSERT_GT(srv2_, 0);
    constexpr int CLIENTS = 8, CALLS = 2500;
    std::vector<pid_t> kids;
    for (int k = 0; k < CLIENTS; k++)
    {
        pid_t p = fork();
        if (p == 0)
        {
            // Counts wrong or failed replies; the loop gives up at ten, so a broken run does not
            // go through all 2500 rounds.
            int bad = 0;
            std::set<long> servers;
            for (int i = 0; i < CALLS && bad < 10; i++)
            {
                // Some calls synchronous, some two at a time asynchronously.
                std::string m1 = std::to_string(k) + ":" + std::to_string(i);
                char *in = str(m1.c_str());
                char *out = nullptr;
                long olen = 0;
                if (i % 2)
                {
                    if (tpcall((char *)"ECHO", in, 0, &out, &olen, 0) != 0 || strcmp(out, m1.c_str()))
                        bad++;
                    // Collected on the synchronous rounds alone, 1250 per client, which is ample
                    // for both servers to turn up.
                    servers.insert(tpurcode);
                }
                else
                {
                    std::string m2 = m1 + "b";
                    char *in2 = str(m2.c_str());
                    // The second call is collected before the first, so the first reply has to be
                    // held back if it arrives earlier.
                    int a = tpacall((char *)"ECHO", in, 0, 0), b = tpacall((char *)"ECHO", in2, 0, 0);
                    if (tpgetrply(&b, &out, &olen, 0) != 0 || strcmp(out, m2.c_str()))
                        bad++;
                    if (tpgetrply(&a, &out, &olen, 0) != 0 || strcmp(out, m1.c_str()))
                        bad++;
                    tpfree(in2);
                }
                tpfree(in);
                tpfree(out);
            }
            // Exit status 1 means wrong replies, 2 means that the replies were right but did not
            // come from exactly two servers. The child has to leave here: running on into the
            // fixture's TearDown would stop the servers its siblings are still using.
            _exit(bad ? 1 : servers.size() == 2 ? 0 : 2);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids)
    {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client " << p << " status " << st;
    }
}

TEST_F(CallTest, TimeOutsAndLateRepliesDoNotConfuseLaterCalls)
{
    ASSERT_EQ(tptoutset(0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tptoutget(), 30) << "default";
    // The value read earlier stays in force until tpterm drops it, so a changed environment takes
    // effect only after leaving and joining again.
    setenv("ORV_TOUT", "12", 1);
    EXPECT_EQ(tptoutget(), 30) << "the environment is read once, not per call";
    ASSERT_EQ(tpterm(), 0);
    EXPECT_EQ(tptoutget(), 12) << "and again after tpterm";
    unsetenv("ORV_TOUT");
    // Drops the remembered 12, so the rest of the test runs with the default again.
    ASSERT_EQ(tpterm(), 0);

    // TPBLK_NEXT applies to one call; TPBLK_ALL to every call after.
    ASSERT_EQ(tpsblktime(1, TPBLK_NEXT), 0);
    EXPECT_EQ(tpgblktime(TPBLK_NEXT), 1);
    char *in = str("slow");
    char *out = nullptr;
    long olen = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tpcall((char *)"SLOW", in, 0, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPETIME);
    // The lower bound shows that the call really waited its second, the upper one that it did not
    // wait for the slow reply instead.
    EXPECT_GE(since(t0), 0.9);
    EXPECT_LT(since(t0), 1.4);
    EXPECT_EQ(tpgblktime(TPBLK_NEXT), 0) << "used up";

    // The slow reply arrives while this call waits: it must be dropped.
    char *in2 = str("after");
    ASSERT_EQ(tpcall((char *)"ECHO", in2, 0, &out, &olen, 0), 0);
    EXPECT_STREQ(out, "after");

    // TPNOTIME waits as long as it takes.
    ASSERT_EQ(tpsblktime(1, TPBLK_ALL), 0);
    EXPECT_EQ(tpgblktime(TPBLK_ALL), 1);
    // SLOW takes longer than the one second set for all calls, so success here means that TPNOTIME
    // overrides that setting.
    ASSERT_EQ(tpcall((char *)"SLOW", in, 0, &out, &olen, TPNOTIME), 0);
    EXPECT_STREQ(out, "slow");
    t0 = std::chrono::steady_clock::now();
    // The same call without the flag times out again: the setting for all calls was neither used
    // up nor cleared by the call before.
    EXPECT_EQ(tpcall((char *)"SLOW", in, 0, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPETIME);
    EXPECT_LT(since(t0), 1.4);
    // Zero lifts the limit; left at one second it would apply to the calls that follow.
    ASSERT_EQ(tpsblktime(0, TPBLK_ALL), 0);

    // A cancelled call's reply is dropped too.
    int cd = tpacall((char *)"ECHO", in, 0, 0);
    ASSERT_GT(cd, 0);
    ASSERT_EQ(tpcancel(cd), 0);
    EXPECT_EQ(tpgetrply(&cd, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPEBADDESC);
    ASSERT_EQ(tpcall((char *)"ECHO", in2, 0, &out, &olen, 0), 0);
    EXPECT_STREQ(out, "after");
    // Flags of 0 name neither TPBLK_NEXT nor TPBLK_ALL, so there is nothing the value could apply
    // to.
    EXPECT_EQ(tpsblktime(1, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    tpfree(in);
    tpfree(in2);
    tpfree(out);
}

TEST_F(CallTest, NoChangeRequiresTheCallersType)
{
    char *in = str("x");
    char *out = nullptr;
    long olen = 0;
    EXPECT_EQ(tpcall((char *)"ECHO", in, 0, &out, &olen, TPNOCHANGE), -1) << "null *odata is NULL type";
    EXPECT_EQ(tperrno, TPEOTYPE);
    EXPECT_EQ(out, nullptr);
    // A null request gets a null reply, which is the same type as the null out, so TPNOCHANGE has
    // nothing to object to.
    ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, TPNOCHANGE), 0);
    out = str("old");
    ASSERT_EQ(tpcall((char *)"ECHO", in, 0, &out, &olen, TPNOCHANGE), 0);
    EXPECT_STREQ(out, "x");
    tpfree(in);
    tpfree(out);
}

// A UBF reply that fits the buffer the caller gave is written into it; what
// that buffer held and owned is gone as if it had been freed.
TEST_F(CallTest, ReplyFillsTheCallersBufferWhenItFits)
{
    // The field ids are made from a type and a number, so the test needs no field table.
    const BFLDID text = Bmkfldid(BFLD_STRING, 1201), ptr = Bmkfldid(BFLD_PTR, 1202);
    // Makes a UBF buffer of the given size with one text field and, if pointed is given, a pointer
    // field to a new STRING buffer. That second buffer then belongs to the UBF buffer and is not
    // freed by the test.
    auto ubf = [&](long size, const char *value, const char *pointed = nullptr) {
        char *b = tpalloc((char *)"UBF", nullptr, size);
        EXPECT_EQ(Bchg((UBFH *)b, text, 0, (char *)value, 0), 0);
        if (pointed)
        {
            char *p = str(pointed);
            // A BFLD_PTR field takes the address of the pointer variable; its value is the pointer
            // itself.
            EXPECT_EQ(Badd((UBFH *)b, ptr, (char *)&p, 0), 0);
        }
        return b;
    };
    auto pointed = [&](char *b) {
        char *p = nullptr;
        return Bget((UBFH *)b, ptr, 0, (char *)&p, nullptr) == 0 ? p : nullptr;
    };
    char *in = ubf(1024, "answer");
    char *out = ubf(1024, "old", "owned by the old content");
    // Remembered before the call, because afterwards the field that led to it is gone from out.
    char *owned = pointed(out);
    char *before = out;
    long olen = 0;
    ASSERT_EQ(tpcall((char *)"ECHO", in, 0, &out, &olen, 0), 0) << tpstrerror(tperrno);
    EXPECT_EQ(out, before);
    // The length reported is the whole size of the reply buffer, as Bsizeof gives it, and not the
    // part in use.
    EXPECT_EQ(olen, Bsizeof((UBFH *)in));
    EXPECT_EQ(Bused((UBFH *)out), Bused((UBFH *)in));
    EXPECT_STREQ(Bfind((UBFH *)out, text, 0, nullptr), "answer");
    EXPECT_EQ(Bpres((UBFH *)out, ptr, 0), 0);
    // tptypes serves as a probe: it fails for an address that is no longer a live typed buffer.
    EXPECT_EQ(tptypes(owned, nullptr, nullptr), -1) << "the old content's buffer was freed";
    tpfree(in);

    // Another size, pointer fields, another type: a new buffer, and the
    // caller's is freed.
    const struct
    {
        const char *what;
        char *request;
        const char *pointed;
    } cases[] = {
        {"larger", ubf(4096, "bigger"), nullptr},
        {"pointer field", ubf(1024, "pointing", "child"), "child"},
        {"text", str("plain"), nullptr},
    };
    // The reply of one row is the caller's buffer of the next. The 1024-byte buffer meets a larger
    // reply, that 4096-byte reply meets one with a pointer field, and that one meets a STRING, so
    // the order of the rows matters.
    for (const auto &c : cases)
    {
        char *was = out;
        ASSERT_EQ(tpcall((char *)"ECHO", c.request, 0, &out, &olen, 0), 0) << c.what << tpstrerror(tperrno);
        EXPECT_NE(out, was) << c.what;
        EXPECT_EQ(tptypes(was, nullptr, nullptr), -1) << c.what;
        char type[16] = {0}, req_type[16] = {0};
        tptypes(out, type, nullptr);
        tptypes(c.request, req_type, nullptr);
        EXPECT_STREQ(type, req_type) << c.what;
        if (c.pointed)
            EXPECT_STREQ(pointed(out), c.pointed) << c.what;
        tpfree(c.request);
    }
    EXPECT_STREQ(out, "plain");
    tpfree(out);
}

TEST_F(CallTest, RepliesCollectedByDescriptorLeaveNothingBehind)
{
    char *out = nullptr;
    long olen = 0;
    // Each round collects one reply by descriptor and one through tpcall. If collected replies
    // left their entries behind, three times MAX_CALLS rounds would push arrived past the bound
    // checked below.
    for (int i = 0; i < 3 * MAX_CALLS; i++)
    {
        int cd = tpacall((char *)"ECHO", nullptr, 0, 0);
        ASSERT_GT(cd, 0);
        ASSERT_EQ(tpgetrply(&cd, &out, &olen, 0), 0);
        ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0);
    }
    EXPECT_LE(ctx_current()->arrived.size(), (size_t)MAX_CALLS);
    EXPECT_EQ(ctx_current()->outstanding, 0);
}

TEST_F(CallTest, TooManyOutstandingCallsIsALimit)
{
    // HOLD does not answer while the test runs, so every call stays outstanding and the table of
    // descriptors fills up.
    int n = 0;
    for (; n < MAX_CALLS; n++)
        ASSERT_GT(tpacall((char *)"HOLD", nullptr, 0, 0), 0) << n;
    EXPECT_EQ(tpacall((char *)"HOLD", nullptr, 0, 0), -1);
    EXPECT_EQ(tperrno, TPELIMIT);
    ASSERT_EQ(tpcancel(7), 0);
    EXPECT_GT(tpacall((char *)"HOLD", nullptr, 0, 0), 0) << "a freed descriptor can be used again";
}

TEST_F(CallTest, ServerDeathFailsTheWaitingCallerAtOnce)
{
    char *out = nullptr;
    long olen = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tpcall((char *)"DIE", nullptr, 0, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPESVCERR);
    EXPECT_LT(since(t0), 1.0);
    // Reaps the server that ended itself; the member is then reset, so TearDown does not stop a
    // pid that no longer belongs to it.
    waitpid(srv_, nullptr, 0);
    srv_ = -1;

    // Its entries are stale now: nobody provides ECHO.
    EXPECT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPENOENT);

    // A restarted server is found again, over a fresh connection.
    srv_ = orvtest::start_test_server(ALL);
    ASSERT_GT(srv_, 0);
    ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0) << tpstrerror(tperrno);
    EXPECT_EQ(tpurcode, srv_);

    // SIGKILL while a call is in the server's hands.
    int cd = tpacall((char *)"HOLD", nullptr, 0, 0);
    ASSERT_GT(cd, 0);
    std::thread killer([p = srv_] {
        usleep(200 * 1000);
        kill(p, SIGKILL);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tpgetrply(&cd, &out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPESVCERR);
    // The kill comes after 0.2 s, which leaves the caller about one second to notice it.
    EXPECT_LT(since(t0), 1.2);
    killer.join();
    waitpid(srv_, nullptr, 0);
    srv_ = -1;
}

TEST_F(CallTest, CallsAreSpreadOverProviders)
{
    // FWD is offered by the first server alone and FWDTARGET by the second alone, so a forwarded
    // request has to pass through both, and a tpurcode of srv2_ proves that it did.
    srv2_ = orvtest::start_test_server({"ECHO", "FWDTARGET"});
    ASSERT_GT(srv2_, 0);
    std::set<long> pids;
    char *out = nullptr;
    long olen = 0;
    for (int i = 0; i < 10; i++)
    {
        ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0);
        pids.insert(tpurcode);
    }
    EXPECT_EQ(pids, (std::set<long>{srv_, srv2_}));

    // A forwarded request is answered by the other server, straight to us.
    char *in = str("fwd");
    ASSERT_EQ(tpcall((char *)"FWD", in, 0, &out, &olen, 0), 0) << tpstrerror(tperrno);
    EXPECT_STREQ(out, "fwd");
    EXPECT_EQ(tpurcode, srv2_);

    // The forwarding server stops gracefully while the other one still works
    // on the request: the answer still comes.
    int cd = tpacall((char *)"FWD", in, 0, 0);
    ASSERT_GT(cd, 0);
    // Gives the first server time to take the request and pass it on before it is told to stop.
    usleep(100 * 1000);
    orvtest::stop_test_server(srv_);
    srv_ = -1;
    ASSERT_EQ(tpgetrply(&cd, &out, &olen, 0), 0) << tpstrerror(tperrno);
    EXPECT_STREQ(out, "fwd");
    EXPECT_EQ(tpurcode, srv2_);
    tpfree(in);
    tpfree(out);
}

TEST_F(CallTest, AnAnswerThatOvertakesTheForwardNoticeIsTaken)
{
    // Neither FWDFAST nor FWDLATE is in the fixture's list, so these two processes are their only
    // providers.
    srv2_ = orvtest::start_test_server({"FWDFAST"});
    ASSERT_GT(srv2_, 0);
    pid_t fwd = orvtest::start_test_server({"FWDLATE"});
    ASSERT_GT(fwd, 0);
    char *in = str("early");
    char *out = nullptr;
    long olen = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tpcall((char *)"FWDLATE", in, 0, &out, &olen, 0), 0) << tpstrerror(tperrno);
    EXPECT_LT(since(t0), 2.0);
    EXPECT_STREQ(out, "early");
    EXPECT_EQ(tpurcode, srv2_);
    // This pid is a local variable that TearDown does not know, so the test stops the server
    // itself.
    orvtest::stop_test_server(fwd);
    tpfree(in);
    tpfree(out);
}

TEST_F(CallTest, PriorityTravelsWithTheCall)
{
    char *out = nullptr;
    long olen = 0;
    struct Case
    {
        int prio;
        // A value of -1 marks the row that sets no priority at all. With 0 the priority is added
        // to 50 and held within 1 to 100: 10 gives 60, -100 gives 1 and 100 gives 100. TPABSOLUTE
        // takes it as it is, and 0 or 101 is then refused.
        long flags;
        int rc;
        long expect;
    } cases[] = {
        {0, -1, 0, 50},  // nothing set
        {10, 0, 0, 60},         {-100, 0, 0, 1},          {100, 0, 0, 100}, {7, TPABSOLUTE, 0, 7},
        {0, TPABSOLUTE, -1, 0}, {101, TPABSOLUTE, -1, 0}, {-101, 0, -1, 0}, {5, 0x100, -1, 0},
    };
    for (auto &c : cases)
    {
        if (c.flags >= 0)
        {
            EXPECT_EQ(tpsprio(c.prio, c.flags), c.rc) << c.prio;
            if (c.rc)
            {
                EXPECT_EQ(tperrno, TPEINVAL);
                // A refused setting is not followed by a call, so the last call made in the loop
                // is the one with priority 7.
                continue;
            }
        }
        ASSERT_EQ(tpcall((char *)"PRIO", nullptr, 0, &out, &olen, 0), 0);
        EXPECT_EQ(tpurcode, c.expect) << c.prio;
        EXPECT_EQ(tpgprio(), c.expect);
    }
    // Neither the 7 used by the last call nor the refused settings after it may show here.
    ASSERT_EQ(tpcall((char *)"PRIO", nullptr, 0, &out, &olen, 0), 0);
    EXPECT_EQ(tpurcode, 50) << "a priority applies to one call";
}

TEST_F(CallTest, ThreadsHaveContextsOfTheirOwn)
{
    constexpr int THREADS = 8, CALLS = 300;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < CALLS; i++)
            {
                std::string msg = std::to_string(t) + "/" + std::to_string(i);
                char *in = str(msg.c_str());
                char *out = nullptr;
                long olen = 0;
                if (tpcall((char *)"ECHO", in, 0, &out, &olen, 0) != 0 || strcmp(out, msg.c_str()) != 0)
                    bad++;
                tpfree(in);
                tpfree(out);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad, 0);
    std::vector<PeerInfo> clients;
    // The main thread has made no call of its own in this test, so after the joins no client at
    // all should be listed.
    transport().list_clients(clients);
    EXPECT_EQ(clients.size(), 0u) << "threads' contexts leave with their threads";
}

TEST_F(CallTest, ContextsCanBeSwitchedAndHandedOver)
{
    ASSERT_EQ(tpsetctxt(nullptr, 0), 0);
    // Starts as a value that differs from the expected one, so the check below sees whether
    // tpgetctxt wrote to it.
    TPCONTEXT_T none = (TPCONTEXT_T)1;
    EXPECT_EQ(tpgetctxt(&none, 0), TPNULLCONTEXT) << "no context until the first call";
    EXPECT_EQ(none, (TPCONTEXT_T)TPNULLCONTEXT);

    char *out = nullptr;
    long olen = 0;
    int cd = tpacall((char *)"ECHO", nullptr, 0, 0);
    ASSERT_GT(cd, 0);
    TPCONTEXT_T mine;
    // tpgetctxt also detaches the context from the thread; the second call shows that, and another
    // thread can take the context only because of it.
    ASSERT_EQ(tpgetctxt(&mine, 0), TPMULTICONTEXTS);
    TPCONTEXT_T again;
    EXPECT_EQ(tpgetctxt(&again, 0), TPNULLCONTEXT) << "detached";

    // Another thread picks the context up and collects the reply.
    std::thread other([&] {
        ASSERT_EQ(tpsetctxt(mine, 0), 0);
        int c = cd;
        EXPECT_EQ(tpgetrply(&c, &out, &olen, 0), 0);
        TPCONTEXT_T back;
        // Both checks the handle and detaches it again, so the main thread can set this context
        // after the join.
        EXPECT_EQ(tpgetctxt(&back, 0), TPMULTICONTEXTS);
        EXPECT_EQ(back, mine);
    });
    other.join();

    TPCONTEXT_T fresh = tpnewctxt(0, 0);
    EXPECT_EQ(tpgetctxt(&again, 0), TPNULLCONTEXT) << "not set by tpnewctxt(0, 0)";
    ASSERT_EQ(tpsetctxt(fresh, 0), 0);
    // Switching straight from one context to another releases the first, which is why the holder
    // thread can take fresh below.
    ASSERT_EQ(tpsetctxt(mine, 0), 0);
    ASSERT_EQ(tpcall((char *)"CLTID", nullptr, 0, &out, &olen, 0), 0);
    EXPECT_EQ(tpurcode, 1) << "the request carries the context's CLIENTID";

    // A context current on another thread cannot be taken.
    std::atomic<bool> hold{true};
    // Keeps fresh current on this thread until hold is cleared, then detaches it so that it can be
    // set and freed elsewhere.
    std::thread holder([&] {
        tpsetctxt(fresh, 0);
        while (hold)
            usleep(1000);
        tpsetctxt(nullptr, 0);
    });
    // Time for the holder to take the context; without it the main thread could get there first.
    usleep(50 * 1000);
    EXPECT_EQ(tpsetctxt(fresh, 0), -1);
    EXPECT_EQ(tperrno, TPESYSTEM);
    EXPECT_EQ(tpfreectxt(fresh), -1) << "nor freed";
    EXPECT_EQ(tperrno, TPESYSTEM);
    hold = false;
    holder.join();

    ASSERT_EQ(tpsetctxt(fresh, 0), 0) << "still a context";
    ASSERT_EQ(tpsetctxt(nullptr, 0), 0);
    EXPECT_EQ(tpfreectxt(fresh), 0);
    EXPECT_EQ(tpsetctxt(fresh, 0), -1) << "freed";
    EXPECT_EQ(tperrno, TPENOENT);
    EXPECT_EQ(tpsetctxt((TPCONTEXT_T)123456, 0), -1);
    EXPECT_EQ(tperrno, TPENOENT);
    EXPECT_EQ(tpsetctxt(mine, 5), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    ASSERT_EQ(tpsetctxt(mine, 0), 0);
    void **priv = orv_ctx_priv_get();
    ASSERT_NE(priv, nullptr);
    *priv = (void *)0x1234;
    ASSERT_EQ(tpsetctxt(nullptr, 0), 0);
    // A thread without a context still gets a slot to read, but not the one that was written under
    // mine.
    EXPECT_NE(*orv_ctx_priv_get(), (void *)0x1234) << "the slot belongs to its context";
    ASSERT_EQ(tpsetctxt(mine, 0), 0);
    EXPECT_EQ(*orv_ctx_priv_get(), (void *)0x1234);
    tpfreectxt(mine);
}

TEST_F(CallTest, JoiningAndLeaving)
{
    TPINIT init{};
    init.flags = TPU_IGN;
    ASSERT_EQ(tpinit(&init), 0);
    std::vector<PeerInfo> clients;
    transport().list_clients(clients);
    ASSERT_EQ(clients.size(), 1u) << "tpinit joins at once";
    EXPECT_EQ(tpinit(nullptr), 0) << "again is harmless";
    init.flags = 0x1000;
    EXPECT_EQ(tpinit(&init), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    // Leaves a call outstanding, so that tpterm has something to forget.
    int cd = tpacall((char *)"HOLD", nullptr, 0, 0);
    ASSERT_GT(cd, 0);
    ASSERT_EQ(tpterm(), 0);
    transport().list_clients(clients);
    EXPECT_EQ(clients.size(), 0u);
    char *out = nullptr;
    long olen = 0;
    EXPECT_EQ(tpgetrply(&cd, &out, &olen, 0), -1) << "tpterm forgets outstanding calls";
    EXPECT_EQ(tperrno, TPEBADDESC);
    EXPECT_EQ(tpterm(), 0) << "again is harmless";
    ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0) << "joins again implicitly";

    // While this mark is set, tpterm is refused with TPEPROTO. It is taken back at the end, as the
    // code that runs after this test expects to be an ordinary client.
    set_server_main_thread(true);
    EXPECT_EQ(tpterm(), -1);
    EXPECT_EQ(tperrno, TPEPROTO);
    set_server_main_thread(false);
}

TEST_F(CallTest, ForkedChildStartsWithoutContexts)
{
    char *out = nullptr;
    long olen = 0;
    ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0);
    int cd = tpacall((char *)"SLOW", nullptr, 0, 0);
    ASSERT_GT(cd, 0);
    TPCONTEXT_T parent_ctx;
    tpgetctxt(&parent_ctx, 0);
    // tpgetctxt has just detached the context, so it is put back to make the parent fork with a
    // current context and a call outstanding.
    tpsetctxt(parent_ctx, 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        TPCONTEXT_T c;
        // Each failed check sets its own bit, so the exit status tells which ones failed: 5, for
        // example, means that a context was still current and that the parent's descriptor was not
        // refused.
        int r = 0;
        if (tpgetctxt(&c, 0) != TPNULLCONTEXT)
            r |= 1;
        if (tpsetctxt(parent_ctx, 0) != -1)
            r |= 2;
        // The descriptor is valid in the parent, but the child must get TPEBADDESC for it, or it
        // could take a reply meant for the parent.
        int ccd = cd;
        if (tpgetrply(&ccd, &out, &olen, 0) != -1 || tperrno != TPEBADDESC)
            r |= 4;
        if (tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0) != 0)
            r |= 8;
        _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The parent's endpoint is untouched by the child's exit.
    EXPECT_EQ(tpgetrply(&cd, &out, &olen, 0), 0) << tpstrerror(tperrno);
    ASSERT_EQ(tpcall((char *)"ECHO", nullptr, 0, &out, &olen, 0), 0);
}

TEST_F(CallTest, OtherKindsOfFramesReachTheirHandlers)
{
    // The handler below captures nothing, so what it records goes into statics. They outlive the
    // test, which is why got is cleared before use.
    static std::vector<std::string> got;
    static Context *where = nullptr;
    got.clear();
    // the notification layer's own handler comes back at the end, for the tests that follow
    CtxFrameHandler was = ctx_set_frame_handler(FK_NOTIFY, [](Context &c, Frame &&f) {
        where = &c;
        got.push_back(f.body.str());
    });
    char *in = str("note");
    char *out = nullptr;
    long olen = 0;
    ASSERT_EQ(tpcall((char *)"NOTIFY", in, 0, &out, &olen, 0), 0);
    EXPECT_STREQ(out, "note") << "the call's reply is not disturbed";
    ASSERT_EQ(got.size(), 1u) << "the frame that came first was handed over while the call waited";
    EXPECT_EQ(where, ctx_current());
    ctx_set_frame_handler(FK_NOTIFY, nullptr);
    ASSERT_EQ(tpcall((char *)"NOTIFY", in, 0, &out, &olen, 0), 0) << "without a handler it is dropped";
    // Still one entry: the second notification did not reach the handler that was removed.
    EXPECT_EQ(got.size(), 1u);
    ctx_set_frame_handler(FK_NOTIFY, was);
    tpfree(in);
    tpfree(out);
}

TEST(CallSettings, NodeIdAndEnvironment)
{
    unsetenv("ORV_NODEID");
    EXPECT_EQ(tpgetnodeid(), 1);
    setenv("ORV_NODEID", "32", 1);
    // Unlike the time-out, this variable is read on every call, so no tpterm is needed between the
    // changes.
    EXPECT_EQ(tpgetnodeid(), 32);
    // The accepted range is 1 to 32, so 0 and 33 lie just outside it; "1x" shows that trailing
    // characters are refused and not cut off.
    for (const char *bad : {"0", "33", "x", "1x"})
    {
        setenv("ORV_NODEID", bad, 1);
        EXPECT_EQ(tpgetnodeid(), -1) << bad;
    }
    unsetenv("ORV_NODEID");
    setenv("ORV_TEST_VALUE", "v=1", 1);
    EXPECT_STREQ(tuxgetenv((char *)"ORV_TEST_VALUE"), "v=1");
    EXPECT_EQ(tuxgetenv((char *)"ORV_TEST_UNSET_VALUE"), nullptr);
}
