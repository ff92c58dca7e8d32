// calls_floor.cpp - the native floor for the call benchmark: request/reply
// ping-pong of length-prefixed messages over a Unix stream socket between
// processes, one epoll server and N client processes.  Nothing of the
// middleware is involved: this is what the kernel costs.
//
// usage: calls_floor <payload-bytes> <calls-per-client> <clients>
// prints one JSON object: calls_per_s, median_us, p99_us.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::_Exit(2);
}

bool read_full(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0)
    {
        ssize_t n = ::read(fd, p, len);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t len)
{
    auto *p = static_cast<const char *>(buf);
    while (len > 0)
    {
        ssize_t n = ::write(fd, p, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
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
void run_server(int lfd)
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
                write_full(fd, acc.data(), 4 + size_t(len));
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
    std::vector<uint32_t> lat_ns;
    lat_ns.reserve(size_t(calls));
    // warm-up, not measured
    for (int i = 0; i < 1000; i++)
    {
        write_full(fd, msg.data(), msg.size());
        read_full(fd, reply.data(), reply.size());
    }
    // every client starts measuring at once (parent releases them)
    char go;
    if (::read(out_fd, &go, 1) != 1)
        die("start");
    auto t0 = Clock::now();
    for (long i = 0; i < calls; i++)
    {
        auto a = Clock::now();
        if (!write_full(fd, msg.data(), msg.size()) || !read_full(fd, reply.data(), reply.size()))
            die("round trip");
        lat_ns.push_back(uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count()));
    }
    auto t1 = Clock::now();
    int64_t span[2] = {std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count()};
    write_full(out_fd, span, sizeof span);
    write_full(out_fd, lat_ns.data(), lat_ns.size() * sizeof(uint32_t));
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s <payload-bytes> <calls-per-client> <clients>\n", argv[0]);
        return 2;
    }
    size_t payload = size_t(std::atol(argv[1]));
    long calls = std::atol(argv[2]);
    int clients = std::atoi(argv[3]);
    if (payload == 0 || payload > 60000 || calls <= 0 || clients <= 0 || clients > 256)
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
        run_server(lfd);
        std::_Exit(0);
    }
    close(lfd);

    std::vector<pid_t> kids;
    std::vector<int> pipes;
    for (int c = 0; c < clients; c++)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            die("socketpair");
        pid_t pid = fork();
        if (pid == 0)
        {
            close(sv[0]);
            run_client(path, payload, calls, sv[1]);
            std::_Exit(0);
        }
        close(sv[1]);
        kids.push_back(pid);
        pipes.push_back(sv[0]);
    }
    for (int fd : pipes)
        write_full(fd, "g", 1);

    std::vector<uint32_t> all;
    int64_t first = INT64_MAX, last = 0;
    for (int fd : pipes)
    {
        int64_t span[2];
        if (!read_full(fd, span, sizeof span))
            die("client result");
        first = std::min(first, span[0]);
        last = std::max(last, span[1]);
        size_t off = all.size();
        all.resize(off + size_t(calls));
        if (!read_full(fd, all.data() + off, size_t(calls) * sizeof(uint32_t)))
            die("client latencies");
        close(fd);
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    unlink(path.c_str());
    rmdir(dir);

    std::sort(all.begin(), all.end());
    double secs = double(last - first) / 1e9;
    std::printf("{\"calls_per_s\": %.1f, \"median_us\": %.2f, \"p99_us\": %.2f}\n", double(all.size()) / secs,
                all[all.size() / 2] / 1e3, all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3);
    return 0;
}
