// frame.cpp - encoding and validation of the frames that carry every message
// between endpoints (layout in transport.hpp).
#include <orv/atmi/transport.hpp>
#include "transport/le_bytes.hpp"
#include <orv/std/big_blocks.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace orv::atmi {

// Builds and takes apart length-prefixed frames, and holds the body of a received one. A writer
// calls frame_begin, appends body bytes to the same string and calls frame_finish, which fills in
// the lengths; frame_encode does all three. A reader calls frame_decode, or frame_decode_head,
// which stops short of the body. A large body can go into a FrameBody block that grows in steps
// and is scanned along the way. put and get copy numbers in the host's byte order, so the layout
// rests on this assertion.
static_assert(std::endian::native == std::endian::little, "frames are little-endian; add byte swapping for this host");

namespace {

// Offsets within the fixed header (after the 4-byte length prefix).
enum : size_t
{
    // Counted from the byte after the length prefix, each offset being the one before plus that
    // field's width: the eight-byte OFF_RCODE at 36 puts OFF_ERR at 44. Fields may be unaligned,
    // hence put and get.
    OFF_MAGIC = 0,
    OFF_VERSION = 4,
    OFF_KIND = 6,
    OFF_FLAGS = 8,
    OFF_CD = 12,
    OFF_SEQ = 16,
    OFF_DEADLINE = 24,
    OFF_RVAL = 32,
    OFF_RCODE = 36,
    OFF_ERR = 44,
    OFF_PRIO = 48,
    OFF_SVC_LEN = 52,
    OFF_REPLY_LEN = 53,
    OFF_CLIENT_LEN = 54,
    OFF_TRAN_LEN = 55,
    OFF_EXTRA_LEN = 56,
    OFF_BODY_LEN = 60,
};
static_assert(OFF_BODY_LEN + 4 == FRAME_FIXED_SIZE);

}  // namespace

// Monotonic, so setting the system clock does not move it, but its zero is arbitrary and values
// from different hosts cannot be compared. 5 s and 7900000 ns give 5007.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Time since the Unix epoch, which can jump when the clock is set; fit for comparing with
// timestamps made elsewhere, not for measuring a wait.
int64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

size_t frame_begin(const FrameHead &h, std::string &out)
{
    // Over-long names are cut to their limits here; the sender's own checks
    // refuse them before a frame is built.
    auto cut = [](const std::string &s, size_t lim) { return s.size() < lim ? s.size() : lim; };
    size_t ls = cut(h.svc, XATMI_SERVICE_NAME_LENGTH), lr = cut(h.reply_to, EPID_MAX),
           lc = cut(h.client_id, CLIENTID_TEXT_MAX), lt = cut(h.tranid, TRANID_MAX), le = cut(h.extra, FRAME_EXTRA_MAX);
    size_t at = out.size();
    // one resize, then the names straight into place: this is on the way of every frame
    out.resize(at + 4 + FRAME_FIXED_SIZE + ls + lr + lc + lt + le);
    // Taken after the resize, which may move the string's storage.
    char *p = out.data() + at + 4;
    put<uint32_t>(p + OFF_MAGIC, FRAME_MAGIC);
    put<uint16_t>(p + OFF_VERSION, FRAME_VERSION);
    put<uint16_t>(p + OFF_KIND, h.kind);
    put<uint32_t>(p + OFF_FLAGS, h.flags);
    put<int32_t>(p + OFF_CD, h.cd);
    put<uint64_t>(p + OFF_SEQ, h.seq);
    put<int64_t>(p + OFF_DEADLINE, h.deadline_ms);
    put<int32_t>(p + OFF_RVAL, h.rval);
    put<int64_t>(p + OFF_RCODE, h.rcode);
    put<int32_t>(p + OFF_ERR, h.err);
    put<int32_t>(p + OFF_PRIO, h.prio);
    p[OFF_SVC_LEN] = (char)ls;
    p[OFF_REPLY_LEN] = (char)lr;
    p[OFF_CLIENT_LEN] = (char)lc;
    p[OFF_TRAN_LEN] = (char)lt;
    put<uint32_t>(p + OFF_EXTRA_LEN, (uint32_t)le);
    put<uint32_t>(p + OFF_BODY_LEN, 0);
    char *q = p + FRAME_FIXED_SIZE;
    auto place = [&q](const std::string &s, size_t n) {
        memcpy(q, s.data(), n);
        q += n;
    };
    // The names carry no separators, so frame_decode_head has to take them in this same order by
    // their lengths.
    place(h.svc, ls);
    place(h.reply_to, lr);
    place(h.client_id, lc);
    place(h.tranid, lt);
    place(h.extra, le);
    put<uint32_t>(out.data() + at, (uint32_t)(out.size() - at - 4));
    return at;
}

