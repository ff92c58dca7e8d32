// buffer_ownership.cpp - a typed buffer owns its call info and, for UBF, the
// buffers its pointer fields hold. Freeing and copying walk that tree; the
// buffer library reaches the same walks through the pointer-field hooks.

#include "buffers/buffer_int.hpp"
#include "buffers/buffer_registry.hpp"

#include <orv/std/big_blocks.hpp>
#include <orv/ubf/ubf_int.hpp>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace orv::atmi {

namespace {

thread_local int t_dup_depth = 0;
thread_local bool t_freeing = false;
thread_local std::vector<char *> t_pending;

// The buffers dispatchers on this thread watch (see watch_buffer); deeper
// than a service calling a service is never needed.
constexpr int k_watch_depth = 8;
struct Watches
{
    const char *p[k_watch_depth];
    bool gone[k_watch_depth];
    int n = 0;
};
thread_local Watches t_watches;

struct DepthGuard
{
    DepthGuard() { t_dup_depth++; }
    ~DepthGuard() { t_dup_depth--; }
};

void ptr_free_hook(char *p) { buffer_free(p); }

char *ptr_dup_hook(char *p) { return buffer_dup(p); }

}  // namespace

void note_buffer_gone(const char *p)
{
    Watches &w = t_watches;
    for (int i = 0; i < w.n; i++)
        if (w.p[i] == p)
            w.gone[i] = true;
}

int watch_buffer(const char *p)
{
    Watches &w = t_watches;
    if (p == nullptr || w.n >= k_watch_depth)
        return -1;
    w.p[w.n] = p;
    w.gone[w.n] = false;
    return w.n++;
}

bool unwatch_buffer(int mark)
{
    Watches &w = t_watches;
    if (mark < 0 || mark >= w.n)
        return false;
    bool gone = w.gone[mark];
    w.n = mark;  // also drops watches a jump out of a deeper service left behind
    return gone;
}

void buffer_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registry_setup_fork();
        Bptr_ops_set(ptr_free_hook, ptr_dup_hook);
        orv::ubf::set_ptr_text_ops(ptr_field_to_text, ptr_field_from_text);
    });
}

void buffer_free(char *p)
{
    if (p == nullptr)
        return;
    // The buffer library frees pointed buffers through the hook, which lands
    // here again: those are queued and freed by the outermost call, so a
    // long chain of pointer fields cannot exhaust the stack. A buffer leaves
    // the registry before its children are visited, so a cycle ends at the
    // first buffer met twice.
    if (t_freeing)
    {
        t_pending.push_back(p);
        return;
    }
    t_freeing = true;
    t_pending.push_back(p);
    bool top = true;
    while (!t_pending.empty())
    {
        char *q = t_pending.back();
        t_pending.pop_back();
        if (q == nullptr)
            continue;
        if (!registry_take(q))
        {
            if (top)
                ORV_LOGO(log_error, "tpfree: %p is not a live typed buffer; not freed", static_cast<void *>(q));
            else
                ORV_LOGO(log_error, "tpfree: a freed buffer refers to %p, which is not a live typed buffer; left alone",
                         static_cast<void *>(q));
            top = false;
            continue;
        }
        top = false;
        note_buffer_gone(q);
        BufHdr *h = reinterpret_cast<BufHdr *>(q) - 1;
        if (h->callinfo)
            t_pending.push_back(h->callinfo);
        if (h->kind == BufKind::Ubf && orv::ubf::release_owned(q) != 0)
            ORV_LOGO(log_error, "tpfree: UBF buffer %p is damaged (%s); buffers it points to are not freed",
                     static_cast<void *>(q), Bstrerror(Berror));
        h->magic = 0;
        block_free(h);
    }
    t_freeing = false;
}

void buffer_discard(char *p)
{
    if (p == nullptr || !registry_take(p))
        return;
    note_buffer_gone(p);
    BufHdr *h = reinterpret_cast<BufHdr *>(p) - 1;
    buffer_free(h->callinfo);
    h->magic = 0;
    block_free(h);
}

char *buffer_dup(char *p)
{
    if (p == nullptr)
        return nullptr;
    BufHdr *h = live_buffer(p, "copy");
    if (h == nullptr)
        return nullptr;
    if (t_dup_depth >= k_max_nesting)
    {
        orv_tpset_error(TPEINVAL, "cannot copy buffers nested deeper than %d (or pointing to themselves)",
                        k_max_nesting);
        return nullptr;
    }
    DepthGuard depth;
    long used = buffer_payload_len(h, k_whole);
    if (used < 0)
        return nullptr;
    std::vector<long> offs;
    if (h->kind == BufKind::Ubf && orv::ubf::ptr_slot_offsets(p, offs) != 0)
    {
        orv_tpset_error(TPEINVAL, "cannot copy UBF buffer %p: it is damaged (%s)", static_cast<void *>(p),
                        Bstrerror(Berror));
        return nullptr;
    }
    char *n = buffer_alloc(h->kind, h->subtype, h->size);
    if (n == nullptr)
        return nullptr;
    memcpy(n, p, size_t(used));
    BufHdr *nh = find_buffer(n);
    if (h->kind == BufKind::Ubf)
    {
        // the copy owns none of the source's buffers, only copies of them
        for (long off : offs)
            slot_set(n, off, nullptr);
        for (long off : offs)
        {
            char *child = slot_get(p, off);
            if (child == nullptr)
                continue;
            char *c = buffer_dup(child);
            if (c == nullptr)
            {
                buffer_free(n);
                return nullptr;
            }
            slot_set(n, off, c);
        }
    }
    if (h->callinfo)
    {
        nh->callinfo = buffer_dup(h->callinfo);
        if (nh->callinfo == nullptr)
        {
            buffer_free(n);
            return nullptr;
        }
    }
    return n;
}

}  // namespace orv::atmi
