// orvane_srv.cpp - the server side of the module: tprun and the hooks the
// middleware calls, the service entry, advertising and service return.
#include "orv_pymod.h"

void orvpy_register_srv(py::module_ &m)
{
}
