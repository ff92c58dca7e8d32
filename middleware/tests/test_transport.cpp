// test_transport.cpp - the transport on its own: frames, the domain
// directory, identifiers, the registry and endpoints talking to each other,
// including peers that send garbage or run as another user.
#include "test_transport_env.hpp"
#include "test_transport_server.hpp"

#include <orv/atmi/transport.hpp>

#include <gtest/gtest.h>

#include <atmi.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orv::atmi;
using orvtest::DomainTest;

namespace {

// seq and deadline_ms need more than 32 bits, rcode is negative and tranid starts with a NUL byte,
// so a field that is narrowed, read as unsigned or handled as a C string comes back different. The
// four letters of "SVC1" also matter elsewhere: MalformedFramesAreRefused counts on them to find
// the first byte of reply_to, so a service name of another length moves that offset.
FrameHead sample_head()
{
    FrameHead h;
    h.kind = FK_CALL;
    h.flags = TPNOTIME | TPNOREPLY;
    h.cd = 17;
    h.seq = 0x123456789abcULL;
    h.deadline_ms = 1700000000123LL;
    h.rval = TPFAIL;
    h.rcode = -5;
    h.err = TPESVCERR;
    h.prio = 77;
    h.svc = "SVC1";
    h.reply_to = "c12-3";
    h.client_id = "1:c12-3";
    h.tranid = std::string("\0\1tran", 6);
    h.extra = "extra";
    return h;
}

// Copies the path with its terminating NUL and does not check the length, so path.size() + 1 must
// fit in sun_path (108 bytes on Linux).
sockaddr_un unix_addr(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return sa;
}

// Collects what a wait hands over.
struct Collect : FrameSink
{
    std::vector<Frame> frames;
    std::vector<std::string> closed;
    // Moves the frame into the vector, so a test can still look at it after the wait that
    // delivered it has returned.
    void on_frame(Frame &&f) override { frames.push_back(std::move(f)); }
    void on_peer_closed(const std::string &p) override { closed.push_back(p); }
};

}  // namespace

TEST(TransportFrame, RoundTripKeepsEveryField)
{
    FrameHead h = sample_head();
    std::string out;
    // The length is passed by hand because the body holds a NUL: 4 + 1 + 5 = 10 bytes, where
    // strlen would stop at 4.
    ASSERT_TRUE(frame_encode(h, "body\0bytes", 10, out));
    Frame f;
    std::string why;
    // The result of frame_decode has three ranges: above 0 is the number of bytes the frame took,
    // 0 means more input is needed, and -1 means the input is malformed, with the reason in why.
    ASSERT_EQ(frame_decode(out.data(), out.size(), f, why), (long)out.size()) << why;
    EXPECT_EQ(f.h.kind, h.kind);
    EXPECT_EQ(f.h.flags, h.flags);
    EXPECT_EQ(f.h.cd, h.cd);
    EXPECT_EQ(f.h.seq, h.seq);
    EXPECT_EQ(f.h.deadline_ms, h.deadline_ms);
    EXPECT_EQ(f.h.rval, h.rval);
    EXPECT_EQ(f.h.rcode, h.rcode);
    EXPECT_EQ(f.h.err, h.err);
    EXPECT_EQ(f.h.prio, h.prio);
    EXPECT_EQ(f.h.svc, h.svc);
    EXPECT_EQ(f.h.reply_to, h.reply_to);
    EXPECT_EQ(f.h.client_id, h.client_id);
    EXPECT_EQ(f.h.tranid, h.tranid);
    EXPECT_EQ(f.h.extra, h.extra);
    EXPECT_EQ(f.body.str(), std::string("body\0bytes", 10));

    // Every prefix is "not complete yet", never malformed.
    for (size_t n = 0; n < out.size(); n++)
        EXPECT_EQ(frame_decode(out.data(), n, f, why), 0) << "prefix " << n;

    // Two frames back to back are taken one at a time.
    std::string two = out + out;
    // The input is twice out.size() long, yet the result is the size of the first frame alone. A
    // reader advances by that amount and decodes again to get the second.
    EXPECT_EQ(frame_decode(two.data(), two.size(), f, why), (long)out.size());
}

