// call_args.h - the arguments of the module's fastest entry points (the
// service calls), which Python calls directly rather than through the
// binding library: parameters by position or keyword, their conversion with
// the binding's rules, and C++ exceptions turned into Python errors.
#pragma once

#include "orv_pymod.h"

// Fills out[0..n) from the positional arguments and the keywords named in
// kwnames, after `names`; the first `required` must be given, the others
// stay nullptr when absent. False with TypeError set otherwise.
bool orvpy_parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      const char *const *names, int n, int required, PyObject **out);

// A service name: str or bytes, None for no name (the middleware refuses it).
bool orvpy_arg_name(PyObject *o, const char *param, const char *&out);
// An integer: int, or an object that gives one (not a float); TypeError for
// anything else or a value beyond the C type.
bool orvpy_arg_long(PyObject *o, const char *param, long &out);
bool orvpy_arg_int(PyObject *o, const char *param, int &out);

// Adds the entry point that `def` describes (it must outlive the module) to m.
void orvpy_add_entry(py::module_ &m, PyMethodDef &def);

// Runs fn (which returns a new reference, or nullptr with an error set) and
// turns what it throws into the Python error that the binding would raise.
template <typename Fn>
PyObject *orvpy_entry(Fn &&fn)
{
    try
    {
        return fn();
    }
    catch (py::error_already_set &e)
    {
        e.restore();
        return nullptr;
    }
    catch (...)
    {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}
