// base64.hpp - Base64 (standard alphabet, padded) for the other libraries:
// exported buffers and encrypted text travel in this form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

std::string base64_encode(const void *data, size_t n);
// strict: refuses characters outside the alphabet, wrong padding, a length
// that is not a multiple of 4 and non-zero bits after the last byte
bool base64_decode(std::string_view text, std::string &out);

}  // namespace orv
