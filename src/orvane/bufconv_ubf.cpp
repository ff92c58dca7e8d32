// bufconv_ubf.cpp - UBF buffers to and from Python dictionaries, and the UBF
// field-table and expression functions of the module.
#include "orv_pymod.h"

#include <stdexcept>

// ---- UBF buffer to Python / Python to UBF buffer -------------------------------
// (development scaffold: replaced by the real converters)
py::object orvpy_to_py_ubf(UBFH *fbfr, BFLDLEN buflen)
{
    throw std::invalid_argument("UBF conversion not available yet");
}

void orvpy_from_py_ubf(py::dict obj, atmibuf &b)
{
    throw std::invalid_argument("UBF conversion not available yet");
}

// ---- field and expression functions ------------------------------------------------
void orvpy_register_ubf(py::module_ &m)
{
}
