// reply_record.cpp - TpReply and TpReplyCd, the results of tpcall and
// tpgetrply: types of their own rather than bound classes, because one is
// made per call and a bound instance costs several times a plain object.
// They behave like the other records: read-only attributes, indexing, len
// and iteration over the first `items` fields, equality with their class
// and with the plain tuple they unpack into, a repr of every field, and
// pickling through __getstate__/__setstate__.
#include "orv_pymod.h"

#include <structmember.h>

#include <cstring>

namespace {

// One layout serves both classes, so a TpReply carries cd too; its length, indexing and iteration
// just leave it out. data is an owned reference.
struct reply_object
{
    PyObject_HEAD int err;
    long urcode;
    PyObject *data;
    int cd;
    bool set;  // false only between __new__ and __setstate__ (unpickling)
};

constexpr int k_fields = 4;

PyTypeObject *M_reply = nullptr;
PyTypeObject *M_reply_cd = nullptr;

const char *short_name(PyObject *self)
{
    const char *full = Py_TYPE(self)->tp_name;
    const char *dot = strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// An exact type test is enough, as the types are made without Py_TPFLAGS_BASETYPE and so cannot be
// subclassed.
Py_ssize_t items_of(PyObject *self) { return Py_TYPE(self) == M_reply_cd ? 4 : 3; }

// Returns a new reference, or null with an exception set. i is not checked: whatever is not 0 to 2
// reads cd.
PyObject *field(reply_object *r, Py_ssize_t i)
{
    switch (i)
    {
    case 0: return PyLong_FromLong(r->err);
    case 1: return PyLong_FromLong(r->urcode);
    case 2: return Py_NewRef(r->data);
    default: return PyLong_FromLong(r->cd);
    }
}

// the first n fields as a tuple
PyObject *values(PyObject *self, Py_ssize_t n)
{
    PyObject *t = PyTuple_New(n);
    if (t == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
    {
        PyObject *v = field(reinterpret_cast<reply_object *>(self), i);
        if (v == nullptr)
        {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i, v);
    }
    return t;
}

// Unpickling comes here through __new__, which does not run __init__, so reply_init does not stop
// it. tp_alloc zeroes the memory, so set starts false and lets __setstate__ in. data becomes None
// because field and reply_repr need a real object.
PyObject *reply_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr)
    {
        reply_object *r = reinterpret_cast<reply_object *>(self);
        r->data = Py_NewRef(Py_None);
        r->cd = -1;
    }
    return self;
}

// the records come from the calls (or unpickling) only
int reply_init(PyObject *self, PyObject *, PyObject *)
{
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", Py_TYPE(self)->tp_name);
    return -1;
}

int reply_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(reinterpret_cast<reply_object *>(self)->data);
    return 0;
}

// Breaks cycles, such as a record stored in its own data dictionary. Py_CLEAR nulls the field
// before dropping the reference, so code run by the drop does not find a dying object there.
int reply_clear(PyObject *self)
{
    Py_CLEAR(reinterpret_cast<reply_object *>(self)->data);
    return 0;
}

void reply_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    // Untracked first, so that a collection started while data is dropped cannot visit a
    // half-dismantled record.
    PyObject_GC_UnTrack(self);
    reply_clear(self);
    type->tp_free(self);
    Py_DECREF(type);  // each instance holds its heap type
}

Py_ssize_t reply_len(PyObject *self) { return items_of(self); }

// a non-negative integer index below len; a negative one is refused as a
// wrong type, not counted from the end
PyObject *reply_item(PyObject *self, PyObject *key)
{
    if (!PyIndex_Check(key))
        return PyErr_Format(PyExc_TypeError, "%s indices must be non-negative integers", Py_TYPE(self)->tp_name);
    // With null as the exception, an integer too big for Py_ssize_t is clipped, not refused:
    // 2**100 ends as an IndexError below, -2**100 as a TypeError. A result of -1 may be a real
    // index or a failed __index__, hence the PyErr_Occurred test.
    Py_ssize_t i = PyNumber_AsSsize_t(key, nullptr);
    if (i == -1 && PyErr_Occurred())
        return nullptr;
    if (i < 0)
        return PyErr_Format(PyExc_TypeError, "%s indices must be non-negative integers", Py_TYPE(self)->tp_name);
    if (i >= items_of(self))
    {
        PyErr_SetString(PyExc_IndexError, "");
        return nullptr;
    }
    return field(reinterpret_cast<reply_object *>(self), i);
}

PyObject *reply_iter(PyObject *self)
{
    PyObject *t = values(self, items_of(self));
    if (t == nullptr)
        return nullptr;
    PyObject *it = PyObject_GetIter(t);
    Py_DECREF(t);
    return it;
}

PyObject *reply_repr(PyObject *self)
{
    reply_object *r = reinterpret_cast<reply_object *>(self);
    return PyUnicode_FromFormat("%s(tperrno=%d, tpurcode=%ld, data=%R, cd=%d)", short_name(self), r->err, r->urcode,
                                r->data, r->cd);
}