TEST(TransportFrame, MalformedFramesAreRefused)
{
    std::string good;
    ASSERT_TRUE(frame_encode(sample_head(), "x", 1, good));
    // Each case overwrites a few bytes of one well-formed frame. Offsets are written as 4 for the
    // length prefix plus a position in the 64-byte header, so 4 + 60 is the body length and 4 + 64
    // + 4 is the first byte after the service name. "lengths do not add up" claims a 2-byte body
    // where the frame carries 1.
    struct Case
    {
        const char *name;
        size_t off;  // byte offset from the start of the frame (prefix included)
        std::string bytes;
    };
    // Copies the integer in the host's byte order, so a patched field means what the case name
    // says only while the frame header uses that order too.
    auto u32 = [](uint32_t v) { return std::string((const char *)&v, 4); };
    auto u16 = [](uint16_t v) { return std::string((const char *)&v, 2); };
    const Case cases[] = {
        {"bad magic", 4, "XXXX"},
        {"unknown version", 8, u16(9)},
        {"kind 0", 10, u16(0)},
        {"kind too large", 10, u16(500)},
        {"service name too long", 4 + 52, std::string(1, (char)31)},
        {"reply endpoint too long", 4 + 53, std::string(1, (char)200)},
        {"lengths do not add up", 4 + 60, u32(2)},
        {"body over the limit", 4 + 60, u32((uint32_t)FRAME_BODY_MAX + 1)},
        {"frame length below the header", 0, u32(10)},
        {"frame length far too large", 0, u32(0xffffffffu)},
        {"reply endpoint not an id", 4 + 64 + 4, "C"},
    };
    for (const auto &c : cases)
    {
        std::string bad = good;
        // Replaces as many bytes as it inserts, so the frame keeps its size and the fields behind
        // the patch stay where they were.
        bad.replace(c.off, c.bytes.size(), c.bytes);
        Frame f;
        std::string why;
        EXPECT_EQ(frame_decode(bad.data(), bad.size(), f, why), -1) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// Changes one to four bytes of a good frame, cuts it at a random length and decodes the rest,
// 20000 times. What is checked is not which verdict comes out but that each verdict agrees with
// the input: no more bytes used than given, and names within their limits when a frame is
// accepted.
TEST(TransportFrame, DamagedFramesNeverReadPastTheirInput)
{
    std::string good;
    ASSERT_TRUE(frame_encode(sample_head(), "0123456789", 10, good));
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    uint32_t seed = 12345;
    // The comma operator stores the new seed first and then returns it shifted by 8. The lowest
    // bits of such a generator repeat after very few steps, and the shift drops them.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    int refused = 0, whole = 0;
    for (int i = 0; i < 20000; i++)
    {
        std::string bad = good;
        for (int k = 1 + rnd() % 4; k > 0; k--)
            bad[rnd() % bad.size()] = (char)rnd();
        // The new length runs from 0 up to and including the full size, so some rounds keep the
        // whole frame and others have nothing left.
        bad.resize(rnd() % (bad.size() + 1));
        // Copied into a buffer of exactly its size, so a read past it is a
        // read past the allocation.
        std::unique_ptr<char[]> buf(new char[bad.size() + 1]);
        memcpy(buf.get(), bad.data(), bad.size());
        Frame f;
        std::string why;
        // On a result of 0 the decoder may report here how many bytes the frame needs. That has to
        // be more than it was given, since a reader waiting for a size it already has would make
        // no progress.
        size_t need = 0;
        long used = frame_decode(buf.get(), bad.size(), f, why, &need);
        ASSERT_LE(used, (long)bad.size());
        if (used < 0)
            refused++;
        else if (used > 0)
        {
            whole++;
            EXPECT_LE(f.h.svc.size(), (size_t)XATMI_SERVICE_NAME_LENGTH);
            EXPECT_LE(f.h.reply_to.size(), EPID_MAX);
            EXPECT_LE(f.h.client_id.size(), CLIENTID_TEXT_MAX);
        }
        else
            EXPECT_TRUE(need == 0 || need > bad.size());
    }
    // Guards the loop itself: if all inputs ended the same way, the checks in the other branches
    // would have run on nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(whole, 0);
}

// Small bodies live in the frame: every size keeps its bytes through
// moves, through a vector that regrows, and through assigning a body of
// the other kind (in the frame, in a string) over it.
TEST(TransportFrame, BodiesKeepTheirBytesThroughMoves)
{
    using orv::atmi::Frame;
    using orv::atmi::FrameBody;
    // The sizes sit on both sides of INLINE_MAX, where a body changes from lying in the frame to
    // lying in a string, and also cover an empty body and one far above the limit.
    const size_t sizes[] = {0,   1, 15, 16, FrameBody::INLINE_MAX - 1, FrameBody::INLINE_MAX, FrameBody::INLINE_MAX + 1,
                            5000};
    // Byte i is (i * 31 + seed) modulo 256, so seed 2 gives 2, 33, 64 and so on. The caller passes
    // the frame's index as the seed, so two frames with bodies of the same size still differ and a
    // mix-up between them shows.
    auto bytes = [](size_t n, int seed) {
        std::string b(n, '\0');
        for (size_t i = 0; i < n; i++)
            b[i] = char((i * 31 + size_t(seed)) & 0xff);
        return b;
    };
    std::vector<Frame> frames;
    for (size_t k = 0; k < 40; k++)
    {
        size_t n = sizes[k % (sizeof sizes / sizeof sizes[0])];
        Frame f;
        // Gives the body earlier content, so the second assign has to replace it. For k = 0 the
        // new size is 0, and the five old bytes must be gone.
        f.body.assign("stale", 5);
        std::string b = bytes(n, int(k));
        f.body.assign(b.data(), b.size());
        frames.push_back(std::move(f));  // regrows now and then: every frame moves
        // Looks at f after the move on purpose: a moved-from body has to be empty, not merely
        // valid.
        EXPECT_TRUE(f.body.empty()) << k;
    }
    for (size_t k = 0; k < frames.size(); k++)
    {
        size_t n = sizes[k % (sizeof sizes / sizeof sizes[0])];
        ASSERT_EQ(frames[k].body.view(), bytes(n, int(k))) << "frame " << k << " of " << n << " bytes";
    }
    // a body of the other kind moved over each
    for (size_t k = 0; k + 1 < frames.size(); k++)
    {
        // The text is copied before the move because the source is empty afterwards. Neighbouring
        // frames differ in size, and the pairs INLINE_MAX with INLINE_MAX + 1 and 5000 with 0 are
        // the ones that cross between the two kinds of storage.
        std::string want = frames[k + 1].body.str();
        frames[k].body = std::move(frames[k + 1].body);
        EXPECT_EQ(frames[k].body.view(), want) << k;
        EXPECT_TRUE(frames[k + 1].body.empty()) << k;
        // Hands the body back, so the next round finds frames[k + 1] with its original bytes. This
        // also assigns over a body that was just moved from. What frame k held at first is lost,
        // but no later round reads it.
        frames[k + 1].body = std::move(frames[k].body);
    }
}

TEST(TransportIds, ClientIdIsParsedStrictly)
{
    // Builds the id by hand to reach forms make_clientid would not produce. Text that fills the
    // array is left without a terminator, and tail places a stray byte at index 90, well behind
    // the end of a short text.
    auto cid = [](const std::string &text, bool tail = false) {
        CLIENTID c{};
        memcpy(c.clientdata, text.data(), std::min(text.size(), sizeof c.clientdata));
        if (tail)
            c.clientdata[90] = 'x';
        return c;
    };
    int node = 0;
    std::string epid;
    ASSERT_TRUE(parse_clientid(cid("1:c12-3"), node, epid));
    EXPECT_EQ(node, 1);
    EXPECT_EQ(epid, "c12-3");
    ASSERT_TRUE(parse_clientid(cid("32:s999"), node, epid));
    EXPECT_EQ(node, 32);

    // Nodes 0 and 33 lie just outside the accepted 1 to 32, and 01 would be a second spelling of
    // 1. Endpoint ids are also file names under ep/, so an id with a slash or dots in it could
    // point outside that directory.
    const char *bad[] = {"",      "c12-3",  "0:c12-3", "33:c1",   "01:c1",  "x:c1",  "1:",
                         "1:C12", "1:../x", "1:c/1",   "1:c12 3", "123:c1", "1:c1:2"};
    for (const char *b : bad)
    {
        // Cleared on each round, so the TPEINVAL below comes from this call and not from the one
        // before.
        tperrno = 0;
        EXPECT_FALSE(parse_clientid(cid(b), node, epid)) << b;
        EXPECT_EQ(tperrno, TPEINVAL) << b;
    }
    EXPECT_FALSE(parse_clientid(cid("1:c1", true), node, epid)) << "bytes after the text";
    EXPECT_FALSE(parse_clientid(cid(std::string(96, 'a')), node, epid)) << "not terminated";

    CLIENTID made;
    // The node number is taken from the environment when the id is made: 7 ends up in the text,
    // and 40 is refused because it is above 32.
    setenv("ORV_NODEID", "7", 1);
    ASSERT_TRUE(make_clientid("c5-1", made));
    EXPECT_STREQ(made.clientdata, "7:c5-1");
    ASSERT_TRUE(parse_clientid(made, node, epid));
    EXPECT_EQ(node, 7);
    setenv("ORV_NODEID", "40", 1);
    EXPECT_FALSE(make_clientid("c5-1", made));
    EXPECT_EQ(tperrno, TPESYSTEM);
    // The environment belongs to the whole process, so the 40 left here would make make_clientid
    // fail in tests that run later.
    unsetenv("ORV_NODEID");
}

TEST(TransportIds, EndpointIdsNameTheirPidExactly)
{
    // An expected 0 means the text is not an endpoint id. The server form is s and a pid, the
    // client form is c, a pid, a dash and a number, so "c12" and "s12-3" both fail. Leading zeros,
    // trailing letters and a pid that is out of range are refused rather than read in part.
    struct
    {
        const char *epid;
        long pid;
    } cases[] = {{"s123", 123}, {"c12-3", 12}, {"c12-300", 12},    {"s0123", 0}, {"c012-1", 0},
                 {"c12-", 0},   {"c12", 0},    {"s12-3", 0},       {"x12", 0},   {"c12-3a", 0},
                 {"s", 0},      {"c-1", 0},    {"s99999999999", 0}};
    for (auto &c : cases)
        EXPECT_EQ(epid_pid(c.epid), c.pid) << c.epid;
}

TEST(TransportIds, CallIdsAreRandomAndNotInheritedByAForkedChild)
{
    std::set<uint64_t> seen;
    uint64_t ored = 0;
    for (int i = 0; i < 1000; i++)
    {
        uint64_t id = new_call_id();
        ASSERT_NE(id, 0u);
        seen.insert(id);
        ored |= id;
    }
    EXPECT_EQ(seen.size(), 1000u);
    // Over 1000 random ids each of the top eight bits is practically certain to be set at least
    // once, while ids from a small counter would leave this byte 0.
    EXPECT_EQ(ored >> 56, 0xffu) << "the high bits are used";

    // A child must not hand out what its parent is about to.
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    // The fork comes after the parent has drawn ids, so any generator state already exists and is
    // copied to the child. If the child used it unchanged, its first id would equal the next one
    // the parent draws, which is the pair compared at the end.
    pid_t pid = fork();
    if (pid == 0)
    {
        uint64_t id = new_call_id();
        // _exit leaves at once, so the child runs none of the test framework's code or exit
        // handlers. The id travels through the pipe because the child's memory is not shared with
        // the parent.
        _exit(write(pfd[1], &id, sizeof id) == sizeof id ? 0 : 1);
    }
    uint64_t child = 0;
    ASSERT_EQ(read(pfd[0], &child, sizeof child), (ssize_t)sizeof child);
    waitpid(pid, nullptr, 0);
    close(pfd[0]);
    close(pfd[1]);
    EXPECT_NE(child, new_call_id());
}

TEST(TransportIds, ServiceNamesThatCannotBePathsAreRefused)
{
    // A service name becomes a directory under svc/, so it has to be a single plain path
    // component. The last name here has 30 characters, the most that is accepted; the list below
    // has one of 31.
    for (const char *ok : {"ECHO", "a.b-c_d", "X", "123456789012345678901234567890"})
        EXPECT_TRUE(check_service_name(ok, "test")) << ok;
    for (const char *bad :
         {"", "..", ".hidden", "a/b", "sp ace", "tab\t", "1234567890123456789012345678901", "\x7f", "caf\xc3\xa9"})
    {
        tperrno = 0;
        EXPECT_FALSE(check_service_name(bad, "test")) << bad;
        EXPECT_EQ(tperrno, TPEINVAL) << bad;
    }
    // A null name has to be refused before anything looks at its characters.
    EXPECT_FALSE(check_service_name(nullptr, "test"));
}

TEST_F(DomainTest, DomainIsCreatedPrivate)
{
    const char *d = domain_dir();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d), rundir_);
    struct stat st;
    ASSERT_EQ(stat(d, &st), 0);
    // Compares all nine permission bits, so a directory the owner cannot fully use fails as well
    // as one open to others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *sub : {"ep", "svc", "srv", "clt"})
        EXPECT_TRUE(exists(sub)) << sub;
}

