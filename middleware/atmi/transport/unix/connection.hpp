// connection.hpp - one stream connection of a Unix endpoint: its read
// buffer (counted against the process's receive memory), the extraction of
// frames from it, and the queue of frames waiting to be written.
//
// Locking: rb/need/last_rx are touched by the thread that runs the
// endpoint's loop (and by a client's own blocked send, on the same thread);
// outq is guarded by wmu, which also keeps frames from interleaving; dead and
// the registration change under the endpoint's mutex and are read anywhere.
#pragma once

#include <orv/atmi/event_loop.hpp>
#include <orv/atmi/transport.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orv::atmi::unixsock {

constexpr size_t READ_CHUNK = 16384;

// Read buffer: bytes [pos, len) are not yet parsed. Its capacity beyond
// READ_CHUNK is counted in the process's receive memory (limits.hpp).
struct ReadBuf
{
    std::unique_ptr<char[]> data;
    size_t cap = 0, len = 0, pos = 0;

    ReadBuf() = default;
    ReadBuf(const ReadBuf &) = delete;
    ReadBuf &operator=(const ReadBuf &) = delete;
    ~ReadBuf() { release(); }

    // Room for at least `want` more bytes at the end. false when the process
    // may not hold that much more; throws std::bad_alloc when memory is out.
    bool reserve_more(size_t want);
    // Give a large buffer back once everything in it is parsed.
    void shrink_if_idle();
    // Give the whole buffer back.
    void release();
    bool empty() const { return pos == len; }
};

// What of a frame waits to be written: data then tail, of which the first
// `off` bytes are gone. A large rest sits in a block from the block cache,
// not in fresh memory per frame; a tail stays in the buffer `keep` holds.
struct OutFrame
{
    FrameBody data;
    std::string_view tail;
    std::shared_ptr<const void> keep;
    size_t off = 0;
    int64_t deadline_ms = 0;

    size_t size() const { return data.size() + tail.size(); }
};

struct Conn
{
    int fd = -1;
    std::string peer;                   // endpoint id of the other side, once known
    pid_t peer_pid = 0;                 // the process at the other end (its credentials)
    int8_t peer_proved = -1;            // peer_owns(peer, peer_pid) once asked; -1: not yet
    bool accepted = false;              // the peer connected to us (holds a connection slot)
    std::atomic<EventLoop::Id> reg{0};  // its registration in the endpoint's loop
    std::mutex wmu;                     // outq; one frame at a time on the stream
    std::deque<OutFrame> outq;
    size_t outq_bytes = 0;
    ReadBuf rb;
    size_t need = 0;  // length of the frame being assembled, when known
    // A large frame whose body goes straight from the socket into its own
    // block (counted in the receive memory until it is handed over).
    Frame big;
    size_t big_got = 0;  // bytes of its body received so far
    bool big_on = false;
    int64_t last_rx = 0;            // when bytes last arrived (accepted connections)
    std::atomic<bool> dead{false};  // no longer in the endpoint's tables
    bool said_bye = false;          // the peer closes on purpose
    ~Conn();

    // Nothing of an unfinished message is held.
    bool rx_idle() const { return rb.empty() && !big_on; }
    // Bytes of unfinished messages held.
    size_t rx_held() const { return rb.len - rb.pos + big_got; }
    // Give back what unfinished messages hold.
    void rx_release();
};
using ConnPtr = std::shared_ptr<Conn>;

enum class ReadResult
{
    data,     // bytes were added; more may be there
    drained,  // nothing more to read now
    closed,   // the peer closed (or the connection failed)
    refused,  // the process holds as much receive memory as it may
};

// One read into the buffer, growing it with what arrives (at most doubling
// per read, so that a claimed length costs nothing until it is sent).
// Throws std::bad_alloc when memory is out.
ReadResult read_some(Conn &c);

// Take the next whole frame from the buffer: > 0 taken, 0 not complete yet,
// -1 malformed (`why` says why; the buffer is emptied), -2 the process may
// not hold that much more receive memory. A large body that is not all
// here yet is moved into a block of its own, which read_some then fills
// straight from the socket. Throws std::bad_alloc when memory is out.
long next_frame(Conn &c, Frame &out, std::string &why);

// Write what the socket takes at once of `head` followed by `tail`, in one
// system call where the socket takes both; `written` counts across the two.
// 0: all of it; 1: the socket is full (`written` says how far it got); -1:
// the peer is gone (EPIPE/ECONNRESET); -2: another error (errno).
int write_parts(int fd, std::string_view head, std::string_view tail, size_t &written);

// Write queued frames while the socket takes them (caller holds wmu).
// 0: the queue is empty; 1: frames still wait; -1/-2 as write_some.
int flush_queue(Conn &c);

}  // namespace orv::atmi::unixsock
