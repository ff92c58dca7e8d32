// ubf_priv.hpp - private interfaces of the buffer library shared between its
// source files: error setting, the stored buffer format, field tables, type
// conversions, pointer-field ownership and view definitions.
#pragma once

#include <ubf.h>
#include <orvstd.h>
#include <orv/std/last_error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv::ubf {

// ---- errors -------------------------------------------------------------------

// Set Berror, remember a detail text for Bstrerror and log the detail at `lev`
// on the UBF topic (formatted only when that level is on, or for Bstrerror).
void set_error_at(int code, int lev, const char *file, long line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void clear_error();
// the calling thread's Berror and its reason (to keep it across clean-up)
orv::LastError &error_state();

#define UBF_ERR(code, lev, ...) ::orv::ubf::set_error_at((code), (lev), __FILE__, __LINE__, __func__, __VA_ARGS__)

// Log levels of refusals. The caller gets the reason with Berror, so none is
// an error of the process: malformed input a warning, a name that is not
// known information, "not there" and "full" normal outcomes of callers.
constexpr int LEV_BAD = log_warn;
constexpr int LEV_UNKNOWN = log_info;
constexpr int LEV_NORMAL = log_debug;

// ---- stored format --------------------------------------------------------------
//
// A buffer is a 16-byte header followed by records in ascending field-id
// order, all occurrences of a field in a row. A record is an 8-byte head
// (field id, data length) and the data, padded to a multiple of 8 so that
// every value starts 8-aligned. An embedded UBF value is a whole compact
// buffer (allocated size = used size); a view value is a ViewHead followed
// by the record.

constexpr char MAGIC[4] = {'O', 'U', 'B', 'F'};

struct Header
{
    char magic[4];
    uint32_t size;  // allocated size (Bsizeof)
    uint32_t used;  // header and records (Bused)
    uint32_t reserved;
};
static_assert(sizeof(Header) == 16);

struct RecHead
{
    BFLDID id;
    uint32_t len;  // data length without padding
};
static_assert(sizeof(RecHead) == 8);

struct ViewHead
{
    uint32_t vflags;
    char vname[BVIEW_NAME_LEN + 1];
    char pad[2];
};
static_assert(sizeof(ViewHead) == 40);

constexpr size_t HDR = sizeof(Header);
constexpr size_t RECHDR = sizeof(RecHead);
constexpr size_t VIEWHDR = sizeof(ViewHead);
constexpr size_t MAX_BUF = 0x7ffffff8;  // sizes are BFLDLEN (int) in the API
constexpr int MAX_DEPTH = BMAXNESTING;  // embedded UBF nesting that is accepted

inline size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }
inline size_t rec_size(size_t len) { return RECHDR + pad8(len); }

inline Header *hdr(UBFH *p) { return reinterpret_cast<Header *>(p); }
inline const Header *hdr(const UBFH *p) { return reinterpret_cast<const Header *>(p); }

inline int fld_type(BFLDID id) { return static_cast<int>(static_cast<uint32_t>(id) >> BFLD_SHIFT); }
bool storable_type(int type);
// natural size of a fixed-size type, 0 for types that carry a length
size_t fixed_size(int type);
const char *type_name(int type);  // null for a type that is not storable

// a header check that sets no error (for memory that may not be a buffer);
// inline: every call that takes a buffer starts with it
inline bool header_sound(const UBFH *p_ub)
{
    if (!p_ub)
        return false;
    Header h;
    memcpy(&h, p_ub, sizeof(h));
    return memcmp(h.magic, MAGIC, sizeof(MAGIC)) == 0 && h.size >= HDR && h.size <= MAX_BUF && h.used >= HDR &&
           h.used <= h.size && (h.used - HDR) % 8 == 0;
}
// sets the error that check_header reports for an unsound header; -1
int header_refused(const UBFH *p_ub);

// Header check: 0, or -1 with BNOTFLD (not a buffer) / BALIGNERR (bad sizes).
inline int check_header(const UBFH *p_ub)
{
    if (__builtin_expect(header_sound(p_ub), 1))
        return 0;
    return header_refused(p_ub);
}

// One record read at `off` of a buffer whose used size is `used`: bounds,
// field id and length are checked (BALIGNERR when damaged).
struct Rec
{
    BFLDID id = 0;
    uint32_t len = 0;
    size_t off = 0;   // offset of the record head
    size_t next = 0;  // offset of the following record
    const char *data(const UBFH *p) const { return p + off + RECHDR; }
    char *data(UBFH *p) const { return p + off + RECHDR; }
};
int rec_damaged(size_t off, size_t used, const RecHead &h, bool head_fits);

// by type code ((uint32_t)id >> 25, so 64..127 for a negative id): the
// stored size of a fixed-size type, 0 for a type with a length, -1 for a
// code that is no field type
struct TypeSizes
{
    signed char v[128];
    constexpr signed char operator[](size_t i) const { return v[i]; }
};
inline constexpr TypeSizes TYPE_SIZE = [] {
    TypeSizes t{};
    for (signed char &x : t.v)
        x = -1;
    t.v[BFLD_SHORT] = 2;
    t.v[BFLD_LONG] = 8;
    t.v[BFLD_CHAR] = 1;
    t.v[BFLD_FLOAT] = 4;
    t.v[BFLD_DOUBLE] = 8;
    t.v[BFLD_STRING] = 0;
    t.v[BFLD_CARRAY] = 0;
    t.v[BFLD_PTR] = 8;
    t.v[BFLD_UBF] = 0;
    t.v[BFLD_VIEW] = 0;
    return t;
}();
static_assert(sizeof(short) == 2 && sizeof(long) == 8 && sizeof(char *) == 8);

