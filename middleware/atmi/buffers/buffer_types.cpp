// buffer_types.cpp - the buffer types (NULL, STRING, JSON, CARRAY, X_OCTET,
// UBF, VIEW): their names, how each is sized, initialised and resized, and
// how much of its data is in use.

#include "buffers/buffer_int.hpp"
#include "buffers/buffer_registry.hpp"

#include <orv/std/big_blocks.hpp>
#include <orv/ubf/ubf_int.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orv::atmi {

namespace {

constexpr uint64_t k_magic = 0x4f52564255465631ull;  // "ORVBUFV1"

const char *const k_names[] = {"NULL", "STRING", "JSON", "CARRAY", "X_OCTET", "UBF", "VIEW"};
static_assert(sizeof(k_names) / sizeof(k_names[0]) == size_t(BufKind::Count_));

// The largest data size: UBF lengths are ints, and no buffer may wrap the
// header arithmetic.
constexpr long k_max_size = INT_MAX;

// Size of a view record; -1 with tperrno set when the view is unknown.
long view_size(const char *subtype)
{
    size_t n = subtype ? strnlen(subtype, XATMI_SUBTYPE_LEN) : 0;
    if (n == 0)
    {
        orv_tpset_error(TPEINVAL, "a VIEW buffer needs the view name as subtype");
        return -1;
    }
    char name[XATMI_SUBTYPE_LEN + 1] = {};
    memcpy(name, subtype, n);
    long sz = Bvsizeof(name);
    if (sz < 0)
    {
        orv_tpset_error(TPENOENT, "unknown view [%s]", name);
        return -1;
    }
    return sz;
}

// realloc of a live buffer's block. It is out of the registry meanwhile: once
// realloc has moved it, another thread may be handed the old address.
BufHdr *move_block(BufHdr *h, long size)
{
    registry_take(hdr_data(h));
    BufHdr *nh = static_cast<BufHdr *>(
        big_realloc(h, sizeof(BufHdr) + size_t(std::min(size, h->size)), sizeof(BufHdr) + size_t(size)));
    if (nh == nullptr)
    {
        registry_add(h);
        orv_tpset_error(TPEOS, "tprealloc: out of memory for %ld bytes", size);
        return nullptr;
    }
    if (nh != h)
    {
        nh->small_block = false;  // big_realloc's block
        note_buffer_gone(hdr_data(h));
    }
    registry_add(nh);
    return nh;
}

// UBF resize: the block moves as any other; the buffer library is told its
// new size (before shrinking, after growing, so the header never claims
// more than the memory).
char *ubf_realloc(BufHdr *h, long size)
{
    char *old = hdr_data(h);
    long used = Bused(old);
    if (used < 0)
    {
        orv_tpset_error(TPEINVAL, "tprealloc: the UBF buffer is damaged: %s", Bstrerror(Berror));
        return nullptr;
    }
    if (size < used)
    {
        orv_tpset_error(TPEINVAL, "tprealloc: %ld bytes cannot hold the %ld bytes the UBF buffer uses", size, used);
        return nullptr;
    }
    long old_size = h->size;
    if (size < old_size && orv::ubf::set_alloc_size(old, size) != 0)
    {
        orv_tpset_error(TPESYSTEM, "tprealloc: resizing the UBF buffer failed: %s", Bstrerror(Berror));
        return nullptr;
    }
    BufHdr *nh = move_block(h, size);
    if (nh == nullptr)
    {
        if (size < old_size)
            orv::ubf::set_alloc_size(old, old_size);
        return nullptr;
    }
    char *nd = hdr_data(nh);
    if (size > old_size)
    {
        memset(nd + old_size, 0, size_t(size - old_size));
        if (orv::ubf::set_alloc_size(nd, size) != 0)
            ORV_LOGO(log_error, "tprealloc: the UBF buffer keeps its old size: %s", Bstrerror(Berror));
        else
            nh->size = size;
    }
    else
    {
        nh->size = size;
    }
    return nd;
}

}  // namespace

const char *kind_name(BufKind k) { return k < BufKind::Count_ ? k_names[size_t(k)] : "?"; }

bool kind_from_name(const char *name, BufKind &k)
{
    if (name == nullptr)
        return false;
    // names may come from an unterminated 8-byte tptypes array
    size_t n = strnlen(name, XATMI_TYPE_LEN);
    for (size_t i = 0; i < size_t(BufKind::Count_); i++)
    {
        if (strlen(k_names[i]) == n && memcmp(k_names[i], name, n) == 0)
        {
            k = BufKind(i);
            return true;
        }
    }
    return false;
}

