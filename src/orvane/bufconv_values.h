// bufconv_values.h - the Python values of field data, shared by the UBF and
// VIEW converters: objects made by the interpreter with the module's error
// texts, and the values of the scalar and byte types.
#pragma once

#include "orv_pymod.h"

#include <Python.h>

#include <cstring>
#include <stdexcept>
#include <string>

// Whether p[0..n) is ASCII without a zero byte: text that is its own code
// points, so a str of it is a copy rather than a decoding.
bool orvpy_plain_ascii(const char *p, size_t n);

// A new reference from the interpreter, or the runtime error `what` when it
// could not make one (its own pending error is dropped for that message).
inline py::object orvpy_made(PyObject *o, const char *what)
{
    if (o == nullptr)
    {
        PyErr_Clear();
        throw std::runtime_error(what);
    }
    return py::reinterpret_steal<py::object>(o);
}

// A new reference, or the interpreter's pending error raised as it is.
inline py::object orvpy_made_or_raise(PyObject *o)
{
    if (o == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The value of a short, long, char, float, double or carray datum of `len`
// bytes: a char is the character of that code point, the 0 byte bytes.
inline py::object orvpy_scalar_to_py(int type, const char *data, BFLDLEN len)
{
    switch (type)
    {
    case BFLD_SHORT: {
        short v;
        memcpy(&v, data, sizeof v);
        return orvpy_made(PyLong_FromLong(v), "Could not allocate int object!");
    }
    case BFLD_LONG: {
        long v;
        memcpy(&v, data, sizeof v);
        return orvpy_made(PyLong_FromLong(v), "Could not allocate int object!");
    }
    case BFLD_CHAR:
        if (*data == '\0')
            return orvpy_made(PyBytes_FromStringAndSize(data, len), "Could not allocate bytes object!");
        return orvpy_made_or_raise(PyUnicode_FromOrdinal((unsigned char)*data));
    case BFLD_FLOAT: {
        float v;
        memcpy(&v, data, sizeof v);
        return orvpy_made_or_raise(PyFloat_FromDouble(v));
    }
    case BFLD_DOUBLE: {
        double v;
        memcpy(&v, data, sizeof v);
        return orvpy_made_or_raise(PyFloat_FromDouble(v));
    }
    case BFLD_CARRAY: return orvpy_made(PyBytes_FromStringAndSize(data, len), "Could not allocate bytes object!");
    default: throw std::logic_error("not a scalar field type: " + std::to_string(type));
    }
}
