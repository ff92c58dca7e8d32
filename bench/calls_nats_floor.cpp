// calls_nats_floor.cpp - the NATS floor for the call benchmark: the same
// request/reply echo as the middleware's, written directly on libnats, one
// echo server process and N client processes, each with its own connection
// to one nats-server. Nothing of the middleware is involved: this is what
// the broker and the library cost.
//
// Two ways of taking a message, to tell the library's hops apart:
//   sync   the thread that waits takes the message from a synchronous
//          subscription itself (library reader thread -> waiting thread)
//   async  a subscription callback hands the message to the waiting thread
//          (reader thread -> delivery thread -> waiting thread)
//
// usage: calls_nats_floor <url> sync|async <payload-bytes> <calls-per-client> <clients>
// prints one JSON object: calls_per_s, median_us, p99_us.
#include <nats/nats.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_clients.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char *ECHO_SUBJECT = "floor.echo";

[[noreturn]] void die(const char *what, natsStatus s = NATS_OK)
{
    if (s != NATS_OK)
        std::fprintf(stderr, "calls_nats_floor: %s: %s\n", what, natsStatus_GetText(s));
    else
        std::perror(what);
    std::_Exit(2);
}

void check(natsStatus s, const char *what)
{
    if (s != NATS_OK)
        die(what, s);
}

natsConnection *connect(const char *url)
{
    natsOptions *o = nullptr;
    check(natsOptions_Create(&o), "options");
    check(natsOptions_SetURL(o, url), "url");
    check(natsOptions_SetSendAsap(o, true), "send asap");
    natsConnection *nc = nullptr;
    check(natsConnection_Connect(&nc, o), "connect");
    natsOptions_Destroy(o);
    return nc;
}

// Messages a callback hands to the one thread that waits for them.
struct Handoff
{
    std::mutex mu;
    std::condition_variable cv;
    std::deque<natsMsg *> msgs;

    static void on_msg(natsConnection *, natsSubscription *, natsMsg *m, void *closure)
    {
        auto *h = static_cast<Handoff *>(closure);
        {
            std::lock_guard<std::mutex> lk(h->mu);
            h->msgs.push_back(m);
        }
        h->cv.notify_one();
    }
    natsMsg *next()
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [this] { return !msgs.empty(); });
        natsMsg *m = msgs.front();
        msgs.pop_front();
        return m;
    }
};

// Takes the next message either way.
struct Taker
{
    bool sync;
    natsSubscription *sub = nullptr;
    Handoff hand;

    Taker(natsConnection *nc, const char *subject, bool sync_) : sync(sync_)
    {
        if (sync)
            check(natsConnection_SubscribeSync(&sub, nc, subject), "subscribe");
        else
            check(natsConnection_Subscribe(&sub, nc, subject, Handoff::on_msg, &hand), "subscribe");
        check(natsConnection_FlushTimeout(nc, 5000), "flush");
    }
    natsMsg *next()
    {
        if (!sync)
            return hand.next();
        natsMsg *m = nullptr;
        check(natsSubscription_NextMsg(&m, sub, 10000), "next message");
        return m;
    }
};

void run_server(const char *url, bool sync, int ready_fd)
{
    natsConnection *nc = connect(url);
    Taker in(nc, ECHO_SUBJECT, sync);
    bench::io_full(ready_fd, (void *)"r", 1, true);
    for (;;)
    {
        natsMsg *m = in.next();
        check(natsConnection_Publish(nc, natsMsg_GetReply(m), natsMsg_GetData(m), natsMsg_GetDataLength(m)), "reply");
        natsMsg_Destroy(m);
    }
}

void run_client(const char *url, bool sync, size_t payload, long calls, int out_fd)
{
    natsConnection *nc = connect(url);
    std::string inbox = "floor.reply." + std::to_string(getpid());
    Taker in(nc, inbox.c_str(), sync);
    std::vector<char> msg(payload, 'x');
    bench::timed_client(calls, 1000, out_fd, [&] {
        check(natsConnection_PublishRequest(nc, ECHO_SUBJECT, inbox.c_str(), msg.data(), (int)msg.size()), "request");
        natsMsg *m = in.next();
        if ((size_t)natsMsg_GetDataLength(m) != payload)
            die("short reply");
        natsMsg_Destroy(m);
    });
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6 || (strcmp(argv[2], "sync") != 0 && strcmp(argv[2], "async") != 0))
    {
        std::fprintf(stderr, "usage: %s <url> sync|async <payload-bytes> <calls-per-client> <clients>\n", argv[0]);
        return 2;
    }
    const char *url = argv[1];
    bool sync = strcmp(argv[2], "sync") == 0;
    size_t payload = size_t(std::atol(argv[3]));
    long calls = std::atol(argv[4]);
    int clients = std::atoi(argv[5]);
    if (payload == 0 || payload > 60000 || calls <= 0 || clients <= 0 || clients > 256)
    {
        std::fprintf(stderr, "calls_nats_floor: arguments out of range\n");
        return 2;
    }

    // every process connects after the fork: a connection's threads do not survive one
    int ready[2];
    if (pipe(ready) < 0)
        die("pipe");
    pid_t server = fork();
    if (server == 0)
    {
        close(ready[0]);
        run_server(url, sync, ready[1]);
        std::_Exit(0);
    }
    close(ready[1]);
    char r;
    if (::read(ready[0], &r, 1) != 1)
        die("server start");
    close(ready[0]);

    int rc = bench::run_clients(clients, calls, "calls_nats_floor",
                                [&](int out_fd) { run_client(url, sync, payload, calls, out_fd); });
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return rc;
}
