// limits.hpp - what the Unix backend lets one process hold, from the
// environment (read once per process), and the process-wide counts kept
// against it:
//   ORV_RECV_MEM_MAX   bytes held for messages still being received, over
//                      every connection of the process, beyond the first
//                      16 KiB of each (default 256 MiB)
//   ORV_IDLE_TIMEOUT   seconds an accepted connection may keep an unfinished
//                      message, or stay without its hello (default 60)
//   ORV_MAX_CONNS      connections the process accepts at once (default 4096)
//   ORV_SENDQ_MAX      bytes of messages a server endpoint keeps queued for
//                      one peer that does not read (default 64 MiB)
// A value that is not a number in its range is refused with a log line
// naming the variable and the range, and the default applies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orv::atmi::unixsock {

struct Limits
{
    size_t recv_mem_max;
    int64_t idle_timeout_ms;
    long max_conns;
    size_t sendq_max;
};

const Limits &limits();

// Receive memory of the whole process: take `n` bytes more (false when that
// would pass ORV_RECV_MEM_MAX) or give them back.
bool recv_mem_take(size_t n);
void recv_mem_give(size_t n);
size_t recv_mem_held();

// Accepted connections of the whole process: take a slot (false at
// ORV_MAX_CONNS) or give it back.
bool conn_slot_take();
void conn_slot_give();

// Logs a kind of refusal at most once per interval: true when this one is
// to be logged; `skipped` receives how many went unlogged since.
class LogOnce
{
public:
    explicit LogOnce(int64_t interval_ms) : interval_ms_(interval_ms) {}
    bool due(uint64_t &skipped);

private:
    int64_t interval_ms_;
    std::atomic<int64_t> next_ms_{0};
    std::atomic<uint64_t> skipped_{0};
};

}  // namespace orv::atmi::unixsock
