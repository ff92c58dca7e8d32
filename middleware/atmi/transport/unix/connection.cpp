// connection.cpp - buffers, framing and the outgoing queue of one connection
// (see connection.hpp).
#include "transport/unix/connection.hpp"

#include "transport/unix/limits.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::atmi::unixsock {

namespace {

constexpr size_t KEEP_BUFFER = 256u << 10;  // larger read buffers are given back when empty

// The first chunk of every connection is not counted against the process's
// receive memory: small messages are always read (connections are capped
// themselves), only large unfinished ones compete for it.
size_t counted(size_t cap) { return cap > READ_CHUNK ? cap - READ_CHUNK : 0; }

}  // namespace

bool ReadBuf::reserve_more(size_t want)
{
    if (pos == len)
        pos = len = 0;
    if (cap - len >= want)
        return true;
    if (pos > 0)
    {
        memmove(data.get(), data.get() + pos, len - pos);
        len -= pos;
        pos = 0;
        if (cap - len >= want)
            return true;
    }
    size_t ncap = cap ? cap : READ_CHUNK;
    while (ncap - len < want)
        ncap *= 2;
    const size_t more = counted(ncap) - counted(cap);
    if (!recv_mem_take(more))
        return false;
    std::unique_ptr<char[]> n;
    try
    {
        n.reset(new char[ncap]);
    }
    catch (const std::bad_alloc &)
    {
        recv_mem_give(more);
        throw;
    }
    if (len)
        memcpy(n.get(), data.get(), len);
    data = std::move(n);
    cap = ncap;
    return true;
}

void ReadBuf::shrink_if_idle()
{
    if (pos == len && cap > KEEP_BUFFER)
        release();
}

void ReadBuf::release()
{
    data.reset();
    recv_mem_give(counted(cap));
    cap = len = pos = 0;
}

Conn::~Conn()
{
    if (fd >= 0)
        ::close(fd);
    if (accepted)
        conn_slot_give();
}

ReadResult read_some(Conn &c)
{
    size_t want = READ_CHUNK;
    size_t have = c.rb.len - c.rb.pos;
    if (c.need > have)
        want = std::max(want, std::min(c.need - have, have));
    if (!c.rb.reserve_more(want))
        return ReadResult::refused;
    size_t room = c.rb.cap - c.rb.len;
    for (;;)
    {
        ssize_t n = recv(c.fd, c.rb.data.get() + c.rb.len, room, MSG_DONTWAIT);
        if (n > 0)
        {
            c.rb.len += (size_t)n;
            return (size_t)n < room ? ReadResult::drained : ReadResult::data;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadResult::drained;
        return ReadResult::closed;
    }
}

long next_frame(Conn &c, Frame &out, std::string &why)
{
    if (c.rb.len == c.rb.pos)
        return 0;
    size_t need = 0;
    long used = frame_decode(c.rb.data.get() + c.rb.pos, c.rb.len - c.rb.pos, out, why, &need);
    if (used == 0)
    {
        c.need = need;
        return 0;
    }
    if (used < 0)
    {
        c.rb.pos = c.rb.len = 0;
        return -1;
    }
    c.rb.pos += (size_t)used;
    c.need = 0;
    return used;
}

int write_some(int fd, const char *p, size_t n, size_t &written)
{
    while (written < n)
    {
        ssize_t k = ::send(fd, p + written, n - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0)
        {
            written += (size_t)k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        return (k < 0 && errno != EPIPE && errno != ECONNRESET) ? -2 : -1;
    }
    return 0;
}

int flush_queue(Conn &c)
{
    while (!c.outq.empty())
    {
        OutFrame &f = c.outq.front();
        size_t before = f.off;
        int rc = write_some(c.fd, f.data.data(), f.data.size(), f.off);
        c.outq_bytes -= f.off - before;
        if (rc != 0)
            return rc;
        c.outq.pop_front();
    }
    return 0;
}

}  // namespace orv::atmi::unixsock
