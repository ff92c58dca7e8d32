// typed_buffer.hpp - the typed-buffer interface that the transport uses to
// carry buffers between processes (payload, pointed buffers and call info).
#pragma once

#include <atmi.h>
#include <string>
#include <string_view>

namespace orv::atmi {

class FrameBody;

// Append the wire form of a typed buffer (type, subtype, payload of `len`
// bytes where the type needs the caller's length, pointed buffers, call info)
// to `out`. A null buf is the NULL buffer. false with tperrno set on failure.
bool buffer_to_wire(char *buf, long len, std::string &out);
// The same, except that a large text or byte array without call info is not
// copied: `tail` is set to its payload, which is to be sent after `out` as it
// is (empty when all of the form is in `out`). The buffer must stay as it
// is until that send is done.
bool buffer_to_wire(char *buf, long len, std::string &out, std::string_view &tail);

// Build a new typed buffer from a wire form. Every size and name in it is
// checked before anything is allocated. On success *obuf owns the new buffer
// (null for a NULL buffer) and *olen is its data length.
// false with tperrno set (TPEINVAL for a malformed form).
bool buffer_from_wire(const char *data, size_t n, char **obuf, long *olen);
// The same for a received frame body: where the body was received into a
// block of its own and its type allows, that block becomes the new buffer
// (no copy) and the body is left empty.
bool buffer_from_wire(FrameBody &body, char **obuf, long *olen);
// The same for the reply of a call whose caller gave *obuf for it: a UBF
// reply of that buffer's very size, without pointer fields or call info
// (the common reply to a reused buffer), is written into that buffer, which
// is then what *obuf names; else *obuf is set to a new buffer as above,
// which the caller swaps for the old one. On failure *obuf is unchanged.
bool buffer_from_wire_into(FrameBody &body, char **obuf, long *olen);

// A dispatcher watches the request buffer it hands a service, to learn
// whether the service (on this thread) freed or moved it: a buffer made later
// at the same address is then not freed in the request's place. The mark
// (-1 when nothing is watched) goes to unwatch_buffer, which says whether the
// buffer went and also drops any deeper watch a jump left behind.
int watch_buffer(const char *p);
bool unwatch_buffer(int mark);

// The type name of a buffer ("NULL" for null), or null when not a typed buffer.
const char *buffer_type_name(char *buf);

}  // namespace orv::atmi