// tail counts body bytes that are not in out but belong to the frame. Call this once per frame,
// while it is the last thing in out: the prefix is read as the length of header and names, then
// overwritten with the full length.
bool frame_finish(std::string &out, size_t at, size_t tail)
{
    char *p = out.data() + at;
    uint32_t head_total = get<uint32_t>(p);  // header and names, as begun
    // With at 0, head_total 64, out.size() 168 and tail 50, the body is 168 - 0 - 4 - 64 + 50 =
    // 150 bytes and the prefix becomes 214.
    size_t body = out.size() - at - 4 - head_total + tail;
    if (body > FRAME_BODY_MAX)
    {
        orv_tpset_error(TPEINVAL, "message of %zu bytes is larger than the limit of %zu bytes", body, FRAME_BODY_MAX);
        // Removes the unfinished frame and leaves earlier frames in out as they were.
        out.resize(at);
        return false;
    }
    put<uint32_t>(p + 4 + OFF_BODY_LEN, (uint32_t)body);
    put<uint32_t>(p, (uint32_t)(head_total + body));
    return true;
}

int64_t frame_get_deadline(const char *frame) { return get<int64_t>(frame + 4 + OFF_DEADLINE); }

void frame_set_deadline(char *frame, int64_t deadline_ms) { put<int64_t>(frame + 4 + OFF_DEADLINE, deadline_ms); }

bool frame_encode(const FrameHead &h, const char *body, size_t len, std::string &out)
{
    size_t at = frame_begin(h, out);
    out.append(body, len);
    return frame_finish(out, at);
}

FrameBody &FrameBody::operator=(FrameBody &&o) noexcept
{
    // On self-assignment clear() would free the very block to be kept.
    if (this != &o)
    {
        clear();
        small_ = std::move(o.small_);
        memcpy(inline_, o.inline_, o.ilen_);
        ilen_ = o.ilen_;
        o.ilen_ = 0;
        block_ = o.block_;
        len_ = o.len_;
        room_ = o.room_;
        scanned_ = o.scanned_;
        zero_ = o.zero_;
        high_ = o.high_;
        // The source must let go of the block, or its next clear() would free it a second time.
        o.block_ = nullptr;
        o.len_ = o.room_ = o.scanned_ = 0;
        o.zero_ = o.high_ = SIZE_MAX;
        o.small_.clear();
    }
    return *this;
}

// Small bodies go to inline_, empty and longer ones to small_. p must not point into this body,
// whose storage clear() gives up before the copy.
void FrameBody::assign(const char *p, size_t n)
{
    clear();
    if (n && n <= INLINE_MAX)
    {
        memcpy(inline_, p, n);
        ilen_ = n;
    }
    else
        small_.assign(p, n);
}

void FrameHead::reset()
{
    kind = 0;
    flags = 0;
    cd = 0;
    seq = 0;
    deadline_ms = 0;
    rval = 0;
    rcode = 0;
    err = 0;
    prio = 0;
    svc.clear();
    reply_to.clear();
    client_id.clear();
    tranid.clear();
    extra.clear();
}

void FrameBody::clear()
{
    if (block_)  // most bodies are small: no call for those
        big_free(block_);
    block_ = nullptr;
    len_ = room_ = scanned_ = 0;
    // SIZE_MAX means none found yet; scanned_ is how far scan_zeros has got.
    zero_ = high_ = SIZE_MAX;
    small_.clear();
    ilen_ = 0;
}

// n is the full body length, room how much of it to have memory for now. On failure the body is
// left empty, since clear() ran first.
bool FrameBody::make_block(size_t n, size_t room)
{
    clear();
    room = std::min(room, n);
    // A cached block that fits costs no new memory; else only the room asked
    // for is taken now, so that a claimed length costs nothing until sent.
    size_t cap = 0;
    // For n 1000000 and room 65536, a cached block gives room_ 1000000 at once, while malloc gives
    // room_ 65536 and grow_block has to raise it before more is written.
    block_ = big_take_cached(FRAME_BODY_ROOM + n + 1, &cap);
    if (block_)
        room = n;
    else
        block_ = malloc(FRAME_BODY_ROOM + room + 1);
    if (!block_)
        return false;
    len_ = n;
    room_ = room;
    return true;
}

