// ubf_ptr.cpp - ownership of the typed buffers that pointer fields hold: the
// layer above registers how to free and duplicate one; this file frees what
// a value owns and duplicates what a copied value holds, so that every
// buffer has exactly one owner.
#include "ubf_priv.hpp"
#include <orv/ubf/ubf_int.hpp>

#include <atomic>

namespace orv::ubf {
namespace {

// Null until Bptr_ops_set is called; with both null, pointer fields are plain values that are
// neither freed nor duplicated.
std::atomic<Bptr_free_f> M_free{nullptr};
std::atomic<Bptr_dup_f> M_dup{nullptr};

char *load_ptr(const char *slot)
{
    char *p;
    memcpy(&p, slot, sizeof p);
    return p;
}

void store_ptr(char *slot, char *p) { memcpy(slot, &p, sizeof p); }

// pointer slots of one value, relative to `base`
int value_slots(int type, const char *data, size_t len, const char *base, std::vector<size_t> &out, int depth)
{
    if (type == BFLD_PTR)
        out.push_back(data - base);
    else if (type == BFLD_UBF)
    {
        if (check_value(BFLD_UBF, data, len) != 0)
            return -1;
        // The embedded buffer is walked as a buffer of its own, but `base` stays the outermost
        // one: a slot 40 bytes into an embedded value that starts at 24 is reported as 64.
        return collect_ptr_slots(data, base, out, depth + 1);
    }
    return 0;
}

}  // namespace

bool ptr_ops_active() { return M_free.load(std::memory_order_relaxed) || M_dup.load(std::memory_order_relaxed); }

int collect_ptr_slots(const UBFH *p_ub, const char *base, std::vector<size_t> &out, int depth)
{
    return walk(p_ub, depth, [&](const Rec &r) {
        int t = fld_type(r.id);
        return t == BFLD_PTR || t == BFLD_UBF ? value_slots(t, r.data(p_ub), r.len, base, out, depth) : 0;
    });
}

// The slots are all collected before the first free, so a damaged value frees nothing instead of a
// part. Null slots are skipped.
void free_owned(int type, const char *data, size_t len)
{
    Bptr_free_f f = M_free.load(std::memory_order_relaxed);
    if (!f || (type != BFLD_PTR && type != BFLD_UBF))
        return;
    std::vector<size_t> slots;
    if (value_slots(type, data, len, data, slots, 0) != 0)
    {
        ORV_LOGU(log_error, "damaged embedded buffer: its pointed buffers are not freed");
        return;
    }
    for (size_t s : slots)
        if (char *p = load_ptr(data + s))
            f(p);
}

// `data` must already be a byte copy of the source: each pointer in it is replaced in place by its
// duplicate, while the source keeps the originals.
int dup_owned(int type, char *data, size_t len)
{
    Bptr_dup_f dup = M_dup.load(std::memory_order_relaxed);
    Bptr_free_f f = M_free.load(std::memory_order_relaxed);
    if (!dup || (type != BFLD_PTR && type != BFLD_UBF))
        return 0;
    std::vector<size_t> slots;
    if (value_slots(type, data, len, data, slots, 0) != 0)
        return -1;
    for (size_t i = 0; i < slots.size(); i++)
    {
        char *p = load_ptr(data + slots[i]);
        if (!p)
            continue;
        char *np = dup(p);
        if (!np)
        {
            // Only slots before `i` hold duplicates; the later ones still hold the source's
            // pointers. If the third of three fails, the first two are freed, then all three are
            // cleared so the copy refers to nothing it does not own.
            for (size_t k = 0; k < i; k++)
                if (char *q = load_ptr(data + slots[k]); q && f)
                    f(q);
            for (size_t s : slots)
                store_ptr(data + s, nullptr);
            UBF_ERR(BMALLOC, LEV_BAD, "cannot duplicate the buffer %p of a pointer field", (void *)p);
            return -1;
        }
        store_ptr(data + slots[i], np);
    }
    return 0;
}

int ptr_slot_offsets(UBFH *p_ub, std::vector<long> &offsets)
{
    std::vector<size_t> slots;
    if (collect_ptr_slots(p_ub, p_ub, slots, 0) != 0)
        return -1;
    offsets.assign(slots.begin(), slots.end());
    return 0;
}

}  // namespace orv::ubf

// A null free_f makes free_owned return at once; a null dup_f makes dup_owned leave the pointers
// as they were copied.
extern "C" void Bptr_ops_set(Bptr_free_f free_f, Bptr_dup_f dup_f)
{
    orv::ubf::M_free.store(free_f);
    orv::ubf::M_dup.store(dup_f);
}
