// buffer_int.hpp - the inside of a typed buffer: the header that precedes
// the caller's data, the buffer kinds, and the registry of live buffers that
// the rest of libatmi (call info, wire form, export) works through.
#pragma once

#include <atmi.h>

#include <cstdint>
#include <cstring>

namespace orv::atmi {

enum class BufKind : uint8_t
{
    Null = 0,
    String,
    Json,
    Carray,
    XOctet,
    Ubf,
    View,
    Count_
};

// Smallest UBF typed buffer: room for a useful number of fields.
constexpr long k_ubf_min_size = 1024;
// Buffer nesting (pointer fields, embedded buffers, call info) followed by the
// wire form, the export form and the free/duplicate walks.
constexpr int k_max_nesting = 32;

// Lives directly before the data the caller sees; 16-byte aligned so that the
// data is too.
struct alignas(16) BufHdr
{
    uint64_t magic;
    BufKind kind;
    char subtype[XATMI_SUBTYPE_LEN + 1];  // view name for VIEW, else empty
    uint8_t text_flags;                   // k_text_* for STRING and JSON
    bool small_block;                     // its block is of the per-thread small size
    uint32_t text_len;                    // the text's length, when k_text_known
    long size;                            // data size as tptypes reports it
    char *callinfo;                       // UBF typed buffer owned by this one
};

// text_len was measured when the text was filled in (copied or received)
constexpr uint8_t k_text_known = 1;
// its holder promised not to change the text (orv_tpsealtext): sends take
// text_len instead of measuring the text again
constexpr uint8_t k_text_sealed = 2;
// the text was plain ASCII when it was received
constexpr uint8_t k_text_ascii = 4;

// Note the length of the text just filled into a STRING or JSON buffer.
inline void note_text_len(BufHdr *h, size_t n)
{
    h->text_len = uint32_t(n);
    h->text_flags = k_text_known;
}

inline char *hdr_data(BufHdr *h) { return reinterpret_cast<char *>(h + 1); }
// The header before data p, for a p known to be a live buffer (one just made
// or just looked up); anything else goes through find_buffer.
inline BufHdr *hdr_of(char *p) { return reinterpret_cast<BufHdr *>(p) - 1; }

// Kind names as tpalloc and tptypes know them.
const char *kind_name(BufKind k);
// false when the name is not a buffer type
bool kind_from_name(const char *name, BufKind &k);

// Header of a live typed buffer of this process, null otherwise (no error set).
BufHdr *find_buffer(const char *p);
// The same for a buffer that `what` (the call or step, for the log) was given:
// null with TPEINVAL set when p is not a live typed buffer.
BufHdr *live_buffer(const char *p, const char *what);

// The block of a buffer with `size` bytes of data: its header zeroed (all of
// it when `clear`), null when memory is out. block_free gives it back;
// big_realloc may move it (then it is no small block any more).
BufHdr *block_alloc(long size, bool clear);
void block_free(BufHdr *h);

// Allocate a typed buffer, its data zeroed unless `clear` is false (for a
// caller that writes all of it at once). tperrno set (and logged) on failure.
char *buffer_alloc(BufKind k, const char *subtype, long size, bool clear = true);
// Make a typed buffer of kind k (STRING, JSON, CARRAY or X_OCTET) with `size`
// bytes of data in a block that holds them already after room for the
// header (a received frame body, see buffer_wire.cpp); the block is the
// buffer's from then on. The data is used as it is.
char *buffer_adopt(BufKind k, long size, void *block);
// Copy the text in src[0..n) up to its first zero byte to dst and end it
// there with a zero (dst has room for n + 1 bytes). Returns its length.
// The start is left in the cache for a send.
size_t copy_text(char *dst, const char *src, size_t n);
// tprealloc without the pointer check
char *buffer_realloc(BufHdr *h, long size);
// Free a live buffer and everything it owns (call info, pointed buffers).
void buffer_free(char *p);
// Free the memory of a buffer whose UBF content was never checked, without
// reading that content (its call info, ours, is freed as usual).
void buffer_discard(char *p);
// A buffer at p was freed or moved: watches on it learn so (watch_buffer).
void note_buffer_gone(const char *p);
// Deep copy: payload, call info and pointed buffers. null and tperrno on failure.
char *buffer_dup(char *p);

// A length that stands for the whole buffer: pointed buffers and call info
// have no length of their own beside their size.
constexpr long k_whole = -1;

// Bytes of the data in use: the text without its NUL for STRING/JSON, Bused
// for UBF, the record for VIEW, the caller's len for CARRAY/X_OCTET (checked
// against the buffer; k_whole: all of it). -1 with tperrno set when len is
// out of range.
long buffer_payload_len(BufHdr *h, long len);

// The stored pointer of a pointer field at `off` in a UBF (slots need not be
// aligned).
inline char *slot_get(const char *ub, long off)
{
    char *p;
    memcpy(&p, ub + off, sizeof(p));
    return p;
}

inline void slot_set(char *ub, long off, char *p) { memcpy(ub + off, &p, sizeof(p)); }

// Make sure the pointer-field free/duplicate hooks are known to the buffer
// library (done once, on the first typed-buffer call).
void buffer_init_once();

// Text form of a pointed buffer in Bfprint/Bextread (the one-line export
// form): a malloc'ed text, or a new typed buffer; null with tperrno set.
char *ptr_field_to_text(char *ptr);
char *ptr_field_from_text(const char *text, size_t len);

}  // namespace orv::atmi
