// xid.cpp - transaction identifiers: made unique across the domain and over
// time, and readable for whether their coordinator still runs.
#include "tx/tx.hpp"

#include <orv/atmi/transport.hpp>

#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace orv::atmi::tx {

namespace {

std::atomic<unsigned long> M_seq{0};

// Field 22 of /proc/PID/stat: the start time that, with the pid, names one
// process over the life of the host.
unsigned long long start_time(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');  // the command name may hold spaces
    if (p == std::string::npos)
        return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    for (int i = 3; i <= 22 && (in >> field); i++)
        if (i == 22)
            return strtoull(field.c_str(), nullptr, 10);
    return 0;
}

}  // namespace

std::string new_xid()
{
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1)
        for (auto &b : r)
            b = (unsigned char)random();
    char buf[96];
    snprintf(buf, sizeof buf, "%d.%ld.%llu.%lu.%02x%02x%02x%02x%02x%02x%02x%02x", node_id(), (long)getpid(),
             start_time(getpid()), ++M_seq, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    return buf;
}

bool valid_xid(const std::string &xid)
{
    // NODE.PID.START.SEQ.RAND: four decimal numbers, then 16 hex digits
    size_t i = 0, n = xid.size();
    for (int part = 0; part < 4; part++)
    {
        size_t from = i;
        while (i < n && i - from < 20 && xid[i] >= '0' && xid[i] <= '9')
            i++;
        if (i == from || i >= n || xid[i] != '.')
            return false;
        i++;
    }
    if (n - i != 16)
        return false;
    for (; i < n; i++)
        if (!isxdigit((unsigned char)xid[i]) || isupper((unsigned char)xid[i]))
            return false;
    return true;
}

bool coordinator_alive(const std::string &xid)
{
    int node = 0;
    long pid = 0;
    unsigned long long start = 0;
    if (sscanf(xid.c_str(), "%d.%ld.%llu.", &node, &pid, &start) != 3)
        return false;  // not one of ours: nobody coordinates it
    if (node != node_id())
        return true;  // cannot tell from here
    return pid > 0 && start != 0 && start_time(pid) == start;
}

}  // namespace orv::atmi::tx