// The domain is remembered per thread between calls; every way a program
// changes its environment must still show at the next call.
TEST_F(DomainTest, DomainFollowsEveryChangeOfTheSetting)
{
    // Turns a null result into text, because building a std::string from a null pointer is
    // undefined.
    auto seen = [] {
        const char *d = domain_dir();
        return std::string(d ? d : "(none)");
    };
    ASSERT_EQ(seen(), rundir_);
    const std::string a = base_ + "/aa", b = base_ + "/bb";
    setenv("ORV_RUNDIR", a.c_str(), 1);
    EXPECT_EQ(seen(), a) << "setenv";
    // a string of the caller's own, then changed where it lies
    static char own[PATH_MAX + 16];
    snprintf(own, sizeof own, "ORV_RUNDIR=%s", b.c_str());
    // putenv keeps the pointer instead of copying the text, so the array itself is now part of the
    // environment. It is static because it must stay valid after this function returns.
    putenv(own);
    EXPECT_EQ(seen(), b) << "putenv";
    // Turns the final "bb" into "bc" without any library call. A cache that compares only the
    // address of the value would still answer with the old directory, so the text itself has to be
    // compared.
    own[strlen(own) - 1] = 'c';
    EXPECT_EQ(seen(), base_ + "/bc") << "changed in place";
    // a table that grows and shrinks around the setting
    for (int i = 0; i < 200; i++)
        setenv(("ORV_TEST_FILLER_" + std::to_string(i)).c_str(), "x", 1);
    // Adding 200 variables can make the C library move its environment table, so a remembered
    // position of ORV_RUNDIR may no longer hold.
    setenv("ORV_RUNDIR", a.c_str(), 1);
    EXPECT_EQ(seen(), a) << "after growth";
    for (int i = 0; i < 200; i++)
        unsetenv(("ORV_TEST_FILLER_" + std::to_string(i)).c_str());
    setenv("ORV_RUNDIR", b.c_str(), 1);
    EXPECT_EQ(seen(), b) << "after removals";
    unsetenv("ORV_RUNDIR");
    // No lookup happens between the unset and this line, so the next one has to notice the new
    // value without having seen the variable missing.
    setenv("ORV_RUNDIR", rundir_.c_str(), 1);
    EXPECT_EQ(seen(), rundir_) << "unset and set again";
}

