// ubf_int.hpp - what the buffer library offers to the layers above it beyond
// the C API: checking a buffer that arrived from elsewhere and finding the
// pointer fields in it, so that typed buffers can be carried between processes.
#pragma once

#include <ubf.h>
#include <vector>

namespace orv::ubf {

// Full check of a buffer's header and every field record (also inside
// embedded UBF fields). 0 when sound, -1 with Berror set (BALIGNERR/BNOTFLD).
int validate(UBFH *p_ub);

// Offsets, from the start of p_ub, of every stored pointer value of a
// BFLD_PTR field, embedded UBF fields included, in buffer order.
// -1 with Berror set when the buffer is damaged.
int ptr_slot_offsets(UBFH *p_ub, std::vector<long> &offsets);

}  // namespace orv::ubf
