// transport.hpp - the domain, endpoints, frames and the service registry:
// the one interface that every message between processes travels through.
// The Unix-socket implementation lives behind it (unix_endpoint.cpp,
// registry.cpp); a second one over another transport can be added later
// without touching its users.
//
// ---- The domain ----------------------------------------------------------
// ORV_RUNDIR (default /tmp/orvane-<uid>) is created on first use with mode
// 0700. It is refused (TPEOS, with a log line naming path and reason) when it
// is not a directory, belongs to another user, or others can write it; a
// path too long for a Unix socket address is refused with the limit named.
//
// Layout under ORV_RUNDIR:
//   ep/<epid>              the listening socket of endpoint <epid>
//   svc/<service>/<epid>   one entry per provider of <service> (file name = the
//                          provider's endpoint id); content "pid=N\nprog=NAME\n"
//   srv/<epid>             one entry per server process, key=value lines:
//                          "pid=N", "prog=NAME", "node=N", then one "svc=NAME"
//                          line per advertised service
//   clt/<epid>             one entry per client endpoint: "pid=N", "prog=NAME",
//                          "node=N"
//   sub/<epid>.<id>        one entry per event subscription of server <epid>
//                          (id: decimal, unique in that server): "pid=N",
//                          "id=N", "svc=NAME", "flags=N" (TPEVCTL flags),
//                          "expr=TEXT", optionally "filter=TEXT" (texts with
//                          a backslash and a newline written as two
//                          characters each: \\ and \n)
// Entries are written to ".tmp.*" in the same directory and renamed into
// place, so a reader sees a whole entry or none; removal is unlink. Entries
// of dead processes are removed by whoever finds them (connect refused, pid
// gone), and swept by every process that opens an endpoint (at most every
// few seconds). Only server endpoints ("s<pid>") are providers: another name
// under svc/ is removed at look-up. Names starting with '.' are never entries.
//
// ---- Identifiers -----------------------------------------------------------
// Endpoint id ("epid"): 2..31 characters [a-z0-9-], first a letter:
//   "s<pid>"        the endpoint of a server process
//   "c<pid>-<n>"    the endpoint of client ATMI context number n of a process
// CLIENTID (96 bytes): the text "<node>:<epid>" (node 1..32, decimal, no
// leading zero), NUL-terminated, the remaining bytes zero, e.g. "1:c4711-2".
// parse_clientid() checks it strictly; it is never used as a path as is.
// Service names: 1..30 bytes of printable ASCII without '/' and without a
// leading '.'; anything else is refused (TPEINVAL).
//
// ---- Frames ------------------------------------------------------------------
// A frame on a stream: u32 length of what follows, then the fixed header
// (FRAME_FIXED_SIZE bytes, little-endian): magic "ORVF", version, kind,
// flags, cd, seq, deadline, rval, rcode, err, prio, the lengths of svc,
// reply_to, client_id, tranid, extra and body; then those five names and the
// body. Everything is validated before a byte is allocated for it; a
// malformed frame closes that connection only (logged).
// Deadlines (the `deadline` field and FrameHead::deadline_ms) are absolute
// ms of now_ms(), i.e. CLOCK_MONOTONIC, in memory and on the wire: setting
// the wall clock moves neither a deadline nor a local wait, and on Linux that
// clock is one for every process of a host, which is all the Unix backend
// connects. The absolute time also counts what a frame spends unread in a
// busy receiver's socket, so a late request is still seen as late. A
// backend that spans hosts cannot carry a monotonic time: it sends the time
// left instead and turns it back into the receiving host's now_ms() the
// moment the message comes off its network connection, ahead of any queue.
// The first frame a process sends on a connection it opened is `hello`, which
// names its endpoint, so both sides know who is at the other end and the
// connection is used for traffic in both directions. The accepting side takes
// it only as the first frame of a connection it accepted, and only when the
// pid in the named endpoint id is the connecting process's (its socket
// credentials); otherwise it closes that connection and keeps the one it has.
//
// Call/reply contract (kinds `call` and `reply`):
//   call:  svc, flags (the caller's TP* flags; TPNOREPLY: send no reply), cd
//          and seq (echoed in the reply; seq is a random call id from
//          new_call_id, so only the processes the call went to know it),
//          deadline (0 = none: a server drops a request whose deadline has
//          passed), reply_to (endpoint to answer to), client_id (the
//          originating CLIENTID text), tranid, prio; body = wire form of the
//          request buffer (buffer_to_wire).
//   reply: cd and seq of the call; rval (TPSUCCESS, TPFAIL, TPEXIT); rcode
//          (the service's user return code); err: 0, or the XATMI error the
//          call fails with (TPESVCERR, also for a forward to nobody, ...);
//          flags TPSOFTERR (0x20000): the call fails with rcode as its error;
//          body = wire form of the reply buffer (may be empty when err != 0).
//   The caller maps: err != 0 -> that error; TPSOFTERR -> rcode as error;
//   rval TPFAIL or TPEXIT -> TPESVCFAIL with the reply buffer; else success.
//
// Who may answer whom (a process of the same user can connect to any
// endpoint, so the frame's own fields prove nothing):
//   - A caller takes a reply (cd, seq) only from the peer its call went to.
//     A `forwarded` notice from that peer moves the call to the endpoint it
//     names; a reply or notice from elsewhere is held until such a notice
//     vouches for its sender, and dropped with the call.
//   - A server answers a request to the endpoint its connection proved in
//     the hello. When reply_to names another endpoint (a call passed on by
//     tpforward), the answer waits until that caller confirms the call
//     itself: on a `watch` frame with the call's cd, seq and deadline, sent
//     over its own connection once the notice reached it.
//
// Unsolicited messages (kinds `notify`, `broadcast`, `notify_ack`):
//   notify/broadcast: reply_to = the sender's endpoint, which must be the
//          connection's named peer (else the message is dropped); client_id =
//          the sender's CLIENTID text; seq; flags TPACK (notify only): the
//          receiver answers `notify_ack` with that seq to the connection's
//          peer once its context took the message; body = wire form of the
//          buffer.
// Events are delivered as `call` frames to the subscribing server itself
// (not by service look-up), svc = the subscription's service.
#pragma once

