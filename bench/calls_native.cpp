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

#include <unistd.h>

#include "bench_clients.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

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
    if (!bench::timed_client(calls, 2000, out_fd, call))
        std::_Exit(2);
    tpfree(req);
    tpfree(rep);
    tpterm();
}

int run_clients(long calls, int clients)
{
    return bench::run_clients(clients, calls, "calls_native", [&](int out_fd) { run_client(calls, out_fd); });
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