// Sets ORV_RUNDIR to one unacceptable place after another and expects domain_dir to return null
// with TPEOS. Some cases are wrong in the directory itself, others in a link or parent on the way
// to it, where somebody else could swap what lies below.
TEST_F(DomainTest, UnsafeDomainsAreRefused)
{
    struct Case
    {
        const char *name;
        std::function<std::string()> make;  // returns the ORV_RUNDIR to try
    };
    const Case cases[] = {
        {"others can write",
         [&] {
             std::string p = base_ + "/open";
             mkdir(p.c_str(), 0700);
             // The mode given to mkdir is reduced by the umask, while chmod sets it exactly, so
             // the write bits for others are really there.
             chmod(p.c_str(), 0777);
             return p;
         }},
        {"group can write",
         [&] {
             std::string p = base_ + "/grp";
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0770);
             return p;
         }},
        {"another owner",
         [&] {
             std::string p = base_ + "/theirs";
             mkdir(p.c_str(), 0700);
             if (chown(p.c_str(), 65534, 65534) != 0)
                 return std::string();  // not root: cannot set up this case
             return p;
         }},
        {"not a directory",
         [&] {
             std::string p = base_ + "/file";
             close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
             return p;
         }},
        {"too long for a socket address", [&] { return base_ + "/" + std::string(100, 'd'); }},
        {"a symbolic link to a private directory",
         [&] {
             std::string target = base_ + "/elsewhere", p = base_ + "/link";
             mkdir(target.c_str(), 0700);
             if (symlink(target.c_str(), p.c_str()) != 0)
                 return std::string();
             return p;
         }},
        {"through a link that another user planted in a shared directory",
         [&] {
             std::string shared = base_ + "/shared", target = base_ + "/elsewhere";
             mkdir(shared.c_str(), 0700);
             // The sticky bit stops users from removing or renaming each other's entries but still
             // lets anyone add one. Such a directory is acceptable as a parent, so what must cause
             // the refusal is the owner of the link. lchown changes the link and not the directory
             // it points to.
             chmod(shared.c_str(), 01777);
             // The previous case may have made this directory already. mkdir then fails and the
             // existing one is used.
             mkdir(target.c_str(), 0700);
             if (symlink(target.c_str(), (shared + "/planted").c_str()) != 0 ||
                 lchown((shared + "/planted").c_str(), 65534, 65534) != 0)
                 return std::string();
             // "dom" does not exist yet, so the refusal has to come from checking the way to it
             // and not from its own mode or owner.
             return shared + "/planted/dom";
         }},
        {"through a directory that others can write",
         [&] {
             // "mine" is private, but its parent is open to all and has no sticky bit, so another
             // user could rename "mine" away and put a directory of their own in its place.
             std::string open = base_ + "/open2", mine = open + "/mine";
             mkdir(open.c_str(), 0700);
             chmod(open.c_str(), 0777);
             mkdir(mine.c_str(), 0700);
             return mine + "/dom";
         }},
        {"through a directory that another user owns",
         [&] {
             std::string theirs = base_ + "/theirs2";
             mkdir(theirs.c_str(), 0755);
             if (chown(theirs.c_str(), 65534, 65534) != 0)
                 return std::string();
             return theirs + "/dom";
         }},
    };
    for (const auto &c : cases)
    {
        std::string p = c.make();
        // Giving a file to another user needs root. Without it those cases return an empty path
        // and are skipped; as root an empty path is not skipped.
        if (p.empty() && geteuid() != 0)
            continue;
        setenv("ORV_RUNDIR", p.c_str(), 1);
        tperrno = 0;
        EXPECT_EQ(domain_dir(), nullptr) << c.name;
        EXPECT_EQ(tperrno, TPEOS) << c.name;
        // Nothing can be opened there either.
        EXPECT_EQ(transport().open_endpoint(EndpointRole::client, "t"), nullptr) << c.name;
    }
    struct stat st;
    // Both link cases point at "elsewhere", so an ep directory in it would show that the domain
    // was set up through the link before it was refused.
    EXPECT_NE(stat((base_ + "/elsewhere/ep").c_str(), &st), 0) << "nothing is made behind a link";
    // A refusal must not stick: with the good setting back, the same thread gets its domain again.
    setenv("ORV_RUNDIR", rundir_.c_str(), 1);
    EXPECT_NE(domain_dir(), nullptr);
}

