// tplog.cpp - the middleware logger for Python code: messages, dumps,
// configuration, request log files and debug handles.
#include "orv_pymod.h"

void orvpy_register_tplog(py::module_ &m)
{
}