#include <orv/atmi/event_loop.hpp>

#include <atmi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::atmi {

// ---- limits ----------------------------------------------------------------
constexpr size_t EPID_MAX = 31;               // longest endpoint id
constexpr size_t CLIENTID_TEXT_MAX = 95;      // longest CLIENTID text
constexpr size_t TRANID_MAX = 96;             // longest transaction id
constexpr size_t FRAME_EXTRA_MAX = 65536;     // longest `extra` field
constexpr size_t FRAME_BODY_MAX = 64u << 20;  // longest body (64 MiB)
constexpr int NODEID_MIN = 1;
constexpr int NODEID_MAX = 32;
// How long a provider list is trusted before the registry is read again.
constexpr int64_t PROVIDER_CACHE_MS = 100;

// ---- the domain --------------------------------------------------------------

// The domain directory, checked (and created) once per distinct ORV_RUNDIR
// value; null with tperrno set (TPEOS) when it is unusable.
const char *domain_dir();

// Full path of a domain file (domain_dir() + "/" + rel), or "" with tperrno
// set when the domain is unusable.
std::string domain_path(const std::string &rel);

// ---- identifiers -------------------------------------------------------------

bool valid_epid(const char *s, size_t n);
inline bool valid_epid(const std::string &s) { return valid_epid(s.data(), s.size()); }
// The pid an endpoint id names ("s<pid>" or "c<pid>-<n>", digits exactly as
// the pid's decimal form); 0 when it is neither.
// In a domain that spans hosts an endpoint id names its node first:
// "n<node>-s<pid>", "n<node>-c<pid>-<n>" (node 1..32, no leading zero), so
// that ids of processes on different hosts never clash. epid_pid and the
// kind tests look past that prefix.
long epid_pid(const std::string &epid);
// The node an id names, 0 when it names none (an endpoint of this host).
int epid_node(const std::string &epid);
// The id without its node prefix.
std::string epid_local(const std::string &epid);
bool is_server_epid(const std::string &epid);
bool is_client_epid(const std::string &epid);

