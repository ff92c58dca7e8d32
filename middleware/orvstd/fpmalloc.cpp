// fpmalloc.cpp - pool allocator for the middleware's short-lived scratch
// blocks. Blocks come in a few size classes; a freed block goes back to the
// free list of its own class (recorded in a small header), so a block is only
// ever handed out again for a request of that class. Larger requests go to
// malloc directly.
#include <orvstd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

namespace {

constexpr uint32_t k_magic_live = 0x4f56504cu;  // "OVPL"
constexpr uint32_t k_magic_free = 0x46524545u;  // "FREE"
constexpr int k_large = -1;

// usable sizes of the classes (the header comes on top)
constexpr size_t k_class_size[] = {256, 1024, 4096, 16384, 65536};
constexpr int k_nclasses = sizeof k_class_size / sizeof k_class_size[0];
// cached free blocks per class; beyond this a freed block goes back to malloc
constexpr int k_max_cached = 64;

// 16 bytes keep the user area aligned for any type
struct alignas(16) BlockHeader
{
    uint32_t magic;
    int32_t cls;
    BlockHeader *next;
};
static_assert(sizeof(BlockHeader) == 16);

struct FreeList
{
    std::mutex mu;
    BlockHeader *head = nullptr;
    int count = 0;
};

FreeList g_lists[k_nclasses];

int class_of(size_t size)
{
    for (int i = 0; i < k_nclasses; i++)
        if (size <= k_class_size[i])
            return i;
    return k_large;
}

// a child of fork must not inherit a list lock held by another thread
void lock_all()
{
    for (auto &l : g_lists)
        l.mu.lock();
}
void unlock_all()
{
    for (auto &l : g_lists)
        l.mu.unlock();
}
struct AtforkInstaller
{
    AtforkInstaller() { pthread_atfork(lock_all, unlock_all, unlock_all); }
} g_atfork_installer;

}  // namespace

extern "C" void *orv_fpmalloc(size_t size, int flags)
{
    if (flags != 0)
    {
        orv_Nset_error_fmt(NEINVAL, "orv_fpmalloc: unknown flags 0x%x (only 0 is defined)", flags);
        return nullptr;
    }
    if (size > SIZE_MAX - sizeof(BlockHeader))
    {
        orv_Nset_error_fmt(NEMALLOC, "orv_fpmalloc: size %zu too large", size);
        return nullptr;
    }
    int cls = class_of(size);
    BlockHeader *h = nullptr;
    if (cls != k_large)
    {
        FreeList &l = g_lists[cls];
        std::lock_guard lk(l.mu);
        if (l.head)
        {
            h = l.head;
            l.head = h->next;
            l.count--;
        }
    }
    if (!h)
    {
        size_t usable = cls == k_large ? size : k_class_size[cls];
        h = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + usable));
        if (!h)
        {
            orv_Nset_error_fmt(NEMALLOC, "orv_fpmalloc: out of memory for %zu bytes", size);
            return nullptr;
        }
    }
    h->magic = k_magic_live;
    h->cls = cls;
    h->next = nullptr;
    return h + 1;
}

extern "C" void orv_fpfree(void *ptr)
{
    if (!ptr)
        return;
    BlockHeader *h = static_cast<BlockHeader *>(ptr) - 1;
    if (h->magic != k_magic_live || h->cls < k_large || h->cls >= k_nclasses)
    {
        ORV_LOG(G_orv_debug, log_error, "%p is not a live pool block (%s); not freed", ptr,
                h->magic == k_magic_free ? "freed twice" : "bad header");
        return;
    }
    h->magic = k_magic_free;
    if (h->cls != k_large)
    {
        FreeList &l = g_lists[h->cls];
        std::lock_guard lk(l.mu);
        if (l.count < k_max_cached)
        {
            h->next = l.head;
            l.head = h;
            l.count++;
            return;
        }
    }
    free(h);
}
