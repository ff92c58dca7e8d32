// fragments.cpp - splitting large frames into parts and putting them
// together again, within bounds.
#include "transport/nats/fragments.hpp"
#include "transport/le_bytes.hpp"
#include <orv/atmi/transport.hpp>

#include <atmi.h>

#include <atomic>
#include <cstring>

namespace orv::atmi::natsnet {

namespace {

// Cuts a frame too large for one message into numbered parts and joins such parts again.
// split_frame gives each part a head with id, index, count and total size. Reassembly::add, which
// relies on is_part having accepted the message, collects parts per sender and id under mu_ until
// the frame is whole, breaks a rule or grows too old. bytes_ is kept equal to the sum of the
// pending buffers, so whatever removes an entry must subtract its size.
constexpr char PART_MAGIC[4] = {'O', 'R', 'V', 'P'};
constexpr size_t PARTS_PENDING_MAX = 256u << 20;
constexpr int64_t PARTS_STALE_MS = 30000;
// a frame's length prefix, header, names and body at their limits
constexpr uint64_t FRAME_TOTAL_MAX = 4 + FRAME_FIXED_SIZE + XATMI_SERVICE_NAME_LENGTH + EPID_MAX + CLIENTID_TEXT_MAX +
                                     TRANID_MAX + FRAME_EXTRA_MAX + FRAME_BODY_MAX;

}  // namespace

bool is_part(const char *data, size_t n) { return n >= PART_HEAD_SIZE && memcmp(data, PART_MAGIC, 4) == 0; }

std::vector<std::string> split_frame(const std::string &frame, size_t max)
{
    static std::atomic<uint64_t> next_id{1};
    uint64_t id = next_id++;
    // max must exceed PART_HEAD_SIZE. With max 1028 and a frame of 2500 bytes, share is 1000,
    // count is 3 and the parts carry 1000, 1000 and 500.
    size_t share = max - PART_HEAD_SIZE;
    uint32_t count = (uint32_t)((frame.size() + share - 1) / share);
    std::vector<std::string> parts;
    parts.reserve(count);
    for (uint32_t i = 0; i < count; i++)
    {
        size_t off = (size_t)i * share, len = std::min(share, frame.size() - off);
        std::string p(PART_HEAD_SIZE, '\0');
        memcpy(p.data(), PART_MAGIC, 4);
        put<uint64_t>(p.data() + 4, id);
        put<uint32_t>(p.data() + 12, i);
        put<uint32_t>(p.data() + 16, count);
        put<uint64_t>(p.data() + 20, frame.size());
        p.append(frame, off, len);
        parts.push_back(std::move(p));
    }
    return parts;
}

void Reassembly::drop_stale(int64_t now)
{
    for (auto it = pending_.begin(); it != pending_.end();)
        if (now - it->second.started_ms > PARTS_STALE_MS)
        {
            bytes_ -= it->second.buf.size();
            it = pending_.erase(it);
        }
        else
            ++it;
}

int Reassembly::add(const std::string &from, const char *data, size_t n, std::string &out, int64_t &first_ms,
                    std::string &why)
{
    uint64_t id = get<uint64_t>(data + 4), total = get<uint64_t>(data + 20);
    uint32_t index = get<uint32_t>(data + 12), count = get<uint32_t>(data + 16);
    size_t len = n - PART_HEAD_SIZE;
    int64_t now = now_ms();
    std::lock_guard<std::mutex> lk(mu_);
    drop_stale(now);
    auto key = std::make_pair(from, id);
    auto it = pending_.find(key);
    // Captures the iterator by reference, so after the emplace below a failure drops the new entry
    // too.
    auto fail = [&](const char *what) {
        why = what;
        if (it != pending_.end())
        {
            bytes_ -= it->second.buf.size();
            pending_.erase(it);
        }
        return -1;
    };
    if (it == pending_.end())
    {
        if (index != 0)
            return fail("a part of a frame whose start was not seen");
        if (total > FRAME_TOTAL_MAX || count < 2 || len == 0 || count > total)
            return fail("a frame in parts claims sizes no frame has");
        it = pending_.emplace(key, Pending{total, count, 0, now, std::string()}).first;
    }
    Pending &p = it->second;
    // A repeated or skipped part fails here as well, and so does a frame that is full before its
    // last part.
    if (index != p.next || count != p.count || total != p.total || p.buf.size() + len > p.total ||
        (index + 1 < count && p.buf.size() + len == p.total))
        return fail("parts of a frame out of order or of wrong sizes");
    // 256 MiB over all senders; the frame that would pass it is dropped, the others stay.
    if (bytes_ + len > PARTS_PENDING_MAX)
        return fail("frames in parts hold as much memory as they may");
    p.buf.append(data + PART_HEAD_SIZE, len);
    bytes_ += len;
    if (++p.next < p.count)
        return 0;
    if (p.buf.size() != p.total)
        return fail("the parts of a frame do not add up to its size");
    // Counted off before the move, which takes the buffer's contents away.
    bytes_ -= p.buf.size();
    first_ms = p.started_ms;
    out = std::move(p.buf);
    pending_.erase(it);
    return 1;
}

}  // namespace orv::atmi::natsnet