char *buffer_alloc(BufKind k, const char *subtype, long size, bool clear)
{
    buffer_init_once();
    if (k == BufKind::Null)
        return nullptr;
    if (size < 0 || size > k_max_size)
    {
        orv_tpset_error(TPEINVAL, "tpalloc: size %ld of a %s buffer is out of range 0..%ld", size, kind_name(k),
                        k_max_size);
        return nullptr;
    }
    if (k == BufKind::View)
    {
        // the record size decides, whatever was asked for
        size = view_size(subtype);
        if (size < 0)
            return nullptr;
    }
    else if (k == BufKind::Ubf && size < k_ubf_min_size)
    {
        size = k_ubf_min_size;
    }
    BufHdr *h = block_alloc(size, clear);
    if (h == nullptr)
    {
        orv_tpset_error(TPEOS, "tpalloc: out of memory for a %s buffer of %ld bytes", kind_name(k), size);
        return nullptr;
    }
    h->magic = k_magic;
    h->kind = k;
    h->size = size;
    if (k == BufKind::View)
        memcpy(h->subtype, subtype, strnlen(subtype, XATMI_SUBTYPE_LEN));
    char *d = hdr_data(h);
    int rc = 0;
    if (k == BufKind::Ubf)
        rc = orv::ubf::init_new(d, BFLDLEN(size));
    else if (k == BufKind::View)
        rc = Bvsinit(d, h->subtype);
    if (rc != 0)
    {
        int berr = Berror;
        block_free(h);
        orv_tpset_error(TPESYSTEM, "tpalloc: initialising the %s buffer failed: %s", kind_name(k), Bstrerror(berr));
        return nullptr;
    }
    registry_add(h);
    return d;
}

char *buffer_adopt(BufKind k, long size, void *block)
{
    buffer_init_once();
    BufHdr *h = static_cast<BufHdr *>(block);
    memset(h, 0, sizeof(BufHdr));
    h->magic = k_magic;
    h->kind = k;
    h->size = size;
    registry_add(h);
    return hdr_data(h);
}

size_t copy_text(char *dst, const char *src, size_t n)
{
    size_t end = orv_big_copy_text(dst, src, n);
    dst[end] = '\0';
    return end;
}

char *buffer_realloc(BufHdr *h, long size)
{
    if (size < 0 || size > k_max_size)
    {
        orv_tpset_error(TPEINVAL, "tprealloc: size %ld is out of range 0..%ld", size, k_max_size);
        return nullptr;
    }
    if (h->kind == BufKind::Ubf)
        return ubf_realloc(h, size < k_ubf_min_size ? k_ubf_min_size : size);
    if (h->kind == BufKind::View)
    {
        long vsz = view_size(h->subtype);
        if (vsz < 0)
            return nullptr;
        if (size < vsz)
            size = vsz;  // a record never gets shorter than its view
    }
    long old_size = h->size;
    BufHdr *nh = move_block(h, size);
    if (nh == nullptr)
        return nullptr;
    nh->text_flags = 0;  // the holder writes into the resized text
    if (size > old_size)
        memset(hdr_data(nh) + old_size, 0, size_t(size - old_size));
    nh->size = size;
    return hdr_data(nh);
}

long buffer_payload_len(BufHdr *h, long len)
{
    char *d = hdr_data(h);
    switch (h->kind)
    {
    case BufKind::String:
    case BufKind::Json:
        if ((h->text_flags & k_text_sealed) && long(h->text_len) < h->size && d[h->text_len] == '\0')
            return long(h->text_len);
        return long(strnlen(d, size_t(h->size)));
    case BufKind::Carray:
    case BufKind::XOctet:
        if (len == k_whole)
            return h->size;
        if (len < 0 || len > h->size)
        {
            orv_tpset_error(TPEINVAL, "length %ld of a %s buffer is out of its range 0..%ld", len, kind_name(h->kind),
                            h->size);
            return -1;
        }
        return len;
    case BufKind::Ubf: {
        long used = Bused(d);
        if (used < 0 || used > h->size)
        {
            orv_tpset_error(TPEINVAL, "the UBF buffer is damaged: %s", Bstrerror(Berror));
            return -1;
        }
        return used;
    }
    case BufKind::View: return h->size;
    default: return 0;
    }
}

}  // namespace orv::atmi
