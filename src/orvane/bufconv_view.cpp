// bufconv_view.cpp - VIEW records to and from Python dictionaries.
#include "orv_pymod.h"

#include <stdexcept>

// (development scaffold: replaced by the real converters)
py::object orvpy_to_py_view(char *cstruct, char *view, long size)
{
    throw std::invalid_argument("VIEW conversion not available yet");
}

void orvpy_from_py_view(py::dict obj, atmibuf &b, const char *view)
{
    throw std::invalid_argument("VIEW conversion not available yet");
}
