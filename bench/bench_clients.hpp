// bench_clients.hpp - what the native programs of the call benchmark share:
// N client processes that start measuring together, each timing its round
// trips, and their latencies summed up as one JSON object on stdout
// (calls_per_s, median_us, p99_us). Header only: a program is built alone
// when no build directory has it.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline bool io_full(int fd, void *buf, size_t len, bool out)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0)
    {
        ssize_t n = out ? ::write(fd, p, len) : ::read(fd, p, len);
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

// In a client process: warm up, wait for the start, time `calls` round
// trips and report them to the parent over `out_fd`. false when the start
// or the report failed.
inline bool timed_client(long calls, long warm_up, int out_fd, const std::function<void()> &round_trip)
{
    for (long i = 0; i < warm_up; i++)
        round_trip();
    char go;
    if (::read(out_fd, &go, 1) != 1)
        return false;
    std::vector<uint32_t> lat_ns(static_cast<size_t>(calls));
    auto t0 = Clock::now();
    for (long i = 0; i < calls; i++)
    {
        auto a = Clock::now();
        round_trip();
        lat_ns[size_t(i)] = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
    }
    auto t1 = Clock::now();
    int64_t span[2] = {std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count()};
    return io_full(out_fd, span, sizeof span, true) &&
           io_full(out_fd, lat_ns.data(), lat_ns.size() * sizeof(uint32_t), true);
}

// Fork `clients` processes that each run client(out_fd) and exit, release
// them together, and print the summary of their `calls` latencies each.
// 0, or 2 when a client failed (`who` names the program in the message).
inline int run_clients(int clients, long calls, const char *who, const std::function<void(int)> &client)
{
    std::vector<pid_t> kids;
    std::vector<int> fds;
    for (int c = 0; c < clients; c++)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        {
            std::perror("socketpair");
            return 2;
        }
        pid_t pid = fork();
        if (pid == 0)
        {
            close(sv[0]);
            client(sv[1]);
            std::_Exit(0);
        }
        close(sv[1]);
        kids.push_back(pid);
        fds.push_back(sv[0]);
    }
    for (int fd : fds)
        io_full(fd, (void *)"g", 1, true);
    std::vector<uint32_t> all;
    int64_t first = INT64_MAX, last = 0;
    bool ok = true;
    for (int fd : fds)
    {
        int64_t span[2];
        size_t off = all.size();
        all.resize(off + size_t(calls));
        ok = ok && io_full(fd, span, sizeof span, false) &&
             io_full(fd, all.data() + off, size_t(calls) * sizeof(uint32_t), false);
        if (ok)
            first = std::min(first, span[0]), last = std::max(last, span[1]);
        close(fd);
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    if (!ok)
    {
        std::fprintf(stderr, "%s: a client failed\n", who);
        return 2;
    }
    std::sort(all.begin(), all.end());
    std::printf("{\"calls_per_s\": %.1f, \"median_us\": %.2f, \"p99_us\": %.2f}\n",
                double(all.size()) / (double(last - first) / 1e9), all[all.size() / 2] / 1e3,
                all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3);
    return 0;
}

}  // namespace bench
