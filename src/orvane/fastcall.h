// fastcall.h - module functions called without the binding's dispatch, for
// the few calls made once per request, where the binding's generic argument
// handling would cost about as much as the call's own work. Arguments are
// taken as the binding takes them (by position or by name; integers that
// are no float) and refused with the same TypeError; C++ exceptions become
// the Python errors the binding would raise. Interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// A function's parameters: `count` names, of which the first `required`
// have no default. `shown` is the signature as the refusal prints it.
struct orvpy_fast_sig
{
    const char *func;
    const char *const *names;
    int count;
    int required;
    const char *shown;
};

// Fills v[0..count) from a vectorcall's arguments (borrowed; null for a
// defaulted one not given); false with the TypeError set.
bool orvpy_fast_parse(const orvpy_fast_sig &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **v);

// The TypeError of arguments that do not fit; returns null.
PyObject *orvpy_fast_refuse(const orvpy_fast_sig &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// An integer argument as the binding takes one: no float, an object with
// __index__ or a number that converts, within long; false (no error set)
// when it is none.
bool orvpy_fast_long(PyObject *o, long &out);

// The Python error for the C++ exception being handled, as the binding's
// dispatch would set it; returns null. Only inside a catch block.
PyObject *orvpy_raise_current();

// Runs body (returning a new reference), turning what it throws into the
// Python error.
template <typename Fn>
PyObject *orvpy_fast_run(Fn &&body)
{
    try
    {
        return body();
    }
    catch (py::error_already_set &e)
    {
        e.restore();
        return nullptr;
    }
    catch (...)
    {
        return orvpy_raise_current();
    }
}
