// connection.cpp - buffers, framing and the outgoing queue of one connection
// (see connection.hpp).
#include "transport/unix/connection.hpp"

#include "transport/unix/limits.hpp"
#include "transport/unix/socket_ops.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orv::atmi::unixsock {

namespace {

// Moves bytes between a stream socket and frames without blocking. read_some fills the read buffer
// and next_frame cuts frames out of it; a large body that is only partly here gets a block of its
// own, which later reads fill directly. Memory beyond a connection's first chunk counts against an
// allowance of the whole process, and what was taken must be given back in the same amount, once.
// On the way out, flush_queue sends frames in order through write_parts, which keeps the offset of
// a partial write.
constexpr size_t KEEP_BUFFER = 256u << 10;     // larger read buffers are given back when empty
constexpr size_t BIG_FIRST_ROOM = 256u << 10;  // a large body's first room, unless a cached block fits
// A frame this large goes out through a larger socket buffer: fewer, longer
// writes and reads, and fewer wake-ups of either side.
constexpr size_t LARGE_SEND = 1u << 20;
constexpr int LARGE_SNDBUF = 512 << 10;

// The first chunk of every connection is not counted against the process's
// receive memory: small messages are always read (connections are capped
// themselves), only large unfinished ones compete for it.
size_t counted(size_t cap) { return cap > READ_CHUNK ? cap - READ_CHUNK : 0; }

}  // namespace

// Makes room for want bytes after len, cheapest way first: rewind an empty buffer, slide the
// unread bytes to the front, then grow. False means the allowance refused; the unread bytes are
// still there.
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
    // Doubles until the unread bytes and want both fit: 64K with 60K unread and 100K wanted goes
    // to 128K, then 256K.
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
        // The allowance was taken ahead of the allocation, so it goes back before the exception
        // leaves. The old buffer is untouched.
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
    // Needs cap before it is cleared; a second release then gives back 0.
    recv_mem_give(counted(cap));
    cap = len = pos = 0;
}

Conn::~Conn()
{
    rx_release();
    if (fd >= 0)
        ::close(fd);
    if (accepted)
        conn_slot_give();
}

void Conn::rx_release()
{
    rb.release();
    // big_on says that the block is counted, and its size must be read before clear.
    if (big_on)
        recv_mem_give(big.body.block_bytes());
    big.body.clear();
    big_on = false;
    big_got = 0;
    need = 0;
}