// Service name check; on failure sets TPEINVAL and logs what was wrong
// (`what` names the caller, e.g. "tpcall").
bool check_service_name(const char *svc, const char *what);

// This host's node id from ORV_NODEID (1..32, default 1); -1 with TPESYSTEM
// set (and a log line) when the setting is not a number in that range.
int node_id();

// Fill a CLIENTID for endpoint `epid` on this node. false when the node id is
// unusable (tperrno set).
bool make_clientid(const std::string &epid, CLIENTID &out);

// Parse a CLIENTID strictly: node and endpoint id. false with TPEINVAL set and
// a log line when it is not exactly "<node>:<epid>" followed by NULs.
bool parse_clientid(const CLIENTID &cid, int &node, std::string &epid);

// ---- frames --------------------------------------------------------------------

enum FrameKind : uint16_t
{
    FK_HELLO = 1,          // names the connecting endpoint (reply_to)
    FK_CALL = 2,           // service request
    FK_REPLY = 3,          // service reply
    FK_BYE = 4,            // a server closes this connection after answering (or
                           // passing on) every request it took from it
    FK_FORWARDED = 5,      // a call was passed on: cd and seq of the call, extra =
                           // the endpoint it went to (the caller follows it there)
    FK_WATCH = 6,          // to a server a call went on to: cd, seq and deadline of
                           // that call (the caller confirms it waits for it); the
                           // connection shows the caller that server's end
    FK_CONV_CONNECT = 10,  // conversations
    FK_CONV_DATA = 11,
    FK_CONV_DISCON = 12,
    FK_CONV_REPLY = 13,
    FK_NOTIFY = 20,      // unsolicited message to one client
    FK_BROADCAST = 21,   // unsolicited message to many
    FK_NOTIFY_ACK = 22,  // the receiver of a TPACK notification took it
    FK_EVENT = 30,       // posted event
    FK_QUEUE = 40,       // persistent queue operations
    FK_QUEUE_REPLY = 41,
    FK_TRAN = 50,  // transaction coordination
    FK_TRAN_REPLY = 51,
    FK_ADMIN_STATUS = 60,  // orvadmin: ask a server for its status
    FK_ADMIN_STATUS_REPLY = 61,
    FK_ADMIN_STOP = 62,  // orvadmin: stop a server gracefully
    FK_ADMIN_STOP_REPLY = 63,
    FK_KIND_MAX = 127,  // kinds above are refused as malformed
};

constexpr uint32_t FRAME_MAGIC = 0x4656524F;  // "ORVF" in memory order
constexpr uint16_t FRAME_VERSION = 2;         // 2: deadlines in CLOCK_MONOTONIC
constexpr size_t FRAME_FIXED_SIZE = 64;       // header after the length prefix

// The decoded header of a frame.
struct FrameHead
{
    uint16_t kind = 0;
    uint32_t flags = 0;
    int32_t cd = 0;
    uint64_t seq = 0;
    int64_t deadline_ms = 0;  // absolute now_ms() (local monotonic) ms, 0 = none
    int32_t rval = 0;
    int64_t rcode = 0;
    int32_t err = 0;
    int32_t prio = 0;
    std::string svc;        // <= XATMI_SERVICE_NAME_LENGTH
    std::string reply_to;   // endpoint id, <= EPID_MAX
    std::string client_id;  // CLIENTID text, <= CLIENTID_TEXT_MAX
    std::string tranid;     // <= TRANID_MAX bytes
    std::string extra;      // kind-specific, <= FRAME_EXTRA_MAX bytes

    // As a new one, the strings keeping their room.
    void reset();
};

