// pyfailure.cpp - the text and traceback of a failure in Python code called
// by the middleware (see pyfailure.h).
#include "pyfailure.h"

namespace {

// The traceback as the interpreter prints it, source lines included; "" when
// it cannot be formatted (the failure is reported without it).
std::string format_traceback(const py::object &exc, const py::object &tb)
{
    try
    {
        if (!tb || tb.is_none())
            return std::string();
        py::object lines = py::module_::import("traceback").attr("format_exception")(py::type::of(exc), exc, tb);
        std::string text = py::str("").attr("join")(lines).cast<std::string>();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    catch (py::error_already_set &)
    {
        return std::string();
    }
}

}  // namespace

orvpy_failure orvpy_failure_of(py::error_already_set &e)
{
    orvpy_failure f;
    // the binding's own one-line form comes first
    f.text = e.what();
    size_t nl = f.text.find('\n');
    if (nl != std::string::npos)
        f.text.erase(nl);
    if (f.text.empty())
        f.text = "unknown Python error";
    f.exc = e.value();
    py::object tb = e.trace();
    // kept with the exception, which may become the cause of another
    if (f.exc && tb && !tb.is_none())
        PyException_SetTraceback(f.exc.ptr(), tb.ptr());
    f.traceback = format_traceback(f.exc, tb);
    return f;
}

std::string orvpy_failure::report(const std::string &context) const
{
    std::string out = text;
    if (!context.empty())
        out += " (" + context + ")";
    if (!traceback.empty())
        out += "\n" + traceback;
    return out;
}