namespace {

ReadResult recv_into(int fd, char *at, size_t room, size_t &got)
{
    for (;;)
    {
        // room must be above zero, or a result of 0 would read as a closed peer.
        ssize_t n = recv(fd, at, room, MSG_DONTWAIT);
        if (n > 0)
        {
            got += (size_t)n;
            // A short read means the socket is empty for now, which saves another recv; a full one
            // means more may wait.
            return (size_t)n < room ? ReadResult::drained : ReadResult::data;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadResult::drained;
        return ReadResult::closed;
    }
}

}  // namespace

ReadResult read_some(Conn &c)
{
    if (c.big_on && c.big_got < c.big.body.size())
    {
        FrameBody &b = c.big.body;
        // Grows only once full, so memory follows what has arrived and not what the head
        // announced: a 768K body may go from 256K to 512K, then 768K.
        if (c.big_got == b.block_room())
        {
            // at most doubling per read, as the buffer does
            size_t was = b.block_room(), want = std::min(b.size(), 2 * was);
            if (!recv_mem_take(want - was))
                return ReadResult::refused;
            if (!b.grow_block(want))
            {
                recv_mem_give(want - was);
                throw std::bad_alloc();
            }
        }
        // Only the rest of this body: what follows it is the next frame's.
        ReadResult r = recv_into(c.fd, b.data() + c.big_got, b.block_room() - c.big_got, c.big_got);
        b.scan_zeros(c.big_got);  // while what just arrived is in the cache
        return r;
    }
    size_t want = READ_CHUNK;
    size_t have = c.rb.len - c.rb.pos;
    // Asks for the rest of the frame, but beyond READ_CHUNK no more than is already here: with 1M
    // missing and 300K here, at most 300K.
    if (!c.big_on && c.need > have)
        want = std::max(want, std::min(c.need - have, have));
    if (!c.rb.reserve_more(want))
        return ReadResult::refused;
    return recv_into(c.fd, c.rb.data.get() + c.rb.len, c.rb.cap - c.rb.len, c.rb.len);
}

long next_frame(Conn &c, Frame &out, std::string &why)
{
    if (c.big_on)
    {
        if (c.big_got < c.big.body.size())
            return 0;
        size_t n = c.big.body.size();
        recv_mem_give(c.big.body.block_bytes());  // the receiver's from here on
        out = std::move(c.big);
        c.big = Frame();
        c.big_on = false;
        c.big_got = 0;
        c.need = 0;
        return (long)n + 1;
    }
    if (c.rb.len == c.rb.pos)
        return 0;
    const char *p = c.rb.data.get() + c.rb.pos;
    const size_t have = c.rb.len - c.rb.pos;
    size_t need = 0, lb = 0;
    long head = frame_decode_head(p, have, out, why, &need, &lb);
    if (head == 0)
    {
        c.need = need;
        return 0;
    }
    if (head < 0)
    {
        // After a broken head the start of the next frame can't be found, so all buffered bytes
        // are dropped.
        c.rb.pos = c.rb.len = 0;
        return -1;
    }
    const size_t body_here = have - (size_t)head;
    if (body_here >= lb)
    {
        out.body.assign(p + head, lb);
        c.rb.pos += (size_t)head + lb;
        c.need = 0;
        return head + (long)lb;
    }
    // Smaller bodies wait in the read buffer until they are whole; need tells read_some how much
    // to make room for.
    if (lb < FrameBody::FRAME_INPLACE_MIN)
    {
        c.need = (size_t)head + lb;
        return 0;
    }
    if (!c.big.body.make_block(lb, std::max(2 * body_here, BIG_FIRST_ROOM)))
        throw std::bad_alloc();
    if (!recv_mem_take(c.big.body.block_bytes()))
    {
        // Nothing has been consumed from the read buffer yet, so the same frame can be tried again
        // after -2.
        c.big.body.clear();
        return -2;
    }
    c.big.h = std::move(out.h);
    memcpy(c.big.body.data(), p + head, body_here);
    c.big.body.scan_zeros(body_here);
    c.big_got = body_here;
    c.big_on = true;
    // The body is incomplete, so all the buffered bytes belonged to this frame and the buffer is
    // now empty.
    c.rb.pos = c.rb.len = 0;
    c.need = (size_t)head + lb;
    return 0;
}

// Returns 0 when all is sent, 1 when the socket is full, -1 when the peer is gone and -2 on other
// errors. The caller keeps written, so a later call resumes there.
int write_parts(int fd, std::string_view head, std::string_view tail, size_t &written)
{
    const size_t n = head.size() + tail.size();
    if (written == 0 && n >= LARGE_SEND)
        raise_send_buffer(fd, LARGE_SNDBUF);
    while (written < n)
    {
        iovec iov[2];
        int cnt = 0;
        if (written < head.size())
            iov[cnt++] = iovec{const_cast<char *>(head.data() + written), head.size() - written};
        // With a head of 10 bytes and 30 written, the head is skipped and the tail goes on from
        // byte 20.
        size_t in_tail = written > head.size() ? written - head.size() : 0;
        if (in_tail < tail.size())
            iov[cnt++] = iovec{const_cast<char *>(tail.data() + in_tail), tail.size() - in_tail};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = (size_t)cnt;
        ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        int rc = write_parts(c.fd, f.data.view(), f.tail, f.off);
        // Done before rc is looked at, so the total stays right after a partial write too; that
        // frame stays in front with its offset.
        c.outq_bytes -= f.off - before;
        if (rc != 0)
            return rc;
        c.outq.pop_front();
    }
    return 0;
}

}  // namespace orv::atmi::unixsock