// The body of a received frame. A small one is kept in the frame itself up to
// INLINE_MAX bytes (so that a call's frames cost no allocation), in a string
// beyond that (its bytes move with the frame: hold no pointer into a small
// body across a move); a large one
// (FRAME_INPLACE_MIN bytes and more) is received straight into a block of
// its own that has FRAME_BODY_ROOM bytes before the body and one spare byte
// after it, so that the receiver can keep the bytes where they arrived:
// buffer_from_wire turns such a block into the typed buffer it hands out.
class FrameBody
{
public:
    FrameBody() = default;
    FrameBody(FrameBody &&o) noexcept { *this = std::move(o); }
    FrameBody &operator=(FrameBody &&o) noexcept;
    FrameBody(const FrameBody &) = delete;
    FrameBody &operator=(const FrameBody &) = delete;
    ~FrameBody() { clear(); }

    const char *data() const
    {
        return block_ ? static_cast<const char *>(block_) + FRAME_BODY_ROOM : ilen_ ? inline_ : small_.data();
    }
    char *data() { return block_ ? static_cast<char *>(block_) + FRAME_BODY_ROOM : ilen_ ? inline_ : small_.data(); }
    size_t size() const { return block_ ? len_ : ilen_ ? ilen_ : small_.size(); }
    bool empty() const { return size() == 0; }
    bool in_block() const { return block_ != nullptr; }
    std::string_view view() const { return {data(), size()}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    bool operator==(std::string_view s) const { return view() == s; }

    void assign(const char *p, size_t n);
    void clear();
    void shrink_to_fit() { small_.shrink_to_fit(); }
    // Make it a block for n bytes (their contents undefined) with room for
    // the first `room` of them now (n: all); false when memory is out.
    bool make_block(size_t n, size_t room = SIZE_MAX);
    // Room for the first `room` bytes (at most size()); false when memory is out.
    bool grow_block(size_t room);
    // How many bytes of the body have room in the block.
    size_t block_room() const { return room_; }
    // The memory the block takes (0 for a small body).
    size_t block_bytes() const { return block_ ? FRAME_BODY_ROOM + room_ + 1 : 0; }
    // The block, which the caller owns from now on (free with big_free);
    // null for a small body. The body is empty afterwards.
    void *release_block();

    // The receiver of a block looks for the first zero byte from
    // ZERO_SCAN_FROM on in what has arrived, while it is still in the cache
    // (a text payload starts there and must hold none): scan_zeros covers
    // the block up to `upto`; zero_at tells, once all of it is covered or a
    // zero was found, where the first one is (size() for none). false while
    // that is not known. The same look notes the first byte of 0x80 or more
    // before any zero: ascii_until(end) is true when everything from
    // ZERO_SCAN_FROM up to `end` was looked through and is plain ASCII.
    void scan_zeros(size_t upto);
    bool zero_at(size_t &at) const;
    bool ascii_until(size_t end) const;

    static constexpr size_t FRAME_BODY_ROOM = 28;
    static constexpr size_t FRAME_INPLACE_MIN = 64u << 10;
    static constexpr size_t ZERO_SCAN_FROM = 20;
    static constexpr size_t INLINE_MAX = 512;

private:
    std::string small_;
    void *block_ = nullptr;
    size_t len_ = 0;
    size_t room_ = 0;
    size_t scanned_ = 0;      // bytes of the block looked through for a zero
    size_t zero_ = SIZE_MAX;  // the first zero found there
    size_t high_ = SIZE_MAX;  // the first byte of 0x80 or more before it
    size_t ilen_ = 0;         // bytes in inline_ (a small body is there when not 0)
    char inline_[INLINE_MAX];
};

// A received frame: header, body and the endpoint id of the connection's
// peer ("" when the peer has not named itself).
struct Frame
{
    FrameHead h;
    FrameBody body;
    std::string peer;

