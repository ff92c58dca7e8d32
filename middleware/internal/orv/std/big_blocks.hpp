// big_blocks.hpp - memory for message-sized blocks (typed buffers and frame
// bodies of 64 KiB and more): a small cache of freed blocks that the next
// message of a similar size takes again, so that a steady stream of large
// messages neither maps and faults in fresh pages nor unmaps them per
// message. The cache is bounded (a few blocks, a total size) and a block
// nobody took for a while is freed on the next use, so memory goes back
// down after a peak. Smaller blocks go straight to malloc.
//
// The first block of more than 32 MiB also has malloc serve blocks up to
// the largest message from its heap instead of fresh mappings (unless the
// user tuned malloc), so that the other message-sized objects of the
// process (a Python str of the payload) do not fault in new pages each time.
//
// Blocks of MAPPED_MIN and more are mappings of the cache's own, backed by
// huge pages where the kernel has them (fewer TLB misses while a large
// message is copied); their pages take memory only once written. Smaller
// blocks are malloc'ed. big_free accepts any malloc'ed pointer too; a
// block from big_alloc goes back through big_free only, never free().
// Contents of a reused block are not cleared. Thread-safe.
#pragma once

#include <cstddef>

namespace orv {

// Blocks this large and larger are cached.
constexpr size_t BIG_BLOCK_MIN = 64u << 10;
// Blocks this large and larger are mappings of their own.
constexpr size_t MAPPED_MIN = 4u << 20;

// At least `size` bytes (null when memory is out). *cap, when given, gets
// the usable size, which may be larger.
void *big_alloc(size_t size, size_t *cap = nullptr);
// A cached block of at least `size` bytes, or null when none fits (nothing
// is allocated then).
void *big_take_cached(size_t size, size_t *cap = nullptr);
// Give a block back (null is ignored).
void big_free(void *p);
// The usable size of a block from big_alloc, big_take_cached or malloc.
size_t big_capacity(void *p);
// A block of at least `size` bytes with the first `keep` bytes of `p`
// (p itself when it is large enough); p is freed when it moved. Null (p
// untouched) when memory is out.
void *big_realloc(void *p, size_t keep, size_t size);

}  // namespace orv
