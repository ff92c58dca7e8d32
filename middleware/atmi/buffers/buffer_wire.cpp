// buffer_wire.cpp - the wire form of a typed buffer, as the transport sends
// it: a small header, the used bytes of the payload as they are (a UBF goes
// as its image), then the buffers its pointer fields hold and the call info,
// each as a nested wire form. Integers are in host byte order.
//
//   u8 version, u8 kind, u8 flags (1: call info follows), u8 subtype length
//   subtype bytes
//   u64 size (data size the receiver allocates), u64 payload length, payload
//   UBF only: u32 count, then per pointer field: u64 length, wire form
//   with call info: u64 length, wire form of a UBF
//
// The decoder checks every length and name against what remains and against
// the buffer it builds before anything is allocated or copied.

#include "buffers/buffer_int.hpp"

#include <orv/atmi/transport.hpp>
#include <orv/atmi/typed_buffer.hpp>
#include <orv/ubf/ubf_int.hpp>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace orv::atmi {

namespace {

constexpr uint8_t k_wire_version = 1;
constexpr uint8_t k_flag_callinfo = 1;
// a received UBF may have this much unused room beyond its fields
constexpr uint64_t k_wire_slack = 64ull << 20;
// payloads this large are sent from their buffer rather than copied
constexpr size_t k_gather_min = 64u << 10;

template <typename T>
void put(std::string &out, T v)
{
    out.append(reinterpret_cast<const char *>(&v), sizeof(v));
}

template <typename T>
void patch(std::string &out, size_t at, T v)
{
    memcpy(out.data() + at, &v, sizeof(v));
}

struct Reader
{
    const char *p;
    size_t n;

    template <typename T>
    bool get(T &v)
    {
        if (n < sizeof(T))
            return false;
        memcpy(&v, p, sizeof(T));
        p += sizeof(T);
        n -= sizeof(T);
        return true;
    }