// The counterpart of UnsafeDomainsAreRefused: links, dots and a sticky shared directory are
// accepted as long as the links and directories belong to the user or root.
TEST_F(DomainTest, DomainsThroughLinksOfTheUserOrRootWork)
{
    const std::string real = base_ + "/real", sticky = base_ + "/sticky";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);  // like /tmp
    ASSERT_EQ(mkdir((sticky + "/mine").c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (base_ + "/abs").c_str()), 0);
    // A relative target is resolved from the directory that holds the link, and this one also
    // contains a "..", so the path has to be followed step by step.
    ASSERT_EQ(symlink("real/../real", (base_ + "/rel").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), (sticky + "/ours").c_str()), 0);
    // Each pair holds the setting and the place where the domain must appear: base_/rel/./d2 has
    // to end up as base_/real/d2.
    const std::pair<std::string, std::string> cases[] = {
        {base_ + "/abs/d1", real + "/d1"},
        {base_ + "/rel/./d2", real + "/d2"},
        {sticky + "/ours/d3", real + "/d3"},
        {sticky + "/mine/d4", sticky + "/mine/d4"},
        {sticky + "/mine/../mine/d5", sticky + "/mine/d5"},
    };
    for (const auto &[rundir, made] : cases)
    {
        setenv("ORV_RUNDIR", rundir.c_str(), 1);
        EXPECT_NE(domain_dir(), nullptr) << rundir;
        struct stat st;
        EXPECT_EQ(stat((made + "/ep").c_str(), &st), 0) << made;
    }
    setenv("ORV_RUNDIR", rundir_.c_str(), 1);
}

TEST_F(DomainTest, RegistryEntriesFollowAdvertising)
{
    auto srv = transport().open_endpoint(EndpointRole::server, "regtest");
    ASSERT_NE(srv, nullptr);
    const std::string id = srv->id();
    EXPECT_EQ(id, "s" + std::to_string(getpid()));
    EXPECT_TRUE(exists("ep/" + id));
    EXPECT_TRUE(exists("srv/" + id));
    // A server's id is just s and the pid, so a second server endpoint in this process would have
    // the same id and the same socket path.
    EXPECT_EQ(transport().open_endpoint(EndpointRole::server, "again"), nullptr) << "one server endpoint";

    std::vector<std::string> prov;
    EXPECT_FALSE(transport().lookup("SVCA", prov));
    EXPECT_EQ(tperrno, TPENOENT);
    ASSERT_EQ(transport().advertise(*srv, "SVCA"), 0);
    ASSERT_EQ(transport().advertise(*srv, "SVCB"), 0);
    EXPECT_EQ(transport().advertise(*srv, "SVCA"), 0) << "again is harmless";
    EXPECT_EQ(transport().advertise(*srv, "bad/name"), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_TRUE(exists("svc/SVCA/" + id));
    ASSERT_TRUE(transport().lookup("SVCA", prov));
    EXPECT_EQ(prov, std::vector<std::string>{id});

    std::vector<PeerInfo> servers;
    transport().list_servers(servers);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].pid, getpid());
    EXPECT_EQ(servers[0].prog, "regtest");
    EXPECT_EQ(servers[0].services, (std::vector<std::string>{"SVCA", "SVCB"}));

    ASSERT_EQ(transport().unadvertise(*srv, "SVCA"), 0);
    EXPECT_EQ(transport().unadvertise(*srv, "SVCA"), -1);
    EXPECT_EQ(tperrno, TPENOENT);
    EXPECT_FALSE(exists("svc/SVCA")) << "an empty service leaves no directory behind";
    EXPECT_FALSE(transport().lookup("SVCA", prov));
    std::vector<std::pair<std::string, std::vector<std::string>>> svcs;
    transport().list_services(svcs);
    ASSERT_EQ(svcs.size(), 1u);
    EXPECT_EQ(svcs[0].first, "SVCB");

    // Withdrawing and closing together must remove all traces: the service entry, its emptied
    // directory, the server entry and the socket.
    transport().withdraw(*srv);
    srv->close();
    EXPECT_FALSE(exists("svc/SVCB"));
    EXPECT_FALSE(exists("srv/" + id));
    EXPECT_FALSE(exists("ep/" + id));
}

