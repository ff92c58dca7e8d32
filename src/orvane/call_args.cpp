// call_args.cpp - parameters of the direct entry points by position or
// keyword, and their conversion to C values.
#include "call_args.h"

#include <climits>

// Sorts the arguments of a direct call into one slot per parameter and converts slots to C values.
// orvpy_parse_args fills the slots with borrowed references, then the orvpy_arg_ functions each
// convert one, the int version by way of the long one. They do not test for nullptr, so the caller
// must skip an optional slot that was left empty. A false return comes with a Python error set,
// which the caller passes on.
bool orvpy_parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      const char *const *names, int n, int required, PyObject **out)
{
    if (nargs > n)
    {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", fname, n, nargs);
        return false;
    }
    // Empty slots must be null before the keywords are read, as both the duplicate and the missing
    // argument tests rely on it.
    for (int i = 0; i < n; i++)
        out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++)
    {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int j = 0;
        while (j < n && PyUnicode_CompareWithASCIIString(key, names[j]) != 0)
            j++;
        if (j == n)
        {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return false;
        }
        // A filled slot means the name was already given, by position or by an earlier keyword.
        if (out[j] != nullptr)
        {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[j]);
            return false;
        }
        // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
        // value is args[2].
        out[j] = args[nargs + k];
    }
    for (int j = 0; j < required; j++)
        if (out[j] == nullptr)
        {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", fname, names[j], j + 1);
            return false;
        }
    return true;
}

bool orvpy_arg_name(PyObject *o, const char *param, const char *&out)
{
    if (PyUnicode_Check(o))
        out = PyUnicode_AsUTF8(o);  // kept with the object, which the caller holds
    else if (PyBytes_Check(o))
        out = PyBytes_AS_STRING(o);
    else if (o == Py_None)
    {
        out = nullptr;
        return true;
    }
    else
    {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %s", param, Py_TYPE(o)->tp_name);
        return false;
    }
    // Null here means that the str could not be encoded as UTF-8, for example because of a lone
    // surrogate, and that error is already set.
    return out != nullptr;
}

bool orvpy_arg_long(PyObject *o, const char *param, long &out)
{
    PyObject *v = o;  // a plain int, the common argument, is read as it is
    py::object num;
    if (!PyLong_CheckExact(o))
    {
        // Floats are refused first because they would pass PyNumber_Check, and PyNumber_Long would
        // cut 3.7 to 3.
        if (PyFloat_Check(o) || !(PyLong_Check(o) || PyIndex_Check(o) || PyNumber_Check(o)))
        {
            PyErr_Format(PyExc_TypeError, "%s must be int, not %s", param, Py_TYPE(o)->tp_name);
            return false;
        }
        if (!PyLong_Check(o))
        {
            // num owns the converted integer, so v stays valid until the function returns.
            num = py::reinterpret_steal<py::object>(PyIndex_Check(o) ? PyNumber_Index(o) : PyNumber_Long(o));
            if (!num)
                return false;
            v = num.ptr();
        }
    }
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(v, &overflow);
    // -1 is also a valid value, so only a pending error marks a failure. Overflow returns -1
    // without an error and is caught by the next test.
    if (out == -1 && PyErr_Occurred())
        return false;
    if (overflow != 0)
    {
        PyErr_Format(PyExc_TypeError, "%s is out of range: %R", param, o);
        return false;
    }
    return true;
}

bool orvpy_arg_int(PyObject *o, const char *param, int &out)
{
    long v = 0;
    if (!orvpy_arg_long(o, param, v))
        return false;
    // Where long has 64 bits, 2147483648 passes orvpy_arg_long and is refused here instead of
    // being cut by the cast.
    if (v < INT_MIN || v > INT_MAX)
    {
        PyErr_Format(PyExc_TypeError, "%s is out of range: %R", param, o);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

void orvpy_add_entry(py::module_ &m, PyMethodDef &def)
{
    PyObject *f = PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr());
    if (f == nullptr)
        throw py::error_already_set();
    m.add_object(def.ml_name, f);  // the module keeps the reference
}
