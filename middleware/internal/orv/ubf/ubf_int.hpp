// ubf_int.hpp - what the buffer library offers to the layers above it beyond
// the C API: checking a buffer that arrived from elsewhere and finding the
// pointer fields in it, so that typed buffers can be carried between processes.
#pragma once

#include <ubf.h>
#include <cstddef>
#include <string_view>
#include <vector>

namespace orv::ubf {

// Full check of a buffer's header and every field record (also inside
// embedded UBF fields). 0 when sound, -1 with Berror set (BALIGNERR/BNOTFLD).
int validate(UBFH *p_ub);

// Offsets, from the start of p_ub, of every stored pointer value of a
// BFLD_PTR field, embedded UBF fields included, in buffer order.
// -1 with Berror set when the buffer is damaged.
int ptr_slot_offsets(UBFH *p_ub, std::vector<long> &offsets);

// Both on one walk: the full check, and the pointer slots of a sound buffer.
int validate_ptr_slots(UBFH *p_ub, std::vector<long> &offsets);

// Lifecycle of the memory of a UBF typed buffer, for the typed-buffer layer.
// Binit treats memory that already holds a sound buffer as that buffer and
// frees the pointed buffers it owns first, so memory that never held one (or
// that the allocator hands out again) must be made a buffer with init_new,
// which ignores the old contents. 0 or -1 with Berror set.
int init_new(UBFH *p_ub, BFLDLEN len);

// After the memory of a buffer was reallocated to `size` bytes (tprealloc):
// record the new allocated size. Refuses a size below Bused (BNOSPACE).
int set_alloc_size(UBFH *p_ub, long size);

// Before the memory of a buffer is freed (tpfree): free the pointed buffers
// it owns, each once, and wipe its header so that the memory no longer
// looks like a buffer. A damaged buffer frees nothing (-1, Berror set).
int release_owned(UBFH *p_ub);

// Field table lookups for callers to whom an unnamed field is no error (an
// export writes its number instead): the name of an id, null when the tables
// name none, and the id of a name, BBADFLDID when unknown. They set no error
// and log nothing; a table that failed to load names nothing.
const char *field_name(BFLDID id);
BFLDID field_id(std::string_view name);

// Text form of pointed buffers in Bfprint/Bextread, registered by the
// typed-buffer layer: to_text gives a malloc'ed text of one line (null on
// failure); from_text builds a new typed buffer from such a text, which the
// caller then owns (null on failure). Until registered, pointer fields print
// as a placeholder that Bextread refuses.
using PtrToText = char *(*)(char *ptr);
using PtrFromText = char *(*)(const char *text, size_t len);
void set_ptr_text_ops(PtrToText to_text, PtrFromText from_text);

}  // namespace orv::ubf