    // As a new one, the strings keeping their room.
    void reset()
    {
        h.reset();
        body.clear();
        peer.clear();
    }
};

// Start a frame in `out` (appended): length prefix and header with a body
// length of 0. Returns the offset of the frame in `out`; append the body
// (e.g. with buffer_to_wire) and call frame_finish with that offset.
size_t frame_begin(const FrameHead &h, std::string &out);
// Patch the lengths of the frame started at `at` to cover what was appended
// and `tail` more bytes that are sent after it from where they are (see
// Endpoint::send). false (TPEINVAL, logged) when the body is longer than
// FRAME_BODY_MAX.
bool frame_finish(std::string &out, size_t at, size_t tail = 0);
// Both at once for a body given as bytes.
bool frame_encode(const FrameHead &h, const char *body, size_t len, std::string &out);

// Decode one frame from the start of data[0..n).
// > 0: bytes consumed, `out` filled; 0: not complete yet (*need, when given,
// is the total length once the prefix is known); -1: malformed, `why` says
// why. Sizes and name lengths are checked before anything is allocated.
long frame_decode(const char *data, size_t n, Frame &out, std::string &why, size_t *need = nullptr);
// The same up to the body: once the header and names are there, fills out.h
// and returns the bytes they take; *body_len is the length of the body that
// follows them (not read). 0 and -1 as frame_decode.
long frame_decode_head(const char *data, size_t n, Frame &out, std::string &why, size_t *need, size_t *body_len);

// The deadline field of an encoded frame (as from frame_begin: length
// prefix first), read and rewritten in place; a backend that spans hosts
// turns it into time left on the way out and back at receipt.
int64_t frame_get_deadline(const char *frame);
void frame_set_deadline(char *frame, int64_t deadline_ms);

// CLOCK_MONOTONIC now, in ms: the clock of deadlines and every local wait
// (setting the wall clock does not move it). It starts anew at boot: never
// store it.
int64_t now_ms();
// CLOCK_REALTIME now, in ms: for timestamps that are stored or shown to
// people (queue messages, a server's start time).
int64_t wall_ms();

// A new call id (the seq of a call): 64 random bits from the kernel's CSPRNG,
// never 0.
uint64_t new_call_id();

// ---- endpoints -----------------------------------------------------------------

// Receives what a wait finds.
class FrameSink
{
public:
    virtual ~FrameSink() = default;
    // A whole, validated frame (hello frames are handled by the transport).
    virtual void on_frame(Frame &&f) = 0;
    // The connection to `peer` closed (peer process ended or the connection
    // was dropped). Called once per connection; peer may be "".
    virtual void on_peer_closed(const std::string &peer) {}
    // The same for a server that said goodbye first (it closed on purpose,
    // after answering or passing on everything it took).
    virtual void on_peer_left(const std::string &peer) { on_peer_closed(peer); }
};

enum class EndpointRole
{
    server,  // one per server process: reads are done by one thread (the
             // poller), sends may come from any thread
    client,  // one per client ATMI context: used by one thread at a time;
             // while a send blocks it keeps reading, so two endpoints
             // sending big frames to each other cannot deadlock
};

class Endpoint
{
public:
    virtual ~Endpoint() = default;

    // This endpoint's id (see above).
    virtual const std::string &id() const = 0;
    virtual EndpointRole role() const = 0;

    // The loop this endpoint's descriptors are registered in: its own (a
    // client's) or the one it was opened into (a server's, shared with the
    // server's other descriptors). A loop that holds an endpoint is run
    // through that endpoint's wait(), which knows where frames go.
    virtual EventLoop &loop() = 0;

