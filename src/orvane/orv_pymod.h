// orv_pymod.h - private header of the orvane module: the buffer handle, the
// records bound to Python, and the registration and conversion functions
// shared between the module's source files.
#pragma once

#include <functional>
#include <string>

#include <pybind11/pybind11.h>

#include <atmi.h>
#include <ubf.h>
#include <orvstd.h>

#include "exceptions.h"
#include "pyfailure.h"

namespace py = pybind11;

// ---- buffer handle ---------------------------------------------------------

// Move-only owner of one middleware typed buffer.
class atmibuf
{
public:
    atmibuf();
    explicit atmibuf(TPSVCINFO *svcinfo);
    atmibuf(const char *type, long len);
    atmibuf(const char *type, const char *subtype);
    atmibuf(const atmibuf &) = delete;
    atmibuf &operator=(const atmibuf &) = delete;
    atmibuf(atmibuf &&src);
    atmibuf &operator=(atmibuf &&src);
    ~atmibuf();

    void reinit(const char *type, const char *subtype, long len);
    void swap(atmibuf &src);
    char *release();
    UBFH **fbfr() { return reinterpret_cast<UBFH **>(pp); }
    void mutate(std::function<int(UBFH *)> op, Bfld_loc_info_t *loc);
    // After a call: keeps a request buffer marked `reusable` for the next
    // request instead of freeing it (interpreter lock held).
    void give_back_request();

    char **pp;
    char *p;
    long len;
    // a UBF buffer without call info or pointed buffers that this module built
    bool reusable = false;
};

// The UBF buffer kept from an earlier request, or nullptr; the caller owns
// it and empties it (interpreter lock held).
char *orvpy_take_spare_request();

// Scratch memory from the middleware's pool allocator.
class tempbuf
{
public:
    explicit tempbuf(long size);
    tempbuf(const tempbuf &) = delete;
    tempbuf &operator=(const tempbuf &) = delete;
    ~tempbuf();

    char *buf;
    long size;
};

// ---- conversion entry points -------------------------------------------------
atmibuf orv_from_py(py::object obj);
// What orv_to_py found in the buffer, for a caller that keeps the buffer.
struct orvpy_buffer_kind
{
    char type[XATMI_TYPE_LEN + 1];
    long size;      // the allocation, as tptypes gives it
    bool callinfo;  // the buffer carries call info
};
py::object orv_to_py(atmibuf &buf, orvpy_buffer_kind *kind = nullptr);

// A service's request as a buffer dictionary, for as long as the service
// runs on this thread (interpreter lock held throughout). A large text or
// byte array request keeps its buffer beside the str or bytes it became:
// that object cannot change, so a reply (or any buffer the service sends)
// of that very object takes the request's buffer instead of a copy. A small
// UBF request lends its buffer to the first UBF buffer built meanwhile (the
// reply's, as a rule), which fills it anew instead of allocating one.
class orvpy_request
{
public:
    explicit orvpy_request(TPSVCINFO *svcinfo);
    ~orvpy_request();
    orvpy_request(const orvpy_request &) = delete;
    orvpy_request &operator=(const orvpy_request &) = delete;

    // The kept buffer into `out` when `obj` is the object it became and a
    // buffer of `type` is wanted; false (nothing changed) otherwise.
    static bool take(PyObject *obj, const char *type, atmibuf &out);
    // The lent UBF buffer into `out` (empty), to be cleared and filled;
    // false (nothing changed) when there is none.
    static bool take_ubf(atmibuf &out);

    py::object data;  // the request's buffer dictionary

private:
    char *buf_ = nullptr;      // the request buffer while kept
    PyObject *obj_ = nullptr;  // what its payload became (own reference)
    const char *type_ = nullptr;
    long len_ = 0;
    orvpy_request *outer_;  // the request this one runs inside of, if any
};

// Fills b with obj's fields: b is either empty (a buffer is allocated) or a
// UBF buffer to reuse (it is cleared first).
void orvpy_from_py_ubf(py::dict obj, atmibuf &b);
py::object orvpy_to_py_ubf(UBFH *fbfr, BFLDLEN buflen);
void orvpy_from_py_view(py::dict obj, atmibuf &b, const char *view);
py::object orvpy_to_py_view(char *cstruct, char *view, long size);