bool FrameBody::grow_block(size_t room)
{
    room = std::min(room, len_);
    if (room <= room_)
        return true;
    const size_t need = FRAME_BODY_ROOM + room + 1;
    if (big_capacity(block_) >= need)
    {
        room_ = room;
        return true;
    }
    // Once a large body has truly arrived in part, it moves into a block of
    // huge pages reserved for all of it (whose pages take memory only as the
    // rest arrives), which the cache then hands to the next large message.
    void *n = need >= MAPPED_MIN ? big_realloc(block_, FRAME_BODY_ROOM + room_, FRAME_BODY_ROOM + len_ + 1)
                                 : realloc(block_, need);
    // block_ is replaced after this check, so a failed growth does not lose the pointer.
    if (!n)
        return false;
    block_ = n;
    room_ = room;
    return true;
}

// Hands the block to the caller, who now has to free it. Read the length beforehand, as it is
// reset here.
void *FrameBody::release_block()
{
    void *b = block_;
    block_ = nullptr;
    len_ = room_ = scanned_ = 0;
    zero_ = high_ = SIZE_MAX;
    return b;
}

// Each call goes on from scanned_ instead of searching a growing body from its start. The search
// ends for good at the first zero found.
void FrameBody::scan_zeros(size_t upto)
{
    upto = std::min(upto, std::min(len_, room_));
    // Bytes before ZERO_SCAN_FROM are passed over, so zero_ and high_ say nothing about them.
    size_t from = std::max(scanned_, ZERO_SCAN_FROM);
    if (!block_ || zero_ != SIZE_MAX || upto <= from)
    {
        scanned_ = std::max(scanned_, upto);
        return;
    }
    const char *d = data();
    scanned_ = upto;
    if (high_ == SIZE_MAX)
    {
        // zeros and high bytes in one look, until the first high byte
        size_t k = from + orv_ascii_span(d + from, upto - from);
        if (k == upto)
            return;
        if (d[k] == '\0')
        {
            zero_ = k;
            return;
        }
        // From 100 to 200 with a high byte at 130 and a zero at 150, high_ becomes 130, and memchr
        // starts at 131 and sets zero_ to 150.
        high_ = k;
        from = k + 1;
    }
    if (const void *z = from < upto ? memchr(d + from, 0, upto - from) : nullptr)
        zero_ = size_t(static_cast<const char *>(z) - d);
}

// Answers once the result is final: a zero was found, or the whole body was scanned without one,
// which gives at as len_.
bool FrameBody::zero_at(size_t &at) const
{
    if (!block_ || (zero_ == SIZE_MAX && scanned_ < len_))
        return false;
    at = zero_ == SIZE_MAX ? len_ : zero_;
    return true;
}

bool FrameBody::ascii_until(size_t end) const
{
    if (!block_)
        return false;
    // Scanning stops at the first zero, so a recorded high_ lies before zero_. With high_ 130, end
    // 130 holds and end 131 does not.
    if (high_ != SIZE_MAX)
        return high_ >= end;
    // looked through up to the first zero, or up to scanned_
    return (zero_ != SIZE_MAX ? zero_ : scanned_) >= end;
}

long frame_decode(const char *data, size_t n, Frame &out, std::string &why, size_t *need)
{
    size_t lb = 0;
    long head = frame_decode_head(data, n, out, why, need, &lb);
    if (head <= 0)
        return head;
    if (n < (size_t)head + lb)
    {
        if (need)
            *need = (size_t)head + lb;
        return 0;
    }
    out.body.assign(data + head, lb);
    return head + (long)lb;
}

