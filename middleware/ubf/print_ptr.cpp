// print_ptr.cpp - what Bfprint and Bextread share: the text form of pointed
// buffers (the buffer library does not know typed buffers; the layer that
// does registers how to turn one into a line of text and back), and the
// check of their arguments.
#include "text_form.hpp"
#include <orv/ubf/ubf_int.hpp>
#include "ubf_priv.hpp"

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

bool check_args(UBFH *p_ub, FILE *stream, const char *func)
{
    clear_error();
    if (!stream)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "%s: stream is null", func);
        return false;
    }
    if (!p_ub)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "%s: buffer is null", func);
        return false;
    }
    return validate(p_ub) == 0;
}

}  // namespace text
}  // namespace orv::ubf