    bool take(size_t len, const char *&at)
    {
        if (n < len)
            return false;
        at = p;
        p += len;
        n -= len;
        return true;
    }
};

// The head of a wire form in one append: field by field costs more than
// the fields, on every send.
void put_head(std::string &out, BufKind kind, uint8_t flags, const char *subtype, size_t sublen, uint64_t size,
              uint64_t payload)
{
    char head[4 + XATMI_SUBTYPE_LEN + 2 * sizeof(uint64_t)];
    head[0] = char(k_wire_version);
    head[1] = char(kind);
    head[2] = char(flags);
    head[3] = char(sublen);
    memcpy(head + 4, subtype, sublen);
    memcpy(head + 4 + sublen, &size, sizeof size);
    memcpy(head + 4 + sublen + sizeof size, &payload, sizeof payload);
    out.append(head, 4 + sublen + sizeof size + sizeof payload);
}

bool malformed(const char *why)
{
    orv_tpset_error(TPEINVAL, "malformed buffer in message: %s", why);
    return false;
}

bool encode(char *buf, long len, std::string &out, int depth, BufHdr *h);

// Append a length-prefixed nested form.
bool encode_nested(char *buf, std::string &out, int depth)
{
    size_t at = out.size();
    put<uint64_t>(out, 0);
    if (!encode(buf, -1, out, depth + 1, nullptr))
        return false;
    patch<uint64_t>(out, at, out.size() - at - sizeof(uint64_t));
    return true;
}

// h: buf's header when the caller has looked it up already, else null
bool encode(char *buf, long len, std::string &out, int depth, BufHdr *h)
{
    if (depth > k_max_nesting)
    {
        orv_tpset_error(TPEINVAL, "buffers nested deeper than %d (or pointing to themselves) cannot be sent",
                        k_max_nesting);
        return false;
    }
    if (buf == nullptr)
    {
        put<uint8_t>(out, k_wire_version);
        put<uint8_t>(out, uint8_t(BufKind::Null));
        put<uint8_t>(out, 0);
        put<uint8_t>(out, 0);
        put<uint64_t>(out, 0);
        put<uint64_t>(out, 0);
        return true;
    }
    if (h == nullptr && (h = live_buffer(buf, "send")) == nullptr)
        return false;
    long payload = buffer_payload_len(h, len);
    if (payload < 0)
        return false;
    uint64_t size = uint64_t(payload);
    if (h->kind == BufKind::String || h->kind == BufKind::Json)
        size = uint64_t(payload) + 1;
    else if (h->kind == BufKind::Ubf)
        size = uint64_t(h->size);
    std::vector<long> offs;
    if (h->kind == BufKind::Ubf && orv::ubf::ptr_slot_offsets(buf, offs) != 0)
    {
        orv_tpset_error(TPEINVAL, "cannot send UBF buffer %p: it is damaged (%s)", static_cast<void *>(buf),
                        Bstrerror(Berror));
        return false;
    }
    size_t sublen = strnlen(h->subtype, XATMI_SUBTYPE_LEN);
    put_head(out, h->kind, h->callinfo ? k_flag_callinfo : 0, h->subtype, sublen, size, uint64_t(payload));
    size_t at = out.size();
    out.append(buf, size_t(payload));
    if (h->kind == BufKind::Ubf)
    {
        // the receiver fills the pointer slots; our addresses mean nothing there
        for (long off : offs)
            slot_set(out.data() + at, off, nullptr);
        put<uint32_t>(out, uint32_t(offs.size()));
        for (long off : offs)
        {
            if (!encode_nested(slot_get(buf, off), out, depth))
                return false;
        }
    }
    if (h->callinfo && !encode_nested(h->callinfo, out, depth))
        return false;
    return true;
}

bool decode(Reader &r, char **obuf, long *olen, int depth);

bool decode_nested(Reader &r, char **obuf, int depth)
{
    uint64_t len;
    const char *at;
    if (!r.get(len) || len > r.n || !r.take(size_t(len), at))
        return malformed("a nested buffer is longer than the message");
    Reader sub{at, size_t(len)};
    long sublen;
    if (!decode(sub, obuf, &sublen, depth + 1))
        return false;
    if (sub.n != 0)
    {
        buffer_free(*obuf);
        *obuf = nullptr;
        return malformed("a nested buffer has trailing bytes");
    }
    return true;
}

// Check the received image of a UBF in d. Until this has succeeded, d must
// not be freed as a UBF (that would read its unchecked records and take
// whatever its pointer slots hold for buffers): false means buffer_discard.
bool check_received_ubf(char *d, uint64_t size, uint64_t plen, std::vector<long> &offs)
{
    // header first: validation must not trust sizes we did not allocate
    long claimed = Bsizeof(d);
    if (claimed < 0 || claimed > long(size) || Bused(d) != long(plen) || orv::ubf::validate_ptr_slots(d, offs) != 0)
        return malformed("the UBF buffer is damaged");
    // the sender's slots mean nothing here; they are filled below
    for (long off : offs)
        slot_set(d, off, nullptr);
    return true;
}

// Fill the pointer slots (at offs) and call info of a freshly built buffer.
bool decode_owned(Reader &r, BufHdr *h, const std::vector<long> &offs, bool has_callinfo, int depth)
{
    char *d = hdr_data(h);
    if (h->kind == BufKind::Ubf)
    {
        uint32_t count;
        if (!r.get(count) || count != offs.size())
            return malformed("the count of pointed buffers does not match the UBF buffer");
        for (long off : offs)
        {
            char *child = nullptr;
            if (!decode_nested(r, &child, depth))
                return false;
            slot_set(d, off, child);
        }
    }
    if (has_callinfo)
    {
        char *ci = nullptr;
        if (!decode_nested(r, &ci, depth))
            return false;
        BufHdr *ch = find_buffer(ci);
        if (ch == nullptr || ch->kind != BufKind::Ubf)
        {
            buffer_free(ci);
            return malformed("the call info is not a UBF buffer");
        }
        h->callinfo = ci;
    }
    return true;
}

// The checked header of a wire form, up to and with its payload.
struct WireHead
{
    BufKind kind;
    uint8_t flags;
    char subtype[XATMI_SUBTYPE_LEN + 1];
    uint64_t size, plen;
    const char *payload;
};

// Whether the text payload[0..n) holds a zero byte; `body`, when given, is
// the received block it lies in, which may know already.
bool zero_inside(const char *payload, size_t n, const FrameBody *body)
{
    size_t at;
    if (body && body->zero_at(at) && payload >= body->data() + FrameBody::ZERO_SCAN_FROM)
        return at < size_t(payload - body->data()) + n;
    return memchr(payload, 0, n) != nullptr;
}

bool read_head(Reader &r, WireHead &w, const FrameBody *body = nullptr)
{
    uint8_t version, kind, sublen;
    const char *sub;
    if (!r.get(version) || !r.get(kind) || !r.get(w.flags) || !r.get(sublen))
        return malformed("truncated header");
    if (version != k_wire_version)
        return malformed("unknown version");
    if (kind >= uint8_t(BufKind::Count_))
        return malformed("unknown buffer type");
    if ((w.flags & ~k_flag_callinfo) != 0)
        return malformed("unknown flags");
    BufKind k = BufKind(kind);
    w.kind = k;
    if (sublen > XATMI_SUBTYPE_LEN || (sublen != 0) != (k == BufKind::View))
        return malformed("bad subtype length");
    if (!r.take(sublen, sub) || memchr(sub, 0, sublen) != nullptr)
        return malformed("bad subtype");
    if (!r.get(w.size) || !r.get(w.plen) || w.plen > r.n || !r.take(size_t(w.plen), w.payload))
        return malformed("payload longer than the message");
    memset(w.subtype, 0, sizeof w.subtype);
    memcpy(w.subtype, sub, sublen);
    const uint64_t size = w.size, plen = w.plen;
    switch (k)
    {
    case BufKind::Null:
        if (size != 0 || plen != 0 || w.flags != 0)
            return malformed("a NULL buffer with data");
        return true;
    case BufKind::String:
    case BufKind::Json:
        if (size != plen + 1)
            return malformed("text size does not match its length");
        if (zero_inside(w.payload, size_t(plen), body))
            return malformed("text with a NUL inside");  // a sender sends up to the first
        break;
    case BufKind::Carray:
    case BufKind::XOctet:
        if (size != plen)
            return malformed("byte array size does not match its length");
        break;
    case BufKind::Ubf:
        if (plen > size || size > plen + k_wire_slack || size < uint64_t(k_ubf_min_size))
            return malformed("UBF size out of range");
        break;
    case BufKind::View: break;  // the allocation knows the view and its size
    default: return malformed("unknown buffer type");
    }
    if (size > uint64_t(INT_MAX))
        return malformed("buffer too large");
    return true;
}

bool decode(Reader &r, char **obuf, long *olen, int depth)
{
    if (depth > k_max_nesting)
        return malformed("buffers nested too deep");
    WireHead w;
    if (!read_head(r, w))
        return false;
    const BufKind k = w.kind;
    if (k == BufKind::Null)
    {
        *obuf = nullptr;
        *olen = 0;
        return true;
    }
    // Only the kinds with a layout to set up start zeroed; text and bytes
    // are written whole below.
    const bool plain = k != BufKind::Ubf && k != BufKind::View;
    char *d = buffer_alloc(k, w.subtype, long(w.size), !plain);
    if (d == nullptr)
        return false;
    BufHdr *h = hdr_of(d);  // just made: no need to ask the registry
    if (k == BufKind::View && uint64_t(h->size) != w.plen)
    {
        buffer_free(d);
        return malformed("record size does not match the view");
    }
    memcpy(d, w.payload, size_t(w.plen));
    if (plain && w.size > w.plen)
        d[w.plen] = '\0';
    if (k == BufKind::String || k == BufKind::Json)
        note_text_len(h, size_t(w.plen));  // read_head found no zero inside
    std::vector<long> offs;
    if (k == BufKind::Ubf && !check_received_ubf(d, w.size, w.plen, offs))
    {
        buffer_discard(d);
        return false;
    }
    if (!decode_owned(r, h, offs, w.flags & k_flag_callinfo, depth))
    {
        buffer_free(d);
        return false;
    }
    *obuf = d;
    *olen = h->size;
    return true;
}

// A large received body whose block can become the typed buffer itself: the
// payload of a text or byte array sits right where the buffer's data
// begins, so it stays where it arrived.
constexpr size_t k_plain_head = 4 + 2 * sizeof(uint64_t);  // the header without a subtype
static_assert(FrameBody::FRAME_BODY_ROOM + k_plain_head == sizeof(BufHdr),
              "a received block must have room for a buffer header before the payload");
static_assert(FrameBody::ZERO_SCAN_FROM == k_plain_head, "the receiver looks for zeros where a text payload starts");

bool adoptable(const FrameBody &body)
{
    if (!body.in_block() || body.size() < k_plain_head)
        return false;
    BufKind k = BufKind(uint8_t(body.data()[1]));
    return uint8_t(body.data()[3]) == 0 &&
           (k == BufKind::String || k == BufKind::Json || k == BufKind::Carray || k == BufKind::XOctet);
}

bool adopt(FrameBody &body, char **obuf, long *olen)
{
    Reader r{body.data(), body.size()};
    WireHead w;
    if (!read_head(r, w, &body))
        return false;
    char *ci = nullptr;
    if (w.flags & k_flag_callinfo)
    {
        // read before the text's NUL is written over the first byte after it
        if (!decode_nested(r, &ci, 0))
            return false;
        BufHdr *ch = find_buffer(ci);
        if (ch == nullptr || ch->kind != BufKind::Ubf)
        {
            buffer_free(ci);
            return malformed("the call info is not a UBF buffer");
        }
    }
    if (r.n != 0)
    {
        buffer_free(ci);
        return malformed("trailing bytes after the buffer");
    }
    const bool text = w.kind == BufKind::String || w.kind == BufKind::Json;
    const bool ascii = text && body.ascii_until(size_t(w.payload - body.data()) + size_t(w.plen));
    char *d = buffer_adopt(w.kind, long(w.size), body.release_block());
    BufHdr *h = find_buffer(d);
    if (w.size > w.plen)
        d[w.plen] = '\0';  // the block has a spare byte after the body
    if (text)
    {
        note_text_len(h, size_t(w.plen));  // read_head found no zero inside
        if (ascii)
            h->text_flags |= k_text_ascii;
    }
    h->callinfo = ci;
    *obuf = d;
    *olen = long(w.size);
    return true;
}

}  // namespace