    // Send one encoded frame (frame_begin/frame_finish) to endpoint `to`,
    // over a cached connection or a new one. Frames to one peer are never
    // interleaved, whatever the number of sending threads.
    // - server: never waits for the peer. What the socket does not take at
    //   once waits in the connection's queue (at most ORV_SENDQ_MAX bytes),
    //   which the loop writes out as the peer reads; a peer that has not
    //   taken a frame by its deadline_ms (0: 30 s), or whose queue is full, is
    //   dropped with a log line, which the peer sees as the connection's end.
    //   With TPNOBLOCK a frame that cannot start at once is refused with
    //   TPEBLOCK instead of queued.
    //   Only a connect to a peer whose backlog is full is retried, until the
    //   deadline (TPNOBLOCK: not at all).
    // - client: returns when the frame is written, or at deadline_ms (0 = no
    //   limit) with TPETIME; with TPNOBLOCK a frame that cannot start at once
    //   is refused with TPEBLOCK. While it waits it keeps reading, so two
    //   endpoints sending big frames to each other cannot deadlock.
    // -1 with tperrno: TPENOENT (nobody listens at `to`: a stale endpoint),
    // TPEINVAL (bad id), TPEBLOCK, TPETIME, TPESYSTEM/TPEOS.
    virtual int send(const std::string &to, const std::string &frame, int64_t deadline_ms, long flags) = 0;
    // The same for a frame whose last bytes are not in `frame` but in `tail`,
    // written from where they are (a large payload from its typed buffer,
    // not copied into the frame); `tail` need not outlive the call. This
    // default joins the two.
    virtual int send(const std::string &to, const std::string &frame, std::string_view tail, int64_t deadline_ms,
                     long flags)
    {
        if (tail.empty())
            return send(to, frame, deadline_ms, flags);
        std::string whole;
        whole.reserve(frame.size() + tail.size());
        whole.append(frame).append(tail);
        return send(to, whole, deadline_ms, flags);
    }
    // The same, with `keep` holding what `tail` points into (the typed
    // buffer of a reply): the endpoint may keep it, and send the rest of the
    // tail later, instead of copying what the socket did not take at once.
    // `keep` is let go once the tail is written or dropped. This default has
    // used the tail by the time it returns.
    virtual int send(const std::string &to, const std::string &frame, std::string_view tail,
                     std::shared_ptr<const void> keep, int64_t deadline_ms, long flags)
    {
        return send(to, frame, tail, deadline_ms, flags);
    }

    // Run the endpoint's loop once: wait up to timeout_ms (-1: no limit, 0:
    // just poll) and run what is ready, the handlers of other registrations
    // of a shared loop included; the frames and closes of this endpoint go to
    // `sink`. Only one thread at a time may wait. Returns the number of
    // frames and closes reported, 0 on time-out, -1 on error (tperrno set).
    // A signal makes it return early with 0.
    virtual int wait(int timeout_ms, FrameSink &sink) = 0;

    // Forget a cached connection to `peer` (e.g. after a protocol error).
    virtual void drop_peer(const std::string &peer) = 0;

    // Take nothing more: new connections are refused and peers' further
    // sends fail (so their callers try another provider), while what has
    // arrived already is handed out by the next wait(). Sending still works,
    // for the answers. A server calls this before its last waits.
    virtual void stop_taking() = 0;

    // Close every connection and the listening socket, remove the socket
    // file. A server endpoint says goodbye on each connection first, so that
    // callers whose requests it passed on keep waiting for the answer.
    // Further sends fail. Idempotent.
    virtual void close() = 0;
};

// ---- registry ----------------------------------------------------------------------

// What the registry knows about a server process or client endpoint.
struct PeerInfo
{
    std::string epid;
    long pid = 0;
    int node = 0;
    std::string prog;
    std::vector<std::string> services;  // servers only
};

// ---- the transport -----------------------------------------------------------------

class Transport
{
public:
    virtual ~Transport() = default;

    // Open a listening endpoint. server: id "s<pid>" plus a server entry
    // (prog = program name); client: id "c<pid>-<n>" plus a client entry.
    // Its descriptors register into `loop` (which must outlive it), or into
    // a loop of its own when loop is null. Null with tperrno set on failure.
    virtual std::unique_ptr<Endpoint> open_endpoint(EndpointRole role, const char *prog, EventLoop *loop = nullptr) = 0;

    // Remove the registry entries of an endpoint (its services, its server or
    // client entry). The owner calls this before closing it.
    virtual void withdraw(const Endpoint &ep) = 0;

    // Add/remove `ep` as a provider of `svc` (and update its server entry).
    // -1 with tperrno: TPEINVAL (bad name), TPEOS.
    virtual int advertise(const Endpoint &ep, const char *svc) = 0;
    virtual int unadvertise(const Endpoint &ep, const char *svc) = 0;

