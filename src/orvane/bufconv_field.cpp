// bufconv_field.cpp - one Python value as the data of a UBF or VIEW field,
// refused when the field would not give it back unchanged, and the text of
// string fields in both directions.
#include "bufconv_field.h"
#include "bufconv_values.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Text is UTF-8 in every locale; surrogateescape carries the bytes that are
// not UTF-8 as lone surrogates, the form that decoding gives them.
constexpr const char *k_text_errors = "surrogateescape";

// The stored bytes of a str, in `out`; false when it holds a zero character
// or one that UTF-8 cannot carry (a lone surrogate that escapes no byte).
bool text_bytes(PyObject *o, const orvpy_field &fld, orvpy_field_data &out)
{
    const char *data;
    Py_ssize_t len;
    if (PyUnicode_IS_ASCII(o))
    {
        // the object's own bytes: ASCII is its UTF-8 form
        data = static_cast<const char *>(PyUnicode_DATA(o));
        len = PyUnicode_GET_LENGTH(o);
    }
    else
    {
        PyObject *enc = PyUnicode_AsEncodedString(o, "utf-8", k_text_errors);
        if (enc == nullptr)
        {
            std::string why = "not UTF-8";
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (value != nullptr)
            {
                if (PyObject *s = PyObject_Str(value))
                {
                    if (const char *u = PyUnicode_AsUTF8(s))
                        why = u;
                    Py_DECREF(s);
                }
            }
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            PyErr_Clear();
            ORVPY_LOG(log_warn, "Text for field %s cannot be stored: %s", fld.name().c_str(), why.c_str());
            return false;
        }
        out.hold = py::reinterpret_steal<py::object>(enc);
        data = PyBytes_AS_STRING(enc);
        len = PyBytes_GET_SIZE(enc);
    }
    if (const void *z = memchr(data, 0, static_cast<size_t>(len)))
    {
        ORVPY_LOG(log_warn, "Text for field %s holds a zero character at byte %ld", fld.name().c_str(),
                  static_cast<long>(static_cast<const char *>(z) - data));
        return false;
    }
    out.usrtype = BFLD_CARRAY;
    out.data = const_cast<char *>(data);
    out.len = static_cast<BFLDLEN>(len);
    return true;
}

void set_text(PyObject *o, const orvpy_field &fld, orvpy_field_data &out)
{
    if (fld.type == BFLD_CHAR)
    {
        // a char is one byte, decoded as the character of that code point;
        // the empty text is the zero byte, as the empty bytes are
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        if (n > 1)
            orvpy_field_refuse("Field " + fld.name() + " holds one character (code 0-255), got a text of " +
                               std::to_string(n) + " characters");
        Py_UCS4 cp = n == 0 ? 0 : PyUnicode_READ_CHAR(o, 0);
        if (cp > 0xff)
        {
            char hex[16];
            snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
            orvpy_field_refuse("Field " + fld.name() + " holds one character (code 0-255), got " + hex);
        }
        out.usrtype = BFLD_CHAR;
        out.num.c = static_cast<char>(cp);
        out.data = &out.num.c;
        return;
    }
    if (!text_bytes(o, fld, out))
    {
        char msg[128];
        if (fld.id != 0)
            snprintf(msg, sizeof msg, "Invalid string value probably contains 0x00 (len=%ld), field=%d",
                     static_cast<long>(PyUnicode_GET_LENGTH(o)), fld.id);
        else
            snprintf(msg, sizeof msg, "Invalid string value probably contains 0x00 (len=%ld)",
                     static_cast<long>(PyUnicode_GET_LENGTH(o)));
        throw std::invalid_argument(msg);
    }
}

