// bufconv_field.h - one Python value as the data that a UBF or VIEW field
// stores: the user type and bytes handed to the middleware. A value that the
// field could not give back unchanged is refused with the field's name,
// rather than cut, wrapped or narrowed on the way in.
#pragma once

#include "orv_pymod.h"

#include <Python.h>

#include <string>

// The field that a value goes to: a UBF field (id) or a view field (view and
// cname, id 0). `type` is the field's own type, -1 when it is not known (the
// change itself then reports the unknown field).
struct orvpy_field
{
    int type;
    BFLDID id;
    const char *view;
    const char *cname;

    std::string name() const;
};

// What the middleware is given for one value.
struct orvpy_field_data
{
    orvpy_field_data() = default;
    // `data` may point into this record
    orvpy_field_data(const orvpy_field_data &) = delete;
    orvpy_field_data &operator=(const orvpy_field_data &) = delete;

    int usrtype = BFLD_CARRAY;
    char *data = nullptr;
    BFLDLEN len = 0;  // 0 for the fixed-size user types
    union
    {
        char c;
        long l;
        double d;
    } num{};
    py::object hold;  // the bytes that `data` points into, when made here
};

// Fills `out` for a bytes, str, int or float value (bool counts as int);
// false for a value of any other kind, which the caller handles. Refusals are
// ValueError (OverflowError for an integer beyond 64 bits in an integer field).
bool orvpy_field_scalar(PyObject *o, const orvpy_field &fld, orvpy_field_data &out);

// The text of a string field as a str: UTF-8, with bytes that are not UTF-8
// kept as lone surrogates, so that the str stores back as the same bytes.
py::object orvpy_field_text(const char *data, Py_ssize_t len);

// Refuses a value that the field cannot hold: a log line below error level
// (the caller is told; nothing went wrong here), then ValueError with the
// same text.
[[noreturn]] void orvpy_field_refuse(const std::string &msg);