TEST_F(DomainTest, EntriesOfDeadProcessesAreRemoved)
{
    // The entry is checked right after this call without waiting, so the test relies on
    // start_test_server to return only when ECHO has been advertised.
    pid_t pid = orvtest::start_test_server({"ECHO"});
    ASSERT_GT(pid, 0);
    std::string id = "s" + std::to_string(pid);
    ASSERT_TRUE(exists("svc/ECHO/" + id));
    orvtest::stop_test_server(pid, SIGKILL);
    ASSERT_TRUE(exists("svc/ECHO/" + id)) << "a killed process cannot clean up";

    auto cl = transport().open_endpoint(EndpointRole::client, "t");
    ASSERT_NE(cl, nullptr);
    std::string frame;
    FrameHead h;
    h.kind = FK_CALL;
    h.svc = "ECHO";
    h.reply_to = cl->id();
    frame_encode(h, nullptr, 0, frame);
    // The failed send does the cleaning: it finds the one provider of ECHO dead, removes its
    // entries and reports TPENOENT, as if the service had never been advertised. No separate
    // clean-up is called.
    EXPECT_EQ(send_to_service(*cl, "ECHO", frame, 0, 0, nullptr), -1);
    EXPECT_EQ(tperrno, TPENOENT);
    EXPECT_FALSE(exists("svc/ECHO/" + id));
    EXPECT_FALSE(exists("srv/" + id));
    EXPECT_FALSE(exists("ep/" + id));

    std::vector<PeerInfo> clients;
    transport().list_clients(clients);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].epid, cl->id());
    transport().withdraw(*cl);
}

TEST_F(DomainTest, EndpointsTalkBothWaysOverOneConnection)
{
    auto a = transport().open_endpoint(EndpointRole::client, "a");
    auto b = transport().open_endpoint(EndpointRole::server, "b");
    ASSERT_TRUE(a && b);
    FrameHead h;
    h.kind = FK_CALL;
    h.svc = "X";
    h.reply_to = a->id();
    std::string big(3u << 20, 'z');  // larger than any socket buffer
    std::string frame;
    frame_encode(h, big.data(), big.size(), frame);

    // b reads on a thread of its own while a sends (a's send blocks midway).
    Collect got_b;
    // If the same thread did both, the send would wait for room that nobody makes until its 5000
    // ms deadline ran out. got_b has no lock, so the main thread must not read it before the join.
    std::thread tb([&] {
        while (got_b.frames.empty())
            b->wait(1000, got_b);
    });
    ASSERT_EQ(a->send(b->id(), frame, now_ms() + 5000, 0), 0);
    tb.join();
    ASSERT_EQ(got_b.frames.size(), 1u);
    EXPECT_EQ(got_b.frames[0].peer, a->id()) << "the hello named the peer";
    EXPECT_EQ(got_b.frames[0].body.str(), big);

    // b answers a over the connection a opened: no second socket file is used.
    unlink((rundir_ + "/ep/" + a->id()).c_str());
    FrameHead r;
    r.kind = FK_REPLY;
    std::string reply;
    frame_encode(r, "ok", 2, reply);
    ASSERT_EQ(b->send(a->id(), reply, 0, 0), 0);
    Collect got_a;
    // A single wait can return before the frame is complete or with nothing at all, so it is
    // repeated up to 50 times and stops at the first frame.
    for (int i = 0; i < 50 && got_a.frames.empty(); i++)
        a->wait(100, got_a);
    ASSERT_EQ(got_a.frames.size(), 1u);
    EXPECT_EQ(got_a.frames[0].body.str(), "ok");

    // When a goes away, b hears of it.
    transport().withdraw(*a);
    a->close();
    for (int i = 0; i < 50 && got_b.closed.empty(); i++)
        b->wait(100, got_b);
    ASSERT_EQ(got_b.closed.size(), 1u);
    EXPECT_EQ(got_b.closed[0], a->id());
    transport().withdraw(*b);
}