// The keys of a buffer dictionary, interned once: every call reads and
// writes the same few, and an interned key's hash is already known.
// Borrowed references that live as long as the process; interpreter lock held.
struct orvpy_keys_t
{
    PyObject *data, *buftype, *subtype, *callinfo, *vname;
};
const orvpy_keys_t &orvpy_keys();

// ---- records bound to Python -------------------------------------------------
// A new TpReply (with_cd false) or TpReplyCd record; takes over `data`.
// nullptr with the Python error set when no memory.
PyObject *orvpy_reply(bool with_cd, int err, long urcode, PyObject *data, int cd);

struct pytpsendret
{
    int pytperrno;
    long pytpurcode;
    long revent;
};

struct pytprecvret : pytpsendret
{
    py::object data;
};

struct pytptranid
{
    py::bytes tranid;
};

struct pytpcontext
{
    pytpcontext() {}
    explicit pytpcontext(TPCONTEXT_T *ctx);
    TPCONTEXT_T getCtxt() const;
    py::bytes ctx_bytes;
};

struct pytpgetctxtret
{
    int pyret;
    pytpcontext pyctxt;
};

struct pyclientid
{
    py::bytes pycltid;
};

// TPSVCINFO, the request record of a service (svcinfo.cpp): a new object
// for this request with `data` as its buffer dictionary (a reference the
// record takes over, also when it fails); null with a Python error set.
PyObject *orvpy_svcinfo_new(const TPSVCINFO *svcinfo, PyObject *data);

struct pytpsrvctxdata
{
    explicit pytpsrvctxdata(py::bytes in) : pyctxt(in) {}
    py::bytes pyctxt;
};

struct pyorvdebugptr
{
    long ptr;
};

// two stored Python references, released obj2 first
struct orvpy_object_t
{
    py::object obj;
    py::object obj2;
    ~orvpy_object_t()
    {
        obj2 = py::object();
        obj = py::object();
    }
};

// ---- area registration ----------------------------------------------------------
void orvpy_register_ubf(py::module_ &m);
void orvpy_register_atmi(py::module_ &m);
// the persistent-queue part of the atmi area, called by orvpy_register_atmi
void orvpy_register_atmi_queue(py::module_ &m);
// the value records of the client calls, first in orvpy_register_atmi; the
// context handle TPCONTEXT_T after the event control record
void orvpy_register_records(py::module_ &m);
void orvpy_register_context_handle(py::module_ &m);
// TpReply and TpReplyCd, types of their own (one is made per call)
void orvpy_register_replies(py::module_ &m);
// tpcall, tpacall and tpgetrply, entered directly
void orvpy_register_service_calls(py::module_ &m);
// CLIENTID, a server-side record, is registered with the client classes:
// the signatures of tpnotify and TPQCTL.cltid name it
void orvpy_register_clientid(py::module_ &m);
void orvpy_register_srv(py::module_ &m);
// the class TPSVCINFO, by orvpy_register_srv
void orvpy_register_svcinfo(py::module_ &m);
void orvpy_register_tpext(py::module_ &m);
void orvpy_register_tplog(py::module_ &m);

// Lets Ctrl-C end the blocking calls of this process (KeyboardInterrupt); set
// by the wrappers of blocking calls on first use, so that importing makes no
// middleware call.
void orvpy_watch_interrupts();

// drops every descriptor record of the poller extensions (server end)
void orvpy_fdmap_clear();

// ---- module diagnostics: middleware topic, level tested first ----------------
#define ORVPY_LOG(lev, ...)  ORV_LOG(G_orv_debug, lev, __VA_ARGS__)
#define ORVPY_LOGU(lev, ...) ORV_LOG(G_ubf_debug, lev, __VA_ARGS__)

// ---- entries from the middleware ---------------------------------------------
// Entries from the middleware that run Python code: calls fn with the lock
// held and turns its result into the callback's.
// On an error the lock is given back first, then the error is logged with
// `format` and written to the user log, and -1 goes to the middleware.
template <typename Fn>
int orvpy_run_callback(const char *format, Fn &&fn)
{
    std::string err;
    int rc = -1;
    {
        py::gil_scoped_acquire gil;
        orvpy_failure f = orvpy_guarded([&] { rc = fn(); });
        if (f)
            err = f.report();  // with the traceback
    }
    if (!err.empty())
    {
        ORVPY_LOG(log_error, format, err.c_str());
        userlog("%s", err.c_str());
        return -1;
    }
    return rc;
}
