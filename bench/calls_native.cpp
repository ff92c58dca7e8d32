// calls_native.cpp - the call benchmark with the middleware but without
// Python: a C++ echo server on the server runtime and C++ clients calling it
// with the same small UBF buffer as the Python benchmark. Between the kernel
// floor and the Python figures, it tells the middleware's share from
// Python's.
//
// usage: calls_native server            run the ECHO server until SIGTERM
//        calls_native client <calls> <clients>
//                                       prints calls_per_s, median_us, p99_us
#include <atmi.h>
#include <atmisrv.h>
#include <ubf.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void ECHO(TPSVCINFO *svc) { tpreturn(TPSUCCESS, 0, svc->data, svc->len, 0); }

tmdsptchtbl_t G_table[] = {
    {(char *)"ECHO", (char *)"ECHO", ECHO, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

int run_server(int argc, char **argv)
{
    tmsvrargs_t args{};
    args.svctab = G_table;
    return _tmstartserver(argc, argv, &args) == 0 ? 0 : 1;
}

bool io_full(int fd, void *buf, size_t len, bool writing)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0)
    {
        ssize_t n = writing ? ::write(fd, p, len) : ::read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// The request of the Python benchmark: a string, a long, a double, a short.
char *make_request()
{
    UBFH *ub = (UBFH *)tpalloc((char *)"UBF", nullptr, 1024);
    if (!ub)
        return nullptr;
    char text[] = "hello, world";
    long l = 123456789;
    double d = 3.25;
    short s = 7;
    if (Bchg(ub, Bfldid((char *)"T_STRING_FLD"), 0, text, 0) < 0 ||
        Bchg(ub, Bfldid((char *)"T_LONG_FLD"), 0, (char *)&l, 0) < 0 ||
        Bchg(ub, Bfldid((char *)"T_DOUBLE_FLD"), 0, (char *)&d, 0) < 0 ||
        Bchg(ub, Bfldid((char *)"T_SHORT_FLD"), 0, (char *)&s, 0) < 0)
    {
        std::fprintf(stderr, "calls_native: cannot build the request: %s\n", Bstrerror(Berror));
        return nullptr;
    }
    return (char *)ub;
}

void run_client(long calls, int out_fd)
{
    char *req = make_request();
    char *rep = tpalloc((char *)"UBF", nullptr, 1024);
    if (!req || !rep)
        std::_Exit(2);
    long replen = 0;
    auto call = [&] {
        if (tpcall((char *)"ECHO", req, 0, &rep, &replen, 0) < 0)
        {
            std::fprintf(stderr, "calls_native: tpcall: %s\n", tpstrerror(tperrno));
            std::_Exit(2);
        }
    };
    for (int i = 0; i < 2000; i++)
        call();
    char go;
    if (::read(out_fd, &go, 1) != 1)
        std::_Exit(2);
    std::vector<uint32_t> lat_ns(static_cast<size_t>(calls));
    auto t0 = Clock::now();
    for (long i = 0; i < calls; i++)
    {
        auto a = Clock::now();
        call();
        lat_ns[size_t(i)] = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
    }
    auto t1 = Clock::now();
    int64_t span[2] = {std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count()};
    io_full(out_fd, span, sizeof span, true);
    io_full(out_fd, lat_ns.data(), lat_ns.size() * sizeof(uint32_t), true);
    tpfree(req);
    tpfree(rep);
    tpterm();
}

int run_clients(long calls, int clients)
{
    std::vector<int> fds;
    std::vector<pid_t> kids;
    for (int c = 0; c < clients; c++)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            return 2;
        pid_t pid = fork();
        if (pid == 0)
        {
            close(sv[0]);
            run_client(calls, sv[1]);
            std::_Exit(0);
        }
        close(sv[1]);
        fds.push_back(sv[0]);
        kids.push_back(pid);
    }
    for (int fd : fds)
        io_full(fd, (void *)"g", 1, true);
    std::vector<uint32_t> all;
    int64_t first = INT64_MAX, last = 0;
    for (int fd : fds)
    {
        int64_t span[2];
        size_t off = all.size();
        all.resize(off + size_t(calls));
        if (!io_full(fd, span, sizeof span, false) ||
            !io_full(fd, all.data() + off, size_t(calls) * sizeof(uint32_t), false))
        {
            std::fprintf(stderr, "calls_native: a client failed\n");
            return 2;
        }
        first = std::min(first, span[0]);
        last = std::max(last, span[1]);
        close(fd);
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    std::sort(all.begin(), all.end());
    std::printf("{\"calls_per_s\": %.1f, \"median_us\": %.2f, \"p99_us\": %.2f}\n",
                double(all.size()) / (double(last - first) / 1e9), all[all.size() / 2] / 1e3,
                all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0)
        return run_server(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "client") == 0)
    {
        long calls = std::atol(argv[2]);
        int clients = std::atoi(argv[3]);
        if (calls > 0 && clients > 0 && clients <= 256)
            return run_clients(calls, clients);
    }
    std::fprintf(stderr, "usage: %s server | client <calls> <clients>\n", argv[0]);
    return 2;
}