TEST_F(DomainTest, GarbageClosesOnlyThatConnection)
{
    auto srv = transport().open_endpoint(EndpointRole::server, "g");
    auto good = transport().open_endpoint(EndpointRole::client, "good");
    ASSERT_TRUE(srv && good);
    FrameHead h;
    h.kind = FK_CALL;
    h.reply_to = good->id();
    std::string frame;
    frame_encode(h, "1", 1, frame);
    ASSERT_EQ(good->send(srv->id(), frame, 0, 0), 0);

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(rundir_ + "/ep/" + srv->id());
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
    // On a little-endian host the first four bytes read as a frame length of 16, which is less
    // than the 64-byte header, and "GET " stands where the magic belongs.
    const char junk[] = "\x10\x00\x00\x00GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(write(fd, junk, sizeof junk), 0);

    Collect got;
    // The good frame and the closing of the other connection can be seen in either order, so the
    // loop goes on until both have arrived.
    for (int i = 0; i < 20 && (got.frames.empty() || got.closed.empty()); i++)
        srv->wait(100, got);
    EXPECT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.closed.size(), 1u) << "the garbage connection is closed";
    char c;
    // A blocking read that returns 0 is end of file, so the server really closed its side and did
    // not just stop listening to it.
    EXPECT_EQ(read(fd, &c, 1), 0) << "the sender sees the close";
    close(fd);

    // The good connection still works.
    ASSERT_EQ(good->send(srv->id(), frame, 0, 0), 0);
    got.frames.clear();
    for (int i = 0; i < 20 && got.frames.empty(); i++)
        srv->wait(100, got);
    EXPECT_EQ(got.frames.size(), 1u);
    transport().withdraw(*srv);
    transport().withdraw(*good);
}

// Another process of the same user connects and claims an endpoint that is
// not its own in its hello (or renames its connection with a second one).
// The connection is closed, nothing it sends is handed over, and replies to
// the real owner still reach it over the owner's connection.
TEST_F(DomainTest, HelloClaimingAnotherProcessesEndpointIsRefused)
{
    auto srv = transport().open_endpoint(EndpointRole::server, "h");
    auto good = transport().open_endpoint(EndpointRole::client, "good");
    ASSERT_TRUE(srv && good);
    const std::string path = rundir_ + "/ep/" + srv->id();
    FrameHead h;
    h.kind = FK_CALL;
    h.svc = "REAL";
    h.reply_to = good->id();
    std::string call;
    frame_encode(h, "1", 1, call);
    // This first call makes the server connect good's id with this connection. That link is what
    // the impostors below try to take over.
    ASSERT_EQ(good->send(srv->id(), call, 0, 0), 0);
    Collect got;
    for (int i = 0; i < 20 && got.frames.empty(); i++)
        srv->wait(100, got);
    ASSERT_EQ(got.frames.size(), 1u);
    ASSERT_EQ(got.frames[0].peer, good->id());
    // From here on a reply to `good` can only travel over its cached connection.
    unlink((rundir_ + "/ep/" + good->id()).c_str());

    // A hello is a frame without a body that carries the claimed endpoint id in reply_to.
    auto hello = [](const std::string &epid) {
        FrameHead hh;
        hh.kind = FK_HELLO;
        hh.reply_to = epid;
        std::string f;
        frame_encode(hh, nullptr, 0, f);
        return f;
    };
    struct Case
    {
        const char *name;
        bool forked;        // the impostor is another process (else this one)
        std::string first;  // a hello that names the impostor itself, or ""
        std::string claim;  // the hello that claims someone else's endpoint
    };
    // A well-formed client id with this process's own pid, so the first hello agrees with the
    // process that really holds the socket. What is left to refuse is the second hello.
    const std::string own = "c" + std::to_string(getpid()) + "-900";
    const Case cases[] = {
        {"another process claims the client endpoint", true, "", good->id()},
        {"another process claims the server endpoint", true, "", srv->id()},
        // same pid, so only the rename itself is wrong
        {"a second hello renames a connection", false, own, good->id()},
    };
    // Connect, send the hello(s) and a call that must never be handed over.
    auto claim = [&](const Case &k) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = unix_addr(path);
        if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof sa) != 0)
            return -1;
        FrameHead ch;
        ch.kind = FK_CALL;
        ch.svc = "EVIL";
        ch.reply_to = k.claim;
        // The frames are collected in one string, so frame_encode must append to out here; if it
        // replaced the content, the hellos would be lost.
        std::string out = k.first.empty() ? "" : hello(k.first);
        out += hello(k.claim);
        frame_encode(ch, "x", 1, out);
        // Sending everything at once means the call may already be in the server's hands when the
        // hello before it is refused, and it must still be dropped. MSG_NOSIGNAL turns a write to
        // a closed socket into an error instead of a SIGPIPE that kills the process.
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size())
            return -1;
        return fd;
    };
    // 0: closed on the impostor; 5: it was sent someone else's reply; 4: neither
    auto outcome = [](int fd, int ms) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0)
            return 4;
        char b[256];
        // poll reports both data and a closed peer as ready, and recv tells them apart: 0 or an
        // error counts as closed, while any byte is something meant for another endpoint.
        return recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0 ? 0 : 5;
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.name);
        got = Collect();
        int fd = -1;
        pid_t pid = -1;
        if (k.forked)
        {
            pid = fork();
            if (pid == 0)
            {
                int cfd = claim(k);
                // The result becomes the exit status, with 3 for a failed set-up. _exit also keeps
                // the child from running the clean-up of its copies of srv, good and the fixture.
                _exit(cfd < 0 ? 3 : outcome(cfd, 3000));
            }
            ASSERT_GT(pid, 0);
        }
        else
            ASSERT_GE(fd = claim(k), 0);
        // A fixed number of waits without an early end, because the test looks for things that
        // should not arrive: a frame from the impostor or a second close report.
        for (int i = 0; i < 10; i++)
            srv->wait(50, got);

        // The owner's call is answered while the impostor is still there.
        FrameHead r;
        r.kind = FK_REPLY;
        std::string reply;
        frame_encode(r, "ok", 2, reply);
        // good's socket file is gone, so this succeeds only if the server still has the owner's
        // connection under that id. An accepted claim would send the reply to the impostor.
        ASSERT_EQ(srv->send(good->id(), reply, now_ms() + 2000, 0), 0);
        Collect got_good;
        for (int i = 0; i < 20 && got_good.frames.empty(); i++)
            good->wait(100, got_good);
        EXPECT_EQ(got_good.frames.size(), 1u) << "the owner lost its reply";
        // The check above does not stop the test, so the child is still waited for below; this
        // test only prevents reading from an empty vector.
        if (!got_good.frames.empty())
        {
            EXPECT_EQ(got_good.frames[0].body.str(), "ok");
        }

        int res = -1;
        if (k.forked)
        {
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFEXITED(st));
            res = WEXITSTATUS(st);
        }
        else
        {
            res = outcome(fd, 1000);
            close(fd);
        }
        EXPECT_EQ(res, 0) << "the impostor's connection was not closed (4) or got the reply (5)";
        for (auto &f : got.frames)
            EXPECT_NE(f.h.svc, "EVIL") << "a call after the refused hello was handed over";
        for (auto &p : got.closed)
        {
            EXPECT_NE(p, good->id()) << "the refused connection was reported as the owner's";
            EXPECT_NE(p, srv->id());
        }
        EXPECT_EQ(got.closed.size(), 1u) << "the refused connection is reported once";
    }
    transport().withdraw(*srv);
    transport().withdraw(*good);
}

