// text_form.hpp - what the printing and the reading of the text form of
// buffers share: the text form of pointed buffers.
#pragma once

#include <ubf.h>

#include <cstddef>
#include <cstdio>

namespace orv::ubf::text {

// Value printed for a pointer field when no text form of pointed buffers is
// registered; the reader refuses it.
constexpr const char PTR_UNPRINTABLE[] = "<pointer without text form>";

// Through the functions the typed-buffer layer registered: a malloc'ed text
// of the pointed buffer, or null (also when nothing is registered).
char *ptr_to_text(char *ptr);
// A new typed buffer from such a text; null when that fails or nothing is
// registered (*registered tells which).
char *ptr_from_text(const char *text, size_t len, bool *registered);

// The arguments of Bfprint/Bextread: a stream and a sound buffer. Clears
// the error number first; false with it set.
bool check_args(UBFH *p_ub, FILE *stream, const char *func);

}  // namespace orv::ubf::text