// inline: every walk over a buffer reads its records through this
inline int read_rec(const UBFH *p_ub, size_t used, size_t off, Rec &r)
{
    RecHead h{};
    if (__builtin_expect(off + RECHDR > used, 0))
        return rec_damaged(off, used, h, false);
    memcpy(&h, p_ub + off, sizeof(h));
    size_t room = used - off - RECHDR;
    int fs = TYPE_SIZE[(uint32_t)h.id >> BFLD_SHIFT];
    if (__builtin_expect(fs < 0 || (h.id & BFLD_NUM_MASK) == 0 || (fs && h.len != (uint32_t)fs) || h.len > room ||
                             pad8(h.len) > room,
                         0))
        return rec_damaged(off, used, h, true);
    r.id = h.id;
    r.len = h.len;
    r.off = off;
    r.next = off + rec_size(h.len);
    return 0;
}

// Call fn(rec) for every record of a buffer nested `depth` deep, each checked
// on the way (and the header first); -1 when damaged or when fn is not 0.
template <typename Fn>
int walk(const UBFH *p_ub, int depth, Fn fn)
{
    if (depth > MAX_DEPTH)
    {
        UBF_ERR(BALIGNERR, LEV_BAD, "embedded buffers nested deeper than %d", MAX_DEPTH);
        return -1;
    }
    if (check_header(p_ub) != 0)
        return -1;
    size_t used = hdr(p_ub)->used;
    Rec r;
    for (size_t off = HDR; off < used; off = r.next)
        if (read_rec(p_ub, used, off, r) != 0 || fn(r) != 0)
            return -1;
    return 0;
}

// Look for occurrence `occ` of field `id`, scanning from record offset
// `start` (a record boundary whose fields all precede `id`). Returns 1 when
// found (r), 0 when not; `end` is the offset after the last occurrence of
// `id` (where a new occurrence goes) and `count` the occurrences seen.
// occ < 0 only counts. -1 when the buffer is damaged.
int scan(const UBFH *p_ub, size_t used, size_t start, BFLDID id, BFLDOCC occ, Rec &r, size_t &end, BFLDOCC &count);
// check the value of one record (string terminated, embedded header, view head)
int check_value(int type, const char *data, size_t len);

// ---- field tables ----------------------------------------------------------------

// numbers reserved for the system's own fields (README documents the range)
constexpr BFLDID SYS_NUM_MIN = 33000000;
constexpr BFLDID SYS_NUM_MAX = BFLD_MAXNUM;

// forget loaded field tables and view files so that the next use reloads
// them from the environment (for tests)
void reset_tables();
void reset_tables_fields();
void reset_tables_views();

// ---- conversions -------------------------------------------------------------------

// A value converted to the representation of a field type. For string and
// carray results `ptr`/`len` are the bytes (a string without its zero, which
// the store adds); fixed types are in `num`.
struct Conv
{
    union
    {
        short s;
        long l;
        char c;
        float f;
        double d;
        char raw[8];
    } num;
    const char *ptr;
    size_t len;
    char text[352];  // formatted numbers
};

// Convert a user value (`from`, bytes at src, srclen for carray) to type `to`.
// 0, or -1 with BTYPERR/BEINVAL. For to = ptr/ubf/view only from == to works
// and `ptr` is src.
int convert(int from, const char *src, size_t srclen, int to, Conv &out);

// Deliver a stored value (type `from`, data, len) as user type `to` into the
// caller's buffer `buf` of capacity *len (no check when len is null);
// *len receives the delivered length.
int deliver(int from, const char *data, size_t dlen, int to, char *buf, BFLDLEN *len);

// ---- pointer-field ownership ------------------------------------------------------

// Free every pointed buffer held in a value of `type` (ptr, or inside an
// embedded ubf); values of other types own nothing.
void free_owned(int type, const char *data, size_t len);
// Replace every pointer held in a freshly copied value with a duplicate of
// the pointed buffer. On failure the duplicates made are freed, the copy's
// pointers are set to null and -1 is returned with BMALLOC.
int dup_owned(int type, char *data, size_t len);
bool ptr_ops_active();

// Offsets (relative to `base`) of the pointer slots within the records of
// the buffer at p_ub; -1 with Berror when damaged.
int collect_ptr_slots(const UBFH *p_ub, const char *base, std::vector<size_t> &out, int depth);

// ---- views ----------------------------------------------------------------------------

struct ViewField
{
    std::string cname;
    std::string fbname;
    int type;
    int count;               // array size
    size_t size;             // size of one element
    size_t offset;           // offset of element 0 in the record
    std::string null_bytes;  // one element holding the NULL value
};

struct ViewDef
{
    std::string name;
    std::vector<ViewField> fields;
    std::unordered_map<std::string, int> by_cname;
    size_t size = 0;
    std::string file;
    int line = 0;
};

// the view of that name, or null with BBADVIEW (or the load error); quiet:
// no error is set or logged
const ViewDef *find_view(const char *name, bool quiet = false);
bool is_null_occ(const ViewField &f, const char *elem);

}  // namespace orv::ubf