namespace {

bool to_wire(char *buf, long len, std::string &out, BufHdr *h)
{
    size_t start = out.size();
    if (!encode(buf, len, out, 0, h))
    {
        out.resize(start);
        return false;
    }
    return true;
}

}  // namespace

bool buffer_to_wire(char *buf, long len, std::string &out) { return to_wire(buf, len, out, nullptr); }

bool buffer_to_wire(char *buf, long len, std::string &out, std::string_view &tail)
{
    tail = {};
    BufHdr *h = buf ? find_buffer(buf) : nullptr;
    if (!h || h->callinfo ||
        !(h->kind == BufKind::String || h->kind == BufKind::Json || h->kind == BufKind::Carray ||
          h->kind == BufKind::XOctet))
        return to_wire(buf, len, out, h);
    long payload = buffer_payload_len(h, len);
    if (payload < 0)
        return false;
    if (size_t(payload) < k_gather_min)
        return to_wire(buf, len, out, h);
    bool text = h->kind == BufKind::String || h->kind == BufKind::Json;
    put_head(out, h->kind, 0, "", 0, uint64_t(payload) + (text ? 1 : 0), uint64_t(payload));
    tail = std::string_view(buf, size_t(payload));
    return true;
}

bool buffer_from_wire(FrameBody &body, char **obuf, long *olen)
{
    if (adoptable(body))
        return adopt(body, obuf, olen);
    return buffer_from_wire(body.data(), body.size(), obuf, olen);
}

