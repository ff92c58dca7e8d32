// calls_floor.cpp - the native floor for the call benchmark: request/reply
// ping-pong of length-prefixed messages over a Unix stream socket between
// processes, one epoll server and N client processes.  Nothing of the
// middleware is involved: this is what the kernel costs.
//
// usage: calls_floor <payload-bytes> <calls-per-client> <clients> [<server-work-ns>]
// prints one JSON object: calls_per_s, median_us, p99_us.
//
// server-work-ns: the server computes that long per request before it
// answers (a busy loop on the clock). A server that does nothing lets the
// kernel run both ends of the ping-pong as one, which any server with real
// work per request loses; this shows what a given amount of work costs.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_clients.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::_Exit(2);
}

sockaddr_un make_addr(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

// Echo server: one thread, epoll over the listener and every connection,
// one read of the whole frame and one write of the reply per request, the
// way a single-threaded middleware server would do it.
void run_server(int lfd, long work_ns)
{
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::unordered_map<int, std::string> pending;
    std::vector<char> buf(1 << 16);
    epoll_event evs[64];
    for (;;)
    {
        int n = epoll_wait(ep, evs, 64, -1);
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < n; i++)
        {
            int fd = evs[i].data.fd;
            if (fd == lfd)
            {
                int c = accept(lfd, nullptr, nullptr);
                if (c < 0)
                    continue;
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            ssize_t got = ::read(fd, buf.data(), buf.size());
            if (got <= 0)
            {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                pending.erase(fd);
                continue;
            }
            std::string &acc = pending[fd];
            acc.append(buf.data(), size_t(got));
            // answer every complete frame accumulated so far
            while (acc.size() >= 4)
            {
                uint32_t len;
                std::memcpy(&len, acc.data(), 4);
                if (acc.size() < 4 + size_t(len))
                    break;
                if (work_ns > 0)
                {
                    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(work_ns);
                    while (std::chrono::steady_clock::now() < until)
                    {}
                }
                bench::io_full(fd, acc.data(), 4 + size_t(len), true);
                acc.erase(0, 4 + size_t(len));
            }
        }
    }
}

void run_client(const std::string &path, size_t payload, long calls, int out_fd)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = make_addr(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        die("connect");
    std::vector<char> msg(4 + payload, 'x');
    uint32_t len = uint32_t(payload);
    std::memcpy(msg.data(), &len, 4);
    std::vector<char> reply(4 + payload);
    bench::timed_client(calls, 1000, out_fd, [&] {
        if (!bench::io_full(fd, msg.data(), msg.size(), true) || !bench::io_full(fd, reply.data(), reply.size(), false))
            die("round trip");
    });
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
    {
        std::fprintf(stderr, "usage: %s <payload-bytes> <calls-per-client> <clients> [<server-work-ns>]\n", argv[0]);
        return 2;
    }
    size_t payload = size_t(std::atol(argv[1]));
    long calls = std::atol(argv[2]);
    int clients = std::atoi(argv[3]);
    long work_ns = argc == 5 ? std::atol(argv[4]) : 0;
    if (payload == 0 || payload > 60000 || calls <= 0 || clients <= 0 || clients > 256 || work_ns < 0 ||
        work_ns > 1000000000)
    {
        std::fprintf(stderr, "calls_floor: arguments out of range\n");
        return 2;
    }

    char dir[] = "/tmp/orvfloorXXXXXX";
    if (!mkdtemp(dir))
        die("mkdtemp");
    std::string path = std::string(dir) + "/s";
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = make_addr(path);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(lfd, 128) < 0)
        die("bind/listen");

    pid_t server = fork();
    if (server == 0)
    {
        run_server(lfd, work_ns);
        std::_Exit(0);
    }
    close(lfd);

    int rc = bench::run_clients(clients, calls, "calls_floor",
                                [&](int out_fd) { run_client(path, payload, calls, out_fd); });
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    unlink(path.c_str());
    rmdir(dir);
    return rc;
}