    // Providers of `svc` (endpoint ids); cached, cheap to call per request.
    // false with TPENOENT when nobody provides it, TPEINVAL for a bad name.
    bool lookup(const char *svc, std::vector<std::string> &providers);
    // The same without copying: a shared, immutable list; null with tperrno set.
    virtual std::shared_ptr<const std::vector<std::string>> providers(const char *svc) = 0;

    // A provider was found dead: remove its entry for `svc` if its process is
    // gone or nobody listens at its endpoint, and drop cached lookups.
    virtual void remove_stale(const char *svc, const std::string &epid) = 0;

    // For orvadmin: every service with its providers, every live server and
    // client (entries of dead processes are removed on the way).
    virtual void list_services(std::vector<std::pair<std::string, std::vector<std::string>>> &out) = 0;
    virtual void list_servers(std::vector<PeerInfo> &out) = 0;
    virtual void list_clients(std::vector<PeerInfo> &out) = 0;

    // Can this process take part in the domain (settings usable, registry
    // reachable)? false with tperrno set and a log line.
    virtual bool ready() = 0;

    // Can endpoints on node `node` be sent to from here?
    virtual bool reaches_node(int node) = 0;

    // The plain registry directories (see registry_put below).
    virtual bool put_entry(const std::string &dir, const std::string &name, const std::string &content) = 0;
    virtual bool remove_entry(const std::string &dir, const std::string &name) = 0;
    virtual std::vector<std::pair<std::string, std::string>> read_entries(const std::string &dir) = 0;
    virtual int64_t entries_stamp(const std::string &dir) = 0;
};

// The process's transport: NATS when ORV_NATS_URL is set (a domain that
// spans hosts), else Unix sockets in ORV_RUNDIR. Chosen once per process.
Transport &transport();

// ---- entries of other subsystems -----------------------------------------------
// Plain registry directories beside the transport's own (e.g. "sub"): entries
// written atomically (a reader sees a whole entry or none), removed with
// unlink, read all at once. `dir` and `name` are checked by the caller.

// false with tperrno set (TPEOS, logged) when it cannot be written.
bool registry_put(const std::string &dir, const std::string &name, const std::string &content);
// false when there was no such entry.
bool registry_remove(const std::string &dir, const std::string &name);
// Every entry (name, content) of `dir`; none when it does not exist.
std::vector<std::pair<std::string, std::string>> registry_read_all(const std::string &dir);
// Changes whenever an entry of `dir` is added or removed; -1 when it does
// not exist.
int64_t registry_stamp(const std::string &dir);
// The "key=value" lines of an entry, in order (lines without '=' skipped).
std::vector<std::pair<std::string, std::string>> registry_fields(const std::string &text);
// Is process `pid` gone (so its entries may be removed)?
bool process_gone(long pid);
// Is the owner of endpoint `epid` (process `pid`) known to be gone? Only a
// process of this host can be checked by its pid; the entries of other
// hosts' processes go away by themselves when their owner stops refreshing.
bool endpoint_owner_gone(const std::string &epid, long pid);

// Send a call frame (already encoded, svc in its header) to one provider of
// `svc`: providers are taken in turn across calls, those that did not answer
// last; a stale provider is removed and the next one tried. `chosen`
// receives the endpoint it went to.
// -1 with tperrno: TPENOENT (nobody provides svc), or the send's error.
int send_to_service(Endpoint &ep, const char *svc, const std::string &frame, int64_t deadline_ms, long flags,
                    std::string *chosen, std::string_view tail = {});

// Providers that do not answer: a call to `epid` timed out, or a reply came
// from it. send_to_service tries the unanswered ones last, until they answer.
void provider_unanswered(const std::string &epid);
void provider_answered(const std::string &epid);
bool provider_is_unanswered(const std::string &epid);
bool any_provider_unanswered();

// ---- for the server runtime ---------------------------------------------------------

// Mark the calling thread as a server's main thread (tpterm there is TPEPROTO).
void set_server_main_thread(bool on);
bool is_server_main_thread();

// tpgprio() in a service: the priority of the request being served.
void set_last_prio(int prio);

}  // namespace orv::atmi
