// bufconv_request.cpp - a service's request converted for Python, its large
// text or byte array buffer kept while the service runs, so that a reply of
// the same object goes back in that buffer: an echo of a large message
// copies it once less and needs no second buffer of its size. A small UBF
// request's buffer is lent to the reply instead of allocating another.
#include "orv_pymod.h"

#include <cstring>

namespace {

// Below this the copy is cheaper than keeping the request alive; a UBF
// request below it is lent to the reply (a larger one would hold its memory
// while the service runs).
constexpr long k_keep_min = 64 << 10;

thread_local orvpy_request *t_request = nullptr;

// The buffer type that orv_from_py makes of this request's payload, or null
// when none would be made of it without a change.
const char *kept_type(const char *type, PyObject *obj)
{
    if ((strcmp(type, "STRING") == 0 || strcmp(type, "JSON") == 0) && PyUnicode_Check(obj))
        return strcmp(type, "STRING") == 0 ? "STRING" : "JSON";
    if (strcmp(type, "CARRAY") == 0 && PyBytes_Check(obj))
        return "CARRAY";
    return nullptr;
}

}  // namespace

orvpy_request::orvpy_request(TPSVCINFO *svcinfo) : outer_(t_request)
{
    atmibuf in(svcinfo);
    orvpy_buffer_kind kind;
    data = orv_to_py(in, &kind);
    t_request = this;
    // call info would have to go; a buffer that carries some is not kept
    if (in.p == nullptr || kind.size < 0 || kind.callinfo)
        return;
    const char *type = kind.type;
    long size = kind.size;
    if (size < k_keep_min)
    {
        if (strcmp(type, "UBF") == 0)
        {
            type_ = "UBF";
            len_ = in.len;
            buf_ = in.release();
        }
        return;
    }
    PyObject *payload = PyDict_GetItemWithError(data.ptr(), orvpy_keys().data);  // borrowed
    if (payload == nullptr)
    {
        PyErr_Clear();
        return;
    }
    type_ = kept_type(type, payload);
    // bytes of all of the array only: the kept buffer goes whole
    if (type_ == nullptr || (PyBytes_Check(payload) && PyBytes_GET_SIZE(payload) != size))
        return;
    buf_ = in.release();
    Py_INCREF(payload);
    obj_ = payload;
    len_ = PyBytes_Check(payload) ? size : in.len;
}

orvpy_request::~orvpy_request()
{
    t_request = outer_;
    if (buf_ != nullptr)
        tpfree(buf_);
    Py_XDECREF(obj_);
}

bool orvpy_request::take_ubf(atmibuf &out)
{
    orvpy_request *r = t_request;
    // a lent buffer is the one kept for no object
    if (r == nullptr || r->buf_ == nullptr || r->obj_ != nullptr)
        return false;
    out = atmibuf();
    out.p = r->buf_;
    out.len = r->len_;
    r->buf_ = nullptr;
    return true;
}

bool orvpy_request::take(PyObject *obj, const char *type, atmibuf &out)
{
    orvpy_request *r = t_request;
    if (r == nullptr || r->buf_ == nullptr || r->obj_ != obj || strcmp(r->type_, type) != 0)
        return false;
    // the text is the one measured on arrival: its sends need not measure it
    if (strcmp(type, "CARRAY") != 0 && orv_tpsealtext(r->buf_) != 0)
        return false;
    out = atmibuf();
    out.p = r->buf_;
    out.len = r->len_;
    r->buf_ = nullptr;
    Py_CLEAR(r->obj_);
    return true;
}
