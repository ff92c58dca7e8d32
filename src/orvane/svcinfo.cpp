// svcinfo.cpp - TPSVCINFO, the request record a service receives: a plain
// Python type made once per request, cheap to make and to drop. Its fields
// are copies of the request's, so a record kept after the dispatch stays
// safe to read; the names become str and the caller's CLIENTID is made
// only when the service reads them.
#include "orv_pymod.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>

namespace {

struct svcinfo_object
{
    PyObject_HEAD PyObject *data;  // the request as a buffer dictionary
    PyObject *cltid;               // CLIENTID, null until first read
    PyObject *weakrefs;
    long flags;
    long appkey;
    int cd;
    char name[XATMI_SERVICE_NAME_LENGTH + 1];
    char fname[XATMI_SERVICE_NAME_LENGTH + 1];
    char clientdata[sizeof(CLIENTID::clientdata)];
};

int svcinfo_traverse(PyObject *self, visitproc visit, void *arg)
{
    auto *s = reinterpret_cast<svcinfo_object *>(self);
    Py_VISIT(s->data);
    Py_VISIT(s->cltid);
    return 0;
}

int svcinfo_clear(PyObject *self)
{
    auto *s = reinterpret_cast<svcinfo_object *>(self);
    Py_CLEAR(s->data);
    Py_CLEAR(s->cltid);
    return 0;
}

void svcinfo_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<svcinfo_object *>(self)->weakrefs != nullptr)
        PyObject_ClearWeakRefs(self);
    svcinfo_clear(self);
    PyObject_GC_Del(self);
}

PyObject *name_text(const char *name, size_t size)
{
    return PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strnlen(name, size)), "strict");
}

PyObject *get_name(PyObject *self, void *)
{
    auto *s = reinterpret_cast<svcinfo_object *>(self);
    return name_text(s->name, sizeof s->name);
}

PyObject *get_fname(PyObject *self, void *)
{
    auto *s = reinterpret_cast<svcinfo_object *>(self);
    return name_text(s->fname, sizeof s->fname);
}

// Made on first read and kept: every read gives the same CLIENTID.
PyObject *get_cltid(PyObject *self, void *)
{
    auto *s = reinterpret_cast<svcinfo_object *>(self);
    if (s->cltid == nullptr)
    {
        try
        {
            py::object id = py::cast(pyclientid{py::bytes(s->clientdata, sizeof s->clientdata)});
            s->cltid = id.release().ptr();
        }
        catch (py::error_already_set &e)
        {
            e.restore();
            return nullptr;
        }
        catch (py::builtin_exception &e)
        {
            e.set_error();
            return nullptr;
        }
    }
    Py_INCREF(s->cltid);
    return s->cltid;
}

PyGetSetDef svcinfo_getset[] = {
    {"name", get_name, nullptr, "Name of the service invoked.", nullptr},
    {"fname", get_fname, nullptr, "Name of the function invoked.", nullptr},
    {"cltid", get_cltid, nullptr, "The caller's CLIENTID.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef svcinfo_members[] = {
    {"flags", T_LONG, offsetof(svcinfo_object, flags), READONLY, "Flags given by the caller."},
    {"appkey", T_LONG, offsetof(svcinfo_object, appkey), READONLY, "Application key (reserved)."},
    {"cd", T_INT, offsetof(svcinfo_object, cd), READONLY, "Call descriptor as the caller sees it."},
    {"data", T_OBJECT_EX, offsetof(svcinfo_object, data), READONLY, "The request as a buffer dictionary."},
    {nullptr, 0, 0, 0, nullptr},
};

// No constructor: records come only from the service entry.
PyTypeObject svcinfo_type = [] {
    PyTypeObject t{};
    reinterpret_cast<PyObject *>(&t)->ob_refcnt = 1;  // static: never freed
    t.tp_name = "orvane.TPSVCINFO";
    t.tp_basicsize = sizeof(svcinfo_object);
    t.tp_dealloc = svcinfo_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;  // as every class of the module
    t.tp_doc = "The request handed to a service.";
    t.tp_traverse = svcinfo_traverse;
    t.tp_clear = svcinfo_clear;
    t.tp_weaklistoffset = offsetof(svcinfo_object, weakrefs);
    t.tp_members = svcinfo_members;
    t.tp_getset = svcinfo_getset;
    return t;
}();

}  // namespace

PyObject *orvpy_svcinfo_new(const TPSVCINFO *svcinfo, PyObject *data)
{
    svcinfo_object *s = PyObject_GC_New(svcinfo_object, &svcinfo_type);
    if (s == nullptr)
    {
        Py_DECREF(data);
        return nullptr;
    }
    s->data = data;
    s->cltid = nullptr;
    s->weakrefs = nullptr;
    s->flags = svcinfo->flags;
    s->appkey = svcinfo->appkey;
    s->cd = svcinfo->cd;
    // the whole fields, whose names need not end in a zero: read up to one
    static_assert(sizeof s->name == sizeof svcinfo->name && sizeof s->fname == sizeof svcinfo->fname);
    memcpy(s->name, svcinfo->name, sizeof s->name);
    s->name[XATMI_SERVICE_NAME_LENGTH] = '\0';
    memcpy(s->fname, svcinfo->fname, sizeof s->fname);
    s->fname[XATMI_SERVICE_NAME_LENGTH] = '\0';
    memcpy(s->clientdata, svcinfo->cltid.clientdata, sizeof s->clientdata);
    PyObject_GC_Track(reinterpret_cast<PyObject *>(s));
    return reinterpret_cast<PyObject *>(s);
}

void orvpy_register_svcinfo(py::module_ &m)
{
    if (PyType_Ready(&svcinfo_type) != 0)
        throw py::error_already_set();
    Py_INCREF(&svcinfo_type);  // the type lives as long as the process
    m.add_object("TPSVCINFO", reinterpret_cast<PyObject *>(&svcinfo_type));
}
