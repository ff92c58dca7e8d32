// test_notify.cpp - argument checks of notifications, broadcasts, events and
// subscriptions that Python cannot reach: client ids that do not parse or
// name something other than a live client context, calls made outside a
// server, and messages whose sender is not who the connection says.
// Delivery itself is tested through the module with real processes.
#include "test_transport_env.hpp"

#include "client/context.hpp"
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>

#include <cstring>
#include <string>

namespace {

class NotifyTest : public orvtest::DomainTest
{};

// Zeroes the whole id first, because bytes after the text count as part of it. Text longer than
// clientdata is cut to fit, which leaves no terminator.
CLIENTID clientid(const std::string &text)
{
    CLIENTID c;
    memset(&c, 0, sizeof c);
    memcpy(c.clientdata, text.data(), std::min(text.size(), sizeof c.clientdata));
    return c;
}

TEST_F(NotifyTest, ClientIdsThatNameNoLiveClientAreRefused)
{
    char *buf = tpalloc((char *)"STRING", nullptr, 16);
    strcpy(buf, "hi");
    // TPEINVAL is for an id whose form is refused, a leading zero in the node number included;
    // TPENOENT is for one that parses but finds nobody.
    struct Case
    {
        std::string id;
        int err;
    } cases[] = {
        {"", TPEINVAL},
        {"garbage", TPEINVAL},
        {"1:../../etc/passwd", TPEINVAL},
        {"1:c1-1/x", TPEINVAL},
        {"0:c1-1", TPEINVAL},
        {"01:c1-1", TPEINVAL},
        {"1:s1", TPEINVAL},         // a server, not a client context
        {"2:c1-1", TPENOENT},       // another node
        {"1:c999999-1", TPENOENT},  // nobody there
    };
    for (const Case &c : cases)
    {
        CLIENTID id = clientid(c.id);
        EXPECT_EQ(tpnotify(&id, buf, 0, 0), -1) << c.id;
        EXPECT_EQ(tperrno, c.err) << c.id;
    }
    EXPECT_EQ(tpnotify(nullptr, buf, 0, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    CLIENTID id = clientid("1:c999999-1");
    // Without the flag this id would give TPENOENT, so TPEINVAL shows that the flag is what gets
    // refused.
    EXPECT_EQ(tpnotify(&id, buf, 0, TPGETANY), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    // bytes after the text's end must be zero
    id = clientid("1:c1-1");
    // The text is 6 bytes long. Reading the id as a C string would stop there and miss this byte.
    id.clientdata[40] = 'x';
    EXPECT_EQ(tpnotify(&id, buf, 0, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    tpfree(buf);
}

TEST_F(NotifyTest, BroadcastChecksItsArguments)
{
    // An unbalanced parenthesis is no valid regular expression, so the same "(" fails with
    // TPREGEXMATCH and passes without it.
    EXPECT_EQ(tpbroadcast(nullptr, nullptr, (char *)"(", nullptr, 0, TPREGEXMATCH), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tpbroadcast(nullptr, nullptr, nullptr, nullptr, 0, TPACK), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    // "(" is a plain name without TPREGEXMATCH; nobody has it
    EXPECT_EQ(tpbroadcast(nullptr, nullptr, (char *)"(", nullptr, 0, 0), 0);
}

TEST_F(NotifyTest, PostChecksItsArgumentsAndCountsNobody)
{
    EXPECT_EQ(tppost(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tppost((char *)"", nullptr, 0, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    // The temporary string lives until the end of the full expression, so its pointer stays valid
    // during the call.
    EXPECT_EQ(tppost((char *)std::string(31, 'E').c_str(), nullptr, 0, 0), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tppost((char *)"EV", nullptr, 0, TPGETANY), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(tppost((char *)"EV", nullptr, 0, 0), 0);
    EXPECT_EQ(tppost((char *)"EV", nullptr, 0, TPNOREPLY), 0);
}

TEST_F(NotifyTest, SubscriptionsAreForServersOnly)
{
    TPEVCTL ctl;
    memset(&ctl, 0, sizeof ctl);
    // The control block is filled in so that TPEPROTO comes from the caller not being a server,
    // not from an incomplete argument.
    ctl.flags = TPEVSERVICE;
    strcpy(ctl.name1, "SVC");
    EXPECT_EQ(tpsubscribe((char *)"EV", nullptr, &ctl, 0), -1);
    EXPECT_EQ(tperrno, TPEPROTO);
    EXPECT_EQ(tpunsubscribe(1, 0), -1);
    EXPECT_EQ(tperrno, TPEPROTO);
}

TEST_F(NotifyTest, UnsolicitedHandlerBelongsToTheContext)
{
    EXPECT_EQ(tpchkunsol(), 0);
    auto h = [](char *, long, long) {};
    EXPECT_EQ(tpsetunsol(h), nullptr);
    // tpsetunsol returns the handler it replaces, so this call both reads h back and clears it.
    EXPECT_EQ(tpsetunsol(nullptr), (orv_unsolfunc_t)h);
    TPCONTEXT_T mine;
    tpgetctxt(&mine, 0);
    TPCONTEXT_T other = tpnewctxt(1, 0);
    EXPECT_EQ(tpsetunsol(h), nullptr);  // the new context has none
    tpfreectxt(other);
    tpsetctxt(mine, 0);
}

// Global because the handler is a plain function pointer, and a lambda that captures cannot become
// one.
std::vector<std::string> M_got;

TEST_F(NotifyTest, MessageIsTakenOnlyFromTheSenderItNames)
{
    using namespace orv::atmi;
    M_got.clear();
    ASSERT_EQ(tpinit(nullptr), 0);
    tpsetunsol([](char *data, long, long) { M_got.push_back(data); });
    std::string me = ctx_current()->ep->id();
    auto other = transport().open_endpoint(EndpointRole::client, "forger");
    ASSERT_TRUE(other);
    char *buf = tpalloc((char *)"STRING", nullptr, 16);
    // Two messages claim a sender other than the endpoint that sends them; null stands for its
    // real id. The genuine one goes last, so the forged ones were sent before the message that
    // ends the wait.
    for (const char *claim : std::initializer_list<const char *>{"c1-77", "", nullptr})
    {
        FrameHead h;
        h.kind = FK_NOTIFY;
        h.reply_to = claim ? claim : other->id();
        strcpy(buf, claim ? "forged" : "genuine");
        std::string fr;
        // The payload is appended between frame_begin and frame_finish, which gets the position
        // frame_begin returned.
        size_t at = frame_begin(h, fr);
        ASSERT_TRUE(buffer_to_wire(buf, 0, fr) && frame_finish(fr, at));
        ASSERT_EQ(other->send(me, fr, now_ms() + 2000, 0), 0);
    }
    int taken = 0;
    // Delivery takes time, so this polls up to 100 times with 10 ms between, about a second in
    // all.
    for (int i = 0; i < 100 && M_got.empty(); i++)
    {
        taken += tpchkunsol();
        usleep(10000);
    }
    // A count of 1 shows that the forged messages were neither handed to the handler nor counted
    // as taken.
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(M_got, std::vector<std::string>{"genuine"});
    tpfree(buf);
    transport().withdraw(*other);
    other->close();
}

}  // namespace