TEST_F(DomainTest, PeersOfAnotherUserAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto srv = transport().open_endpoint(EndpointRole::server, "cred");
    ASSERT_NE(srv, nullptr);
    std::string path = rundir_ + "/ep/" + srv->id();
    // Let the other user reach the socket at all; the check must still hold.
    chmod(base_.c_str(), 0711);
    chmod(rundir_.c_str(), 0711);
    chmod((rundir_ + "/ep").c_str(), 0711);
    // On Linux, connecting to a socket file needs write permission on it, and the directories
    // above need the search bit. With both granted, only the check of the peer's identity is left
    // to refuse the connection.
    chmod(path.c_str(), 0777);
    pid_t pid = fork();
    if (pid == 0)
    {
        // The group has to change first: after setuid has given up root, setgid would no longer be
        // permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = unix_addr(path);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0)
            _exit(3);
        FrameHead h;
        h.kind = FK_CALL;
        std::string frame;
        frame_encode(h, "x", 1, frame);
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char c;
        // The exit codes tell the parent which step went wrong: 2 for changing the user, 3 for
        // connecting, 4 if the server answered, and 0 if it closed the connection.
        _exit(read(fd, &c, 1) <= 0 ? 0 : 4);  // closed (or reset) on us
    }
    Collect got;
    for (int i = 0; i < 20; i++)
        srv->wait(50, got);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(got.frames.empty()) << "nothing from the other user is handed over";
    transport().withdraw(*srv);
}

TEST_F(DomainTest, APeerThatDoesNotAcceptCostsOnlyTheDeadline)
{
    // Called for its effect: the test binds a socket by hand under ep/, so that directory has to
    // exist first.
    ASSERT_NE(domain_dir(), nullptr);
    // Someone listens at a valid endpoint but never accepts: its backlog fills.
    const std::string fake = "s999999";
    std::string path = rundir_ + "/ep/" + fake;
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(path);
    ASSERT_EQ(bind(lfd, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 0), 0);

    FrameHead h;
    h.kind = FK_CALL;
    std::string frame;
    frame_encode(h, "x", 1, frame);
    // Keeps the earlier endpoints alive, so their unaccepted connections go on filling the
    // backlog.
    std::vector<std::unique_ptr<Endpoint>> eps;
    int64_t t0 = 0;
    int rc = 0;
    // Uses a new endpoint each time, because one that is already connected would reuse its
    // connection and add nothing to the backlog. The loop ends at the first send that fails, after
    // at most eight tries.
    for (int i = 0; i < 8 && rc == 0; i++)
    {
        eps.push_back(transport().open_endpoint(EndpointRole::client, "t"));
        ASSERT_NE(eps.back(), nullptr);
        // Restarted for each attempt, so the times checked below are those of the failing send
        // alone.
        t0 = now_ms();
        rc = eps.back()->send(fake, frame, now_ms() + 300, 0);
    }
    ASSERT_EQ(rc, -1) << "the backlog never filled";
    EXPECT_EQ(tperrno, TPETIME);
    // Allows 10 ms below the 300 ms deadline for rounding. The upper bound of 1000 ms shows that
    // the sender gave up at its deadline and did not begin another round of waiting.
    EXPECT_GE(now_ms() - t0, 290);
    EXPECT_LT(now_ms() - t0, 1000);
    // The backlog is still full, but with TPNOBLOCK the sender may not wait, so the error is
    // TPEBLOCK and not TPETIME.
    EXPECT_EQ(eps.back()->send(fake, frame, 0, TPNOBLOCK), -1);
    EXPECT_EQ(tperrno, TPEBLOCK);
    for (auto &e : eps)
        transport().withdraw(*e);
    close(lfd);
}
