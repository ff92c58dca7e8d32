// service_calls.cpp - tpcall, tpacall and tpgetrply: the calls a client
// makes most, entered by Python directly (vectorcall) rather than through
// the binding library's dispatcher, whose argument matching and result
// wrapping cost more than the conversion of a small buffer. Input is
// converted with the interpreter lock held, the lock is released for exactly
// the middleware call, tperrno and tpurcode are read at once on this thread,
// and the reply is converted after the lock is back. Buffers are freed on
// every path.
#include "call_args.h"
#include "orv_pymod.h"

namespace {

struct outcome
{
    int rc;
    int err;
    long urcode;
};

// The middleware call without the interpreter lock: it reads and writes only
// the typed buffers, which no Python object shares, and a Python callback
// that it runs (a notification, Ctrl-C) takes the lock itself.
template <typename Call>
outcome without_lock(Call &&call)
{
    PyThreadState *ts = PyEval_SaveThread();
    int rc = call();
    outcome o{rc, tperrno, tpurcode};
    PyEval_RestoreThread(ts);
    return o;
}

// A reply (or a failure reported as TPESVCFAIL) as its record; any other
// failure raises.
PyObject *reply_of(const outcome &o, atmibuf &out, bool with_cd, int cd)
{
    if (o.rc == -1 && o.err != TPESVCFAIL)
        throw atmi_exception(o.err);
    PyObject *data = orv_to_py(out).release().ptr();
    return orvpy_reply(with_cd, o.err, o.urcode, data, cd);
}

// The arguments of tpcall and tpacall: svc, idata, flags.
struct call_args
{
    const char *svc = nullptr;
    PyObject *idata = nullptr;
    long flags = 0;

    bool parse(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
    {
        static const char *const names[] = {"svc", "idata", "flags"};
        PyObject *a[3];
        if (!orvpy_parse_args(fname, args, nargs, kwnames, names, 3, 2, a) || !orvpy_arg_name(a[0], "svc", svc) ||
            (a[2] && !orvpy_arg_long(a[2], "flags", flags)))
            return false;
        idata = a[1];
        return true;
    }
};

// Hands the request buffer on to the next call once this call is done with
// it, also when the answer raises.
struct kept_for_next
{
    atmibuf &buf;
    ~kept_for_next() { buf.give_back_request(); }
};

// A request to a service: the arguments read, the input converted, `send`
// run without the lock, `answer` turning the outcome into the result, and
// the request buffer kept for the next one.
template <typename Send, typename Answer>
PyObject *request(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Send &&send,
                  Answer &&answer)
{
    call_args c;
    if (!c.parse(fname, args, nargs, kwnames))
        return nullptr;
    return orvpy_entry([&] {
        orvpy_watch_interrupts();
        atmibuf in = orv_from_py(py::reinterpret_borrow<py::object>(c.idata));
        kept_for_next keep{in};
        outcome o = without_lock([&] { return send(const_cast<char *>(c.svc), in, c.flags); });
        return answer(o);
    });
}

PyObject *py_tpcall(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    atmibuf own;
    atmibuf *out = &own;
    return request(
        "tpcall", args, nargs, kwnames,
        [&](char *svc, atmibuf &in, long flags) {
            // A plain request buffer of ours takes the reply too: one of its
            // size (an echo, as a rule) is written into it, so that no buffer
            // is made and freed per call. Under TPNOCHANGE the reply slot
            // stays empty, as the reply's type is checked against it.
            char *sent = *in.pp;
            if (in.reusable && !(flags & TPNOCHANGE))
                out = &in;
            int rc = tpcall(svc, sent, in.len, out->pp, &out->len, flags);
            // a reply that came in a new buffer may hold anything: not kept
            if (out == &in && *in.pp != sent)
                in.reusable = false;
            return rc;
        },
        [&](const outcome &o) { return reply_of(o, *out, false, -1); });
}

PyObject *py_tpacall(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return request(
        "tpacall", args, nargs, kwnames,
        [](char *svc, atmibuf &in, long flags) { return tpacall(svc, *in.pp, in.len, flags); },
        [](const outcome &o) {
            if (o.rc == -1)
                throw atmi_exception(o.err);
            return PyLong_FromLong(o.rc);
        });
}

PyObject *py_tpgetrply(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    static const char *const names[] = {"cd", "flags"};
    PyObject *a[2];
    int cd = 0;
    long flags = 0;
    if (!orvpy_parse_args("tpgetrply", args, nargs, kwnames, names, 2, 1, a) || !orvpy_arg_int(a[0], "cd", cd) ||
        (a[1] && !orvpy_arg_long(a[1], "flags", flags)))
        return nullptr;
    return orvpy_entry([&] {
        orvpy_watch_interrupts();
        // TPNOCHANGE holds the reply to the type of the buffer given: UBF.
        // Otherwise the buffer kept for the next request takes the reply,
        // as with tpcall, and is kept again after it.
        atmibuf out;
        if (flags & TPNOCHANGE)
            out.reinit("UBF", nullptr, 1024L);
        else if (char *spare = orvpy_take_spare_request())
        {
            out.p = spare;
            out.len = Bsizeof(*out.fbfr());
            out.reusable = true;
        }
        kept_for_next keep{out};
        char *lent = out.p;
        outcome o = without_lock([&] {
            int rc = tpgetrply(&cd, out.pp, &out.len, flags);
            // a reply that came in a new buffer may hold anything: not kept
            if (*out.pp != lent)
                out.reusable = false;
            return rc;
        });
        return reply_of(o, out, true, cd);
    });
}

constexpr const char k_tpcall_doc[] = "tpcall(svc: str, idata: object, flags: int = 0) -> orvane.TpReply\n"
                                      R"pbdoc(
Synchronous service call.

When the service returns with TPFAIL or TPEXIT no exception is raised:
the first value returned is then TPESVCFAIL, so test it for 0.

.. code-block:: python
    :caption: tpcall example