// Equal to a record of its class with equal fields, and, like a named
// tuple, to the plain tuple it unpacks into.
PyObject *reply_compare(PyObject *self, PyObject *other, int op)
{
    if (op != Py_EQ && op != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    PyObject *mine = nullptr, *theirs = nullptr;
    // Within a class cd counts as well, so two TpReplyCd that differ just in cd are unequal. A
    // TpReply and a TpReplyCd match neither branch, and Python then compares them by identity.
    if (Py_TYPE(other) == Py_TYPE(self))
    {
        mine = values(self, k_fields);
        theirs = values(other, k_fields);
    }
    else if (PyTuple_Check(other))
    {
        mine = values(self, items_of(self));
        theirs = Py_NewRef(other);
    }
    else
        Py_RETURN_NOTIMPLEMENTED;
    PyObject *res = mine && theirs ? PyObject_RichCompare(mine, theirs, op) : nullptr;
    Py_XDECREF(mine);
    Py_XDECREF(theirs);
    return res;
}

PyObject *reply_getstate(PyObject *self, PyObject *) { return values(self, k_fields); }

// -1 is an ordinary value here (cd of a tpcall record), so it means failure only together with a
// pending exception, as when the int does not fit a long.
bool int_of(PyObject *v, long &out)
{
    if (!PyLong_Check(v))
    {
        PyErr_Format(PyExc_TypeError, "expected an int in the state, got %s", Py_TYPE(v)->tp_name);
        return false;
    }
    out = PyLong_AsLong(v);
    return !(out == -1 && PyErr_Occurred());
}

PyObject *reply_setstate(PyObject *self, PyObject *state)
{
    reply_object *r = reinterpret_cast<reply_object *>(self);
    const char *name = short_name(self);
    // set makes this a one-time call: a record from tpcall or tpgetrply, or one already unpickled,
    // is refused.
    if (r->set)
        return PyErr_Format(PyExc_TypeError, "%s is read-only", name);
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != k_fields)
        return PyErr_Format(PyExc_ValueError, "state of %s must have %d items", name, k_fields);
    long e, u, cd;
    // The three ints are converted before any field is written, so a bad state leaves the record
    // as __new__ made it, still open to __setstate__.
    if (!int_of(PyTuple_GET_ITEM(state, 0), e) || !int_of(PyTuple_GET_ITEM(state, 1), u) ||
        !int_of(PyTuple_GET_ITEM(state, 3), cd))
        return nullptr;
    r->err = static_cast<int>(e);
    r->urcode = u;
    Py_SETREF(r->data, Py_NewRef(PyTuple_GET_ITEM(state, 2)));
    r->cd = static_cast<int>(cd);
    r->set = true;
    Py_RETURN_NONE;
}

PyMethodDef M_methods[] = {
    {"__getstate__", reply_getstate, METH_NOARGS, "All fields, for pickling."},
    {"__setstate__", reply_setstate, METH_O, "Fills a record made by __new__ (unpickling)."},
    {nullptr, nullptr, 0, nullptr},
};

// The type codes must match the C types in reply_object, since values are read straight from these
// offsets.
PyMemberDef M_members[] = {
    {"tperrno", T_INT, offsetof(reply_object, err), READONLY, "0, or TPESVCFAIL when the service failed."},
    {"tpurcode", T_LONG, offsetof(reply_object, urcode), READONLY, "The code the server gave to tpreturn."},
    {"data", T_OBJECT, offsetof(reply_object, data), READONLY, "The reply buffer dictionary."},
    {"cd", T_INT, offsetof(reply_object, cd), READONLY, "The call descriptor (-1 for tpcall)."},
    {nullptr, 0, 0, 0, nullptr},
};

// Shared by both types. Indexing uses the mapping slot: with a sequence item slot Python would add
// the length to a negative index first, and reply_item could not refuse it.
PyType_Slot M_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(reply_new)},
    {Py_tp_init, reinterpret_cast<void *>(reply_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(reply_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(reply_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(reply_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(reply_repr)},
    {Py_tp_richcompare, reinterpret_cast<void *>(reply_compare)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},  // fields may be dictionaries
    {Py_tp_iter, reinterpret_cast<void *>(reply_iter)},
    {Py_mp_subscript, reinterpret_cast<void *>(reply_item)},
    {Py_mp_length, reinterpret_cast<void *>(reply_len)},
    {Py_sq_length, reinterpret_cast<void *>(reply_len)},
    {Py_tp_methods, M_methods},
    {Py_tp_members, M_members},
    {0, nullptr},
};

// name needs a dot: the part before it becomes the class's __module__, the part after it the
// module's attribute, and pickle finds the class by the two.
PyTypeObject *make_type(py::module_ &m, const char *name, const char *doc)
{
    PyType_Spec shape{name, sizeof(reply_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, M_slots};
    PyObject *t = PyType_FromSpec(&shape);
    if (t == nullptr)
        throw py::error_already_set();
    // Set afterwards because the two types share M_slots, which cannot hold a docstring for each.
    if (PyObject_SetAttrString(t, "__doc__", py::str(doc).ptr()) != 0)
        throw py::error_already_set();
    m.add_object(strrchr(name, '.') + 1, t);  // the module keeps the reference
    return reinterpret_cast<PyTypeObject *>(t);
}

}  // namespace

// Takes over the reference to data, also on failure, so the caller must not release it.
// orvpy_register_replies must have run, as the type pointers are null before.
PyObject *orvpy_reply(bool with_cd, int err, long urcode, PyObject *data, int cd)
{
    PyTypeObject *type = with_cd ? M_reply_cd : M_reply;
    reply_object *r = PyObject_GC_New(reply_object, type);
    if (r == nullptr)
    {
        Py_DECREF(data);
        return nullptr;
    }
    // PyObject_GC_New does not clear the memory, so each field is set before PyObject_GC_Track
    // lets the collector visit the record.
    r->err = err;
    r->urcode = urcode;
    r->data = data;
    r->cd = cd;
    r->set = true;
    PyObject_GC_Track(r);
    return reinterpret_cast<PyObject *>(r);
}

void orvpy_register_replies(py::module_ &m)
{
    M_reply = make_type(m, "orvane.TpReply", "Result of tpcall: tperrno, tpurcode, data (and cd, always -1).");
    M_reply_cd = make_type(m, "orvane.TpReplyCd", "Result of tpgetrply: tperrno, tpurcode, data, cd.");
}