void set_bytes(PyObject *o, const orvpy_field &fld, orvpy_field_data &out)
{
    char *data = PyBytes_AS_STRING(o);
    Py_ssize_t len = PyBytes_GET_SIZE(o);
    if (fld.type == BFLD_CHAR && len > 1)
        orvpy_field_refuse("Field " + fld.name() + " holds one byte, got " + std::to_string(len) + " bytes");
    // a string value would end at the zero byte
    if (fld.type == BFLD_STRING && memchr(data, 0, static_cast<size_t>(len)) != nullptr)
        orvpy_field_refuse("Field " + fld.name() + " is a string and cannot hold a zero byte");
    out.usrtype = BFLD_CARRAY;
    out.data = data;
    out.len = static_cast<BFLDLEN>(len);
}

// An integer beyond 64 bits: exact as decimal text, as a double where the
// field holds floating point, refused elsewhere.
void set_big_int(PyObject *o, const orvpy_field &fld, orvpy_field_data &out)
{
    switch (fld.type)
    {
    case BFLD_FLOAT:
    case BFLD_DOUBLE: {
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred())
        {
            PyErr_Clear();
            orvpy_field_refuse("Field " + fld.name() + " cannot hold an integer beyond the range of a double");
        }
        out.usrtype = BFLD_DOUBLE;
        out.num.d = d;
        out.data = reinterpret_cast<char *>(&out.num.d);
        return;
    }
    case BFLD_STRING:
    case BFLD_CARRAY: {
        py::object text = orvpy_made_or_raise(PyObject_Str(o));
        text_bytes(text.ptr(), fld, out);  // ASCII digits: always stored
        out.hold = text;
        return;
    }
    default: {
        std::string msg = "Field " + fld.name() + " cannot hold an integer beyond 64 bits";
        ORVPY_LOG(log_warn, "%s", msg.c_str());
        PyErr_SetString(PyExc_OverflowError, msg.c_str());
        throw py::error_already_set();
    }
    }
}

void set_int(PyObject *o, const orvpy_field &fld, orvpy_field_data &out)
{
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow != 0)
    {
        set_big_int(o, fld, out);
        return;
    }
    if (fld.type == BFLD_CHAR && (v < 0 || v > 0xff))
        orvpy_field_refuse("Field " + fld.name() + " holds character codes 0-255, got " + std::to_string(v));
    out.usrtype = BFLD_LONG;
    out.num.l = static_cast<long>(v);
    out.data = reinterpret_cast<char *>(&out.num.l);
}

}  // namespace

std::string orvpy_field::name() const
{
    if (id == 0)
        return std::string(view ? view : "") + "." + (cname ? cname : "");
    const char *n = Bfname(id);
    return n != nullptr ? std::string(n) : std::to_string(id);
}

void orvpy_field_refuse(const std::string &msg)
{
    ORVPY_LOG(log_warn, "%s", msg.c_str());
    throw std::invalid_argument(msg);
}

bool orvpy_field_scalar(PyObject *o, const orvpy_field &fld, orvpy_field_data &out)
{
    // the kinds exclude each other; the commonest first
    if (PyLong_Check(o))
        set_int(o, fld, out);
    else if (PyUnicode_Check(o))
        set_text(o, fld, out);
    else if (PyBytes_Check(o))
        set_bytes(o, fld, out);
    else if (PyFloat_Check(o))
    {
        out.usrtype = BFLD_DOUBLE;
        out.num.d = PyFloat_AS_DOUBLE(o);
        out.data = reinterpret_cast<char *>(&out.num.d);
    }
    else
        return false;
    return true;
}

py::object orvpy_field_text(const char *data, Py_ssize_t len)
{
    // ASCII, the common text, is its own code points: copied, not decoded
    if (!orvpy_plain_ascii(data, static_cast<size_t>(len)))
        return orvpy_made(PyUnicode_DecodeUTF8(data, len, k_text_errors), "Could not allocate string object!");
    PyObject *s = PyUnicode_New(len, 127);
    if (s == nullptr)
        return orvpy_made(s, "Could not allocate string object!");
    memcpy(PyUnicode_DATA(s), data, static_cast<size_t>(len));
    return py::reinterpret_steal<py::object>(s);
}