namespace {

// Where a received UBF is checked before it may replace what a buffer
// holds: aligned as a buffer is, kept by the thread for its next reply.
constexpr size_t k_reuse_max = 64u << 10;
struct alignas(16) ReuseRoom
{
    char bytes[k_reuse_max];
};
thread_local std::unique_ptr<ReuseRoom> t_reuse_room;

// The reply in `body` written into the live buffer h, when it can be
// (see buffer_from_wire_into): 1 done, 0 not this way, -1 malformed.
int reply_into(const FrameBody &body, BufHdr *h)
{
    if (h->kind != BufKind::Ubf || h->callinfo || size_t(h->size) > k_reuse_max)
        return 0;
    Reader r{body.data(), body.size()};
    WireHead w;
    if (!read_head(r, w))
        return -1;
    if (w.kind != BufKind::Ubf || (w.flags & k_flag_callinfo) || w.size != uint64_t(h->size))
        return 0;
    if (!t_reuse_room)
        t_reuse_room.reset(new ReuseRoom);
    char *room = t_reuse_room->bytes;
    memcpy(room, w.payload, size_t(w.plen));
    std::vector<long> offs;
    uint32_t count;
    if (!check_received_ubf(room, w.size, w.plen, offs))
        return -1;
    if (!offs.empty())
        return 0;  // pointed buffers are built the usual way
    if (!r.get(count) || count != 0 || r.n != 0)
    {
        malformed("the count of pointed buffers does not match the UBF buffer");
        return -1;
    }
    char *d = hdr_data(h);
    orv::ubf::release_owned(d);  // what the old content pointed to, as tpfree would
    memcpy(d, room, size_t(w.plen));
    memset(d + w.plen, 0, size_t(w.size - w.plen));  // as a new buffer has it
    return 1;
}

}  // namespace

bool buffer_from_wire_into(FrameBody &body, char **obuf, long *olen)
{
    BufHdr *h = *obuf && !adoptable(body) ? find_buffer(*obuf) : nullptr;
    if (h)
    {
        int rc = reply_into(body, h);
        if (rc < 0)
            return false;
        if (rc > 0)
        {
            *olen = h->size;
            return true;
        }
    }
    char *nb = nullptr;
    if (!buffer_from_wire(body, &nb, olen))
        return false;
    *obuf = nb;
    return true;
}

bool buffer_from_wire(const char *data, size_t n, char **obuf, long *olen)
{
    Reader r{data, n};
    char *b = nullptr;
    long l = 0;
    if (!decode(r, &b, &l, 0))
        return false;
    if (r.n != 0)
    {
        buffer_free(b);
        return malformed("trailing bytes after the buffer");
    }
    *obuf = b;
    *olen = l;
    return true;
}

}  // namespace orv::atmi
