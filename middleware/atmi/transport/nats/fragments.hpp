// fragments.hpp - frames larger than one NATS message may be (the server's
// max_payload, 1 MiB by default) travel as numbered parts, put together
// again by the receiver before the frame is decoded. A part:
//   "ORVP", u64 id (unique per sending process), u32 index, u32 count,
//   u64 total (bytes of the whole frame), then its share of the frame
// (little-endian). A frame's own first four bytes are its length, which is
// never "ORVP" (that would be more than a frame may hold), so a message is
// either a frame or a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orv::atmi::natsnet {

constexpr size_t PART_HEAD_SIZE = 28;

bool is_part(const char *data, size_t n);

// The parts of `frame`, each at most `max` bytes (max > PART_HEAD_SIZE).
std::vector<std::string> split_frame(const std::string &frame, size_t max);

// Parts being put together, per sender; parts of one frame come in order
// (one sender, one subject). Bounded: a frame no larger than a frame may be,
// and at most PARTS_PENDING_MAX bytes waiting over all senders; a frame left
// unfinished for PARTS_STALE_MS (its sender died) is dropped.
class Reassembly
{
public:
    // 1: `out` holds a whole frame, whose first part came at *first_ms
    // (now_ms()); 0: more parts to come; -1: malformed or over a limit
    // (`why` says which; that frame's parts are dropped).
    int add(const std::string &from, const char *data, size_t n, std::string &out, int64_t &first_ms, std::string &why);

private:
    struct Pending
    {
        uint64_t total = 0;
        uint32_t count = 0, next = 0;
        int64_t started_ms = 0;
        std::string buf;
    };
    void drop_stale(int64_t now);

    std::mutex mu_;
    std::map<std::pair<std::string, uint64_t>, Pending> pending_;
    size_t bytes_ = 0;
};

}  // namespace orv::atmi::natsnet
