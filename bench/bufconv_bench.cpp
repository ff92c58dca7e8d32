// bufconv_bench.cpp - benchmark-only extension for bench/bufconv.py: one
// round trip of a buffer dictionary through the module's conversion
// dispatch (orv_from_py, then orv_to_py), nothing else. Errors raise
// RuntimeError with the message (the module's own translator is not here).
#include "orv_pymod.h"

namespace {

py::object roundtrip(py::object buf)
{
    try
    {
        atmibuf b = orv_from_py(buf);
        return orv_to_py(b);
    }
    catch (const ubf_exception &e)
    {
        throw std::runtime_error(e.what());
    }
    catch (const atmi_exception &e)
    {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_bufconv_bench, m)
{
    m.def("roundtrip", &roundtrip, py::arg("buf"),
          "Buffer dictionary -> typed buffer -> buffer dictionary (benchmark only).");
}
