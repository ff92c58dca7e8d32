// print_ptr.cpp - the text form of pointed buffers in Bfprint/Bextread. The
// buffer library does not know typed buffers; the layer that does registers
// how to turn one into a line of text and back.
#include "text_form.hpp"
#include "ubf_int.hpp"

#include <atomic>

namespace orv::ubf {

namespace {
std::atomic<PtrToText> M_to_text{nullptr};
std::atomic<PtrFromText> M_from_text{nullptr};
}  // namespace

void set_ptr_text_ops(PtrToText to_text, PtrFromText from_text)
{
    M_to_text.store(to_text);
    M_from_text.store(from_text);
}

namespace text {

char *ptr_to_text(char *ptr)
{
    PtrToText f = M_to_text.load();
    return f && ptr ? f(ptr) : nullptr;
}

char *ptr_from_text(const char *text, size_t len, bool *registered)
{
    PtrFromText f = M_from_text.load();
    *registered = f != nullptr;
    return f ? f(text, len) : nullptr;
}

}  // namespace text
}  // namespace orv::ubf