    tperrno, tpurcode, retbuf = tpcall("ECHO", {"data": {"T_STRING_FLD": "Hi"}})
    if tperrno == 0:
        print(retbuf["data"]["T_STRING_FLD"][0])

:raise AtmiException:
    | Following error codes may be present:
    | :data:`.TPEINVAL` - invalid arguments.
    | :data:`.TPEOTYPE` - the reply type is not accepted (TPNOCHANGE).
    | :data:`.TPENOENT` - no such service.
    | :data:`.TPETIME` - the call timed out.
    | :data:`.TPESVCFAIL` - not thrown: returned in tperrno.
    | :data:`.TPESVCERR` - the service failed without a reply.
    | :data:`.TPESYSTEM` - system error.
    | :data:`.TPEOS` - operating system error.
    | :data:`.TPEBLOCK` - the call would block (TPNOBLOCK).
    | :data:`.TPETRAN` - transaction error.
    | :data:`.TPEITYPE` - the service does not accept the input type.

Parameters
----------
svc : str
    Service name.
idata : dict
    Input buffer dictionary.
flags : int
    Or'ed :data:`.TPNOTRAN`, :data:`.TPSIGRSTRT`, :data:`.TPNOTIME`,
    :data:`.TPNOCHANGE`, :data:`.TPTRANSUSPEND`, :data:`.TPNOBLOCK`,
    :data:`.TPNOABORT`.

Returns
-------
int
    tperrno: 0 or TPESVCFAIL.
int
    tpurcode: the code the server gave to tpreturn.
dict
    The reply buffer dictionary.
)pbdoc";

constexpr const char k_tpacall_doc[] = "tpacall(svc: str, idata: object, flags: int = 0) -> int\n"
                                       R"pbdoc(
Asynchronous service call.

Returns a call descriptor, or 0 when :data:`.TPNOREPLY` is set. The reply
is collected with :func:`.tpgetrply`.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPENOENT`, :data:`.TPETIME`,
    | :data:`.TPESYSTEM`, :data:`.TPEOS`, :data:`.TPEBLOCK`, :data:`.TPEITYPE`.

Parameters
----------
svc : str
    Service name.
idata : dict
    Input buffer dictionary.
flags : int
    Or'ed :data:`.TPNOTRAN`, :data:`.TPSIGRSTRT`, :data:`.TPNOBLOCK`,
    :data:`.TPNOREPLY`, :data:`.TPNOTIME`.

Returns
-------
int
    The call descriptor.
)pbdoc";

constexpr const char k_tpgetrply_doc[] = "tpgetrply(cd: int, flags: int = 0) -> orvane.TpReplyCd\n"
                                         R"pbdoc(
Get the reply of an asynchronous call made with :func:`.tpacall`.

Raises for every error except TPESVCFAIL, which is returned in tperrno.
``cd`` is ignored when :data:`.TPGETANY` is in ``flags``.

.. code-block:: python
    :caption: tpgetrply example

    cd = tpacall("ECHO", {"data": "hi"})
    tperrno, tpurcode, retbuf, cd = tpgetrply(cd)

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPEBADDESC`, :data:`.TPETIME`,
    | :data:`.TPESVCERR`, :data:`.TPEBLOCK`, :data:`.TPEITYPE`,
    | :data:`.TPETRAN`, :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
cd : int
    Call descriptor.
flags : int
    Or'ed :data:`.TPGETANY`, :data:`.TPNOBLOCK`, :data:`.TPSIGRSTRT`,
    :data:`.TPNOTIME`, :data:`.TPNOCHANGE`, :data:`.TPNOABORT`.

Returns
-------
int
    tperrno: 0 or TPESVCFAIL.
int
    tpurcode.
dict
    The reply buffer dictionary.
int
    The descriptor of the reply received.
)pbdoc";

PyMethodDef M_calls[] = {
    {"tpcall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_tpcall)), METH_FASTCALL | METH_KEYWORDS,
     k_tpcall_doc},
    {"tpacall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_tpacall)), METH_FASTCALL | METH_KEYWORDS,
     k_tpacall_doc},
    {"tpgetrply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_tpgetrply)),
     METH_FASTCALL | METH_KEYWORDS, k_tpgetrply_doc},
};

}  // namespace

void orvpy_register_service_calls(py::module_ &m)
{
    for (PyMethodDef &def : M_calls)
        orvpy_add_entry(m, def);
}
