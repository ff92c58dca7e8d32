// fastcall.cpp - argument handling and error raising of the module functions
// called without the binding's dispatch (see fastcall.h).
#include "fastcall.h"

#include <exception>
#include <string>

namespace {

// The exception that the rethrowing function below raises again.
thread_local std::exception_ptr t_in_flight;

}  // namespace

bool orvpy_fast_parse(const orvpy_fast_sig &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **v)
{
    auto refuse = [&] {
        orvpy_fast_refuse(sig, args, nargs, kwnames);
        return false;
    };
    if (nargs > sig.count)
        return refuse();
    for (int i = 0; i < sig.count; i++)
        v[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++)
    {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int at = -1;
        for (int i = 0; i < sig.count && at < 0; i++)
            if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0)
                at = i;
        // an unknown name, or one already given by position
        if (at < 0 || v[at] != nullptr)
            return refuse();
        v[at] = args[nargs + k];
    }
    for (int i = 0; i < sig.required; i++)
        if (v[i] == nullptr)
            return refuse();
    return true;
}

PyObject *orvpy_fast_refuse(const orvpy_fast_sig &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    std::string given;
    auto add = [&](PyObject *o) {
        PyObject *r = PyObject_Repr(o);
        const char *u = r ? PyUnicode_AsUTF8(r) : nullptr;
        given += u ? u : "?";
        Py_XDECREF(r);
        PyErr_Clear();  // a failing repr does not hide the refusal
    };
    for (Py_ssize_t i = 0; i < nargs; i++)
    {
        given += i ? ", " : "";
        add(args[i]);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++)
    {
        given += (nargs + k) ? ", " : "";
        const char *name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
        given += std::string(name ? name : "?") + "=";
        add(args[nargs + k]);
    }
    PyErr_Format(PyExc_TypeError,
                 "%s(): incompatible function arguments. The following argument types are supported:\n"
                 "    1. %s\n\nInvoked with: %s",
                 sig.func, sig.shown, given.c_str());
    return nullptr;
}

bool orvpy_fast_long(PyObject *o, long &out)
{
    if (PyFloat_Check(o))
        return false;
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred())
    {
        // not an index: a number may still convert (overflow does not)
        bool convert = PyErr_ExceptionMatches(PyExc_TypeError) && PyNumber_Check(o);
        PyErr_Clear();
        if (!convert)
            return false;
        PyObject *n = PyNumber_Long(o);
        if (n == nullptr)
        {
            PyErr_Clear();
            return false;
        }
        v = PyLong_AsLong(n);
        Py_DECREF(n);
        if (v == -1 && PyErr_Occurred())
        {
            PyErr_Clear();
            return false;
        }
    }
    out = v;
    return true;
}

PyObject *orvpy_raise_current()
{
    // A function of the binding that throws the exception again: its
    // dispatch translates it with every translator the module registered.
    static PyObject *rethrow = py::cpp_function([] {
                                   std::exception_ptr p = t_in_flight;
                                   t_in_flight = nullptr;
                                   std::rethrow_exception(p);
                               })
                                   .release()
                                   .ptr();
    t_in_flight = std::current_exception();
    PyObject *res = PyObject_CallObject(rethrow, nullptr);
    t_in_flight = nullptr;
    Py_XDECREF(res);
    return nullptr;
}
