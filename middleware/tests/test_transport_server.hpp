// test_transport_server.hpp - a tiny server for the transport and call
// tests, run in a forked child: it speaks the call/reply frames directly over
// the transport, with a few services whose behaviour the tests need.
//
// Services (all answer with the request body unless said otherwise):
//   ECHO     TPSUCCESS, rcode = the server's pid
//   PRIO     TPSUCCESS, rcode = the priority the request carried
//   CLTID    TPSUCCESS, rcode = 1 when the request's client id parses
//   FAIL     TPFAIL, rcode 42
//   EXIT     TPEXIT, rcode 43
//   SVCERR   err TPESVCERR, no body
//   SOFTERR  flag TPSOFTERR, rcode TPEPERM
//   SLOW     sleeps 1.5 s, then as ECHO
//   HOLD     never answers
//   DIE      the server process ends at once, without answering
//   FWD      passes the request on to FWDTARGET (another server answers) and
//            tells the caller where it went
//   FWDTARGET  answers as ECHO after 0.3 s
//   FWDLATE  passes the request on to FWDFAST, and tells the caller 0.2 s later
//   FWDFAST  as ECHO
//   NOTIFY   first sends the caller a frame of kind FK_NOTIFY with the body
#pragma once

#include <orv/atmi/transport.hpp>

#include <atmi.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvtest {

using namespace orv::atmi;

inline volatile sig_atomic_t g_srv_stop = 0;

class TestServerSink : public FrameSink
{
public:
    explicit TestServerSink(Endpoint &ep) : ep_(ep) {}

    void on_frame(Frame &&f) override
    {
        if (f.h.kind != FK_CALL)
            return;
        if (f.h.deadline_ms && now_ms() > f.h.deadline_ms)
            return;  // the caller has given up already
        const std::string &svc = f.h.svc;
        FrameHead r;
        r.kind = FK_REPLY;
        r.cd = f.h.cd;
        r.seq = f.h.seq;
        r.rval = TPSUCCESS;
        r.rcode = getpid();
        std::string body = f.body.str();
        if (svc == "HOLD")
            return;
        if (svc == "DIE")
            _exit(0);
        if (svc == "SLOW")
            usleep(1500 * 1000);
        if (svc == "FWDTARGET")
            usleep(300 * 1000);
        if (svc == "PRIO")
            r.rcode = f.h.prio;
        if (svc == "CLTID")
        {
            CLIENTID cid{};
            memcpy(cid.clientdata, f.h.client_id.data(), f.h.client_id.size());
            int node;
            std::string epid;
            r.rcode = parse_clientid(cid, node, epid) && epid == f.h.reply_to;
        }
        if (svc == "FAIL")
            r.rval = TPFAIL, r.rcode = 42;
        if (svc == "EXIT")
            r.rval = TPEXIT, r.rcode = 43;
        if (svc == "SVCERR")
            r.err = TPESVCERR, body.clear();
        if (svc == "SOFTERR")
            r.flags = TPSOFTERR, r.rcode = TPEPERM;
        if (svc == "FWD" || svc == "FWDLATE")
        {
            std::string out;
            FrameHead h = f.h;
            h.svc = svc == "FWD" ? "FWDTARGET" : "FWDFAST";
            frame_encode(h, f.body.data(), f.body.size(), out);
            std::string target;
            if (send_to_service(ep_, h.svc.c_str(), out, f.h.deadline_ms, 0, &target) == 0)
            {
                if (svc == "FWDLATE")
                    usleep(200 * 1000);  // the answer comes first
                // the caller takes the other server's answer on our word only
                FrameHead n;
                n.kind = FK_FORWARDED;
                n.cd = f.h.cd;
                n.seq = f.h.seq;
                n.extra = target;
                std::string note;
                frame_encode(n, nullptr, 0, note);
                ep_.send(f.h.reply_to, note, 0, 0);
                return;
            }
            r.err = TPENOENT;
            body.clear();
        }
        if (svc == "NOTIFY")
        {
            FrameHead n;
            n.kind = FK_NOTIFY;
            std::string out;
            frame_encode(n, f.body.data(), f.body.size(), out);
            ep_.send(f.h.reply_to, out, 0, 0);
        }
        if (f.h.flags & TPNOREPLY)
            return;
        std::string out;
        frame_encode(r, body.data(), body.size(), out);
        ep_.send(f.h.reply_to, out, 0, 0);
    }

private:
    Endpoint &ep_;
};

// Run a server advertising `services` in a forked child; returns its pid once
// its services are in the registry.
inline pid_t start_test_server(const std::vector<std::string> &services)
{
    int pfd[2];
    if (pipe(pfd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
    {
        ::close(pfd[0]);
        signal(SIGTERM, [](int) { g_srv_stop = 1; });
        auto ep = transport().open_endpoint(EndpointRole::server, "testsrv");
        if (!ep)
            _exit(3);
        for (auto &s : services)
            if (transport().advertise(*ep, s.c_str()) != 0)
                _exit(4);
        char ok = 1;
        if (write(pfd[1], &ok, 1) != 1)
            _exit(5);
        ::close(pfd[1]);
        TestServerSink sink(*ep);
        while (!g_srv_stop)
            ep->wait(100, sink);
        transport().withdraw(*ep);
        ep->close();
        _exit(0);
    }
    ::close(pfd[1]);
    char ok = 0;
    ssize_t n = read(pfd[0], &ok, 1);
    ::close(pfd[0]);
    if (n != 1)
    {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

inline int stop_test_server(pid_t pid, int sig = SIGTERM)
{
    int st = 0;
    kill(pid, sig);
    waitpid(pid, &st, 0);
    return st;
}

}  // namespace orvtest