// Succeeds once header and names are here, whether or not the body is, and sets body_len in that
// case alone. Use out.h after a positive result only, since the text check comes after it is
// filled.
long frame_decode_head(const char *data, size_t n, Frame &out, std::string &why, size_t *need, size_t *body_len)
{
    if (n < 4)
        return 0;
    uint32_t total = get<uint32_t>(data);
    if (total < FRAME_FIXED_SIZE || total > FRAME_FIXED_SIZE + XATMI_SERVICE_NAME_LENGTH + EPID_MAX +
                                                CLIENTID_TEXT_MAX + TRANID_MAX + FRAME_EXTRA_MAX + FRAME_BODY_MAX)
    {
        why = "frame length " + std::to_string(total) + " out of range";
        return -1;
    }
    // The fixed header is checked as soon as it is here, before waiting for
    // (and buffering) the rest of a frame that may claim to be large.
    if (n >= 4 + FRAME_FIXED_SIZE)
    {
        const char *p = data + 4;
        if (get<uint32_t>(p + OFF_MAGIC) != FRAME_MAGIC)
        {
            why = "bad magic";
            return -1;
        }
        if (get<uint16_t>(p + OFF_VERSION) != FRAME_VERSION)
        {
            why = "unsupported frame version " + std::to_string(get<uint16_t>(p + OFF_VERSION));
            return -1;
        }
        uint16_t kind = get<uint16_t>(p + OFF_KIND);
        if (kind == 0 || kind > FK_KIND_MAX)
        {
            why = "unknown frame kind " + std::to_string(kind);
            return -1;
        }
        // Read as unsigned, or a length above 127 would turn negative where char is signed and
        // become huge as size_t.
        size_t ls = (unsigned char)p[OFF_SVC_LEN], lr = (unsigned char)p[OFF_REPLY_LEN],
               lc = (unsigned char)p[OFF_CLIENT_LEN], lt = (unsigned char)p[OFF_TRAN_LEN];
        size_t le = get<uint32_t>(p + OFF_EXTRA_LEN), lb = get<uint32_t>(p + OFF_BODY_LEN);
        if (ls > XATMI_SERVICE_NAME_LENGTH || lr > EPID_MAX || lc > CLIENTID_TEXT_MAX || lt > TRANID_MAX ||
            le > FRAME_EXTRA_MAX || lb > FRAME_BODY_MAX)
        {
            why = "a name or the body is longer than its limit";
            return -1;
        }
        // A service name of 5 and a body of 100 with nothing else need a total of 64 + 5 + 100 =
        // 169. The match makes 4 + total equal to head + lb, which frame_decode waits for.
        if (FRAME_FIXED_SIZE + ls + lr + lc + lt + le + lb != total)
        {
            why = "lengths in the header do not add up to the frame length";
            return -1;
        }
        const size_t head = 4 + FRAME_FIXED_SIZE + ls + lr + lc + lt + le;
        if (n < head)
        {
            if (need)
                *need = 4 + (size_t)total;
            return 0;
        }
        FrameHead &h = out.h;
        h.kind = kind;
        h.flags = get<uint32_t>(p + OFF_FLAGS);
        h.cd = get<int32_t>(p + OFF_CD);
        h.seq = get<uint64_t>(p + OFF_SEQ);
        h.deadline_ms = get<int64_t>(p + OFF_DEADLINE);
        h.rval = get<int32_t>(p + OFF_RVAL);
        h.rcode = get<int64_t>(p + OFF_RCODE);
        h.err = get<int32_t>(p + OFF_ERR);
        h.prio = get<int32_t>(p + OFF_PRIO);
        const char *q = p + FRAME_FIXED_SIZE;
        // most names of most frames are empty: no call for those
        auto take = [&q](std::string &to, size_t len) {
            if (len)
                to.assign(q, len);
            else
                to.clear();
            q += len;
        };
        take(h.svc, ls);
        take(h.reply_to, lr);
        take(h.client_id, lc);
        take(h.tranid, lt);
        take(h.extra, le);
        // A zero byte would end these names early when used as C strings. tranid and extra are not
        // held to this and may contain any bytes; an empty reply_to is allowed.
        if (memchr(h.svc.data(), 0, ls) || (lr && !valid_epid(h.reply_to)) || memchr(h.client_id.data(), 0, lc))
        {
            why = "service name, reply endpoint or client id is not valid text";
            return -1;
        }
        *body_len = lb;
        return (long)head;
    }
    // Too few bytes for the fixed header: asks for 68 first, and for the whole frame once the
    // lengths are known.
    if (need)
        *need = 4 + FRAME_FIXED_SIZE;
    return 0;
}

}  // namespace orv::atmi
