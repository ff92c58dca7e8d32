// bufconv_view.cpp - VIEW records to and from Python dictionaries: every
// field a list of its occurrences, trailing NULL occurrences left out.
#include "orv_pymod.h"
#include "bufconv_field.h"
#include "bufconv_values.h"

#include <Python.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Converts VIEW structures to Python dictionaries and back. Reading steps through the fields with
// Bvnext, gets each field's occurrence count from Bvoccur and copies the occurrences one by one
// with CBvget into a shared scratch buffer, from which view_value builds the Python object.
// Writing goes through the dictionary, looks up a key's field type once and stores the single
// value, or the elements of a list, with CBvchg. Middleware failures are thrown as ubf_exception,
// their number saved before anything is logged.
py::object view_value(int fldtype, const char *data, BFLDLEN len)
{
    if (fldtype == BFLD_STRING)
    {
        ORVPY_LOG(log_dump, "Processing FLD_STRING...");
        // The length comes from the terminating zero byte, so len plays no part for strings.
        return orvpy_field_text(data, static_cast<Py_ssize_t>(strlen(data)));
    }
    // The range also spans BFLD_STRING, which has already returned above. Other types stop here as
    // invalid_argument and never reach the logic_error of orvpy_scalar_to_py.
    if (fldtype < BFLD_SHORT || fldtype > BFLD_CARRAY)
        throw std::invalid_argument("Unsupported field type: " + std::to_string(fldtype));
    return orvpy_scalar_to_py(fldtype, data, len);
}

}  // namespace

py::object orvpy_to_py_view(char *cstruct, char *view, long size)
{
    py::dict result;
    // One scratch block serves all occurrences of all fields; a size of 0 or less is raised to 1.
    tempbuf tmp(size > 0 ? size : 1);
    char cname[257];
    int fldtype;
    BFLDOCC maxocc;
    long dim_size;
    Bvnext_state_t state;
    // Bvnext keeps its place in the view here between calls, so the state must start zeroed and
    // live outside the loop.
    memset(&state, 0, sizeof state);

    ORVPY_LOG(log_debug, "To python view = [%s] size = [%ld]", view, size);
    char *iter_view = view;
    for (;;)
    {
        int rc = Bvnext(&state, iter_view, cname, &fldtype, &maxocc, &dim_size);
        // Only the first call names the view; a null name makes the next calls go on from the
        // saved state.
        iter_view = nullptr;
        if (rc == -1)
        {
            int err = Berror;
            ORVPY_LOG(log_error, "Failed to iterate VIEW [%s]: %s", view, Bstrerror(err));
            throw ubf_exception(err);
        }
        // cname is logged only when rc is 1, because at the end of the view no field name has been
        // delivered.
        ORVPY_LOGU(log_debug, "Converting view=[%s] cname=[%s]", view, rc == 1 ? cname : "");
        if (rc == 0)
            return result;

        BFLDOCC realoccs = 0;
        if (Bvoccur(cstruct, view, cname, nullptr, &realoccs, nullptr, nullptr) == -1)
        {
            int err = Berror;
            ORVPY_LOG(log_error, "Failed to get view field %s.%s infos: %s", view, cname, Bstrerror(err));
            throw ubf_exception(err);
        }
        py::object cur;
        // With realoccs 0 the body never runs, so the field gets no key at all, not an empty list.
        // With 3, the list is made at occ 0 and then receives three values.
        for (BFLDOCC occ = 0; occ < realoccs; occ++)
        {
            if (occ == 0)
            {
                cur = orvpy_made(PyList_New(0), "Could not allocate list object!");
                py::object key = orvpy_made(PyUnicode_DecodeUTF8(cname, strlen(cname), "strict"),
                                            "Could not allocate string object!");
                // The list is stored while still empty. The dictionary and cur share the same
                // object, so the later appends show up in the result.
                if (PyDict_SetItem(result.ptr(), key.ptr(), cur.ptr()) != 0)
                    throw py::error_already_set();
            }
            // CBvget takes the buffer's capacity in len and returns the data length in it, so it
            // must be reset for each occurrence; otherwise a short value would shrink the room for
            // the next one.
            BFLDLEN len = (BFLDLEN)tmp.size;
            if (CBvget(cstruct, view, cname, occ, tmp.buf, &len, fldtype, 0) == -1)
            {
                int err = Berror;
                ORVPY_LOG(log_error, "Failed to get view field %s.%s occ %d infos: %s", view, cname, occ,
                          Bstrerror(err));
                throw ubf_exception(err);
            }
            py::object val = view_value(fldtype, tmp.buf, len);
            if (PyList_Append(cur.ptr(), val.ptr()) != 0)
                throw py::error_already_set();
        }
    }
}

namespace {

// Stores one occurrence, with CBvchg converting from usrtype to the field's own type. A failure
// throws whatever log says; the flag only drops the log line.
void view_chg(atmibuf &b, const char *view, const char *cname, BFLDOCC oc, char *data, BFLDLEN len, int usrtype,
              bool log)
{
    if (CBvchg(*b.pp, const_cast<char *>(view), const_cast<char *>(cname), oc, data, len, usrtype) == 0)
        return;
    int err = Berror;
    if (log)
        ORVPY_LOG(log_error, "Failed to set view=[%s] cname=[%s] occ=%d: %s", view, cname, oc, Bstrerror(err));
    throw ubf_exception(err);
}

// The view field's own type, -1 for a name that the view does not have (the
// change then reports it).
int field_type(char *cstruct, const char *view, const char *cname)
{
    int fldtype = -1;
    if (Bvoccur(cstruct, const_cast<char *>(view), const_cast<char *>(cname), nullptr, nullptr, nullptr, &fldtype) ==
        -1)
        return -1;
    return fldtype;
}

void from_py1_view(atmibuf &buf, const orvpy_field &fld, BFLDOCC oc, py::handle obj)
{
    ORVPY_LOG(log_dump, "Processing %s.%s[%d]", fld.view, fld.cname, oc);
    PyObject *o = obj.ptr();
    // None writes nothing but still uses up its index: [1, None, 3] sets occurrences 0 and 2 and
    // leaves occurrence 1 as the buffer had it.
    if (o == Py_None)
        return;
    orvpy_field_data val;
    if (orvpy_field_scalar(o, fld, val))
    {
        // a refused change of bytes is reported by the caller alone
        view_chg(buf, fld.view, fld.cname, oc, val.data, val.len, val.usrtype, !PyBytes_Check(o));
        return;
    }
    ORVPY_LOG(log_error, "Unsuported field type for view");
    throw std::invalid_argument("Unsupported type");
}

}  // namespace

void orvpy_from_py_view(py::dict obj, atmibuf &b, const char *view)
{
    ORVPY_LOG(log_debug, "into orvpy_from_py_view() %p", (void *)b.pp);
    for (auto item : obj)
    {
        // Keys that are not str go through str(), so the key 5 is looked up as field "5".
        std::string cname = py::str(item.first);
        py::handle value = item.second;
        // fld points into cname's characters, so cname must stay alive and unchanged while fld is
        // in use.
        orvpy_field fld{field_type(*b.pp, view, cname.c_str()), 0, view, cname.c_str()};
        if (PyList_Check(value.ptr()))
        {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); i++)
            {
                // el owns a reference and the loop reads the size anew each round, so both hold
                // even if converting an element runs Python code that changes the list.
                py::object el = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
                from_py1_view(b, fld, (BFLDOCC)i, el);
            }
        }
        else
            from_py1_view(b, fld, 0, value);
    }
    ORVPY_LOG(log_debug, "into orvpy_from_py_view() %p -> done", (void *)b.pp);
}
