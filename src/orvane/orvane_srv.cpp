// orvane_srv.cpp - the server side of the module: tprun and the hooks the
// middleware calls, the service entry, advertising and service return.
#include "orv_pymod.h"
#include "call_args.h"
#include "pyfailure.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include <atmisrv.h>

namespace {

// Process-wide state, touched only with the interpreter lock held. Kept on the
// heap and never freed: their destructors must not run after the interpreter
// has gone at process exit.
py::object &M_server()
{
    static py::object *s = new py::object(py::none());
    return *s;
}

// Transparent ordering: a request's function name is looked up as it
// stands, without making a string of it.
using dispatch_map = std::map<std::string, py::object, std::less<>>;

dispatch_map &M_dispmap()
{
    static auto *m = new dispatch_map();
    return *m;
}

// The exception that made an init hook fail, the cause of tprun's error.
py::object &M_init_error()
{
    static py::object *e = new py::object();
    return *e;
}

// Service name to the function name it was advertised with: an entry of the
// dispatch map stays while any advertised service still uses it.
std::map<std::string, std::string> &M_svcfuncs()
{
    static auto *m = new std::map<std::string, std::string>();
    return *m;
}

// Takes the interpreter lock for a thread entering from the middleware,
// creating a thread state when the thread has none.
class GilEnter
{
public:
    GilEnter() : state_(PyGILState_Ensure()) {}
    ~GilEnter() { PyGILState_Release(state_); }
    GilEnter(const GilEnter &) = delete;
    GilEnter &operator=(const GilEnter &) = delete;

private:
    PyGILState_STATE state_;
};

// Runs fn with the lock held; what it raised comes back as its report (empty
// when nothing failed). The error objects are gone before the lock is.
template <typename Fn>
std::string guarded(Fn &&fn)
{
    orvpy_failure f = orvpy_guarded(fn);
    return f ? f.report() : std::string();
}

// Reports an error of a hook or of the service entry in the middleware log
// and the user log; a macro, so that the log line shows the entry's own
// source position.
#define ORVPY_REPORT(where, text)                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        const std::string &orvpy_text__ = (text);                                                                      \
        ORVPY_LOG(log_error, "Got exception at %s: %s", (where), orvpy_text__.c_str());                                \
        userlog("%s", orvpy_text__.c_str());                                                                           \
    } while (0)

py::list args_list(int argc, char **argv)
{
    py::list l;
    for (int i = 0; i < argc; i++)
        l.append(py::str(argv[i] ? argv[i] : ""));
    return l;
}

// Calls server.<method>(args) if the server object has it; its result is the
// hook's. An error (also a result that is no integer) is reported and -1.
// The first exception is kept as the cause of tprun's error.
int call_init_method(const char *method, int argc, char **argv)
{
    int rc = 0;
    orvpy_failure f = orvpy_guarded([&] {
        py::object svr = M_server();
        if (!py::hasattr(svr, method))
            return;
        py::object res = svr.attr(method)(args_list(argc, argv));
        try
        {
            rc = res.cast<int>();
        }
        catch (py::cast_error &)
        {
            throw py::type_error(std::string(method) + " returned " +
                                 py::type::of(res).attr("__name__").cast<std::string>() + ", not an integer");
        }
    });
    if (f)
    {
        if (f.exc && !M_init_error())
            M_init_error() = f.exc;
        ORVPY_REPORT(method, f.report());
        rc = -1;
    }
    return rc;
}

void call_done_method(const char *method)
{
    std::string err = guarded([&] {
        py::object svr = M_server();
        if (py::hasattr(svr, method))
            svr.attr(method)();
    });
    if (!err.empty())
        ORVPY_REPORT(method, err);
}

void clear_maps()
{
    // moved out first: dropping a callable may run Python code that
    // advertises again
    dispatch_map old;
    old.swap(M_dispmap());
    M_svcfuncs().clear();
    old.clear();
    orvpy_fdmap_clear();
}

// ---- hooks called by the middleware -------------------------------------------

int tpsvrinit(int argc, char **argv)
{
    GilEnter gil;
    G_libatmisrv_flags |= ORV_SRV_RETURN_TO_CALLER;
    return call_init_method("tpsvrinit", argc, argv);
}

void tpsvrdone()
{
    GilEnter gil;
    call_done_method("tpsvrdone");
    std::string err = guarded(clear_maps);
    if (!err.empty())
        ORVPY_REPORT("tpsvrdone", err);
}

// A dispatch thread keeps one Python thread state from its init hook to its
// done hook, so that each request does not make and drop a new one.
thread_local PyGILState_STATE t_thread_gil;
thread_local PyThreadState *t_thread_saved = nullptr;

int tpsvrthrinit(int argc, char **argv)
{
    t_thread_gil = PyGILState_Ensure();
    int rc = call_init_method("tpsvrthrinit", argc, argv);
    if (rc != 0)
    {
        // the thread ends without its done hook: drop its state now
        PyGILState_Release(t_thread_gil);
        return rc;
    }
    t_thread_saved = PyEval_SaveThread();
    return rc;
}

void tpsvrthrdone()
{
    if (!t_thread_saved)
        t_thread_gil = PyGILState_Ensure();
    else
        PyEval_RestoreThread(t_thread_saved);
    t_thread_saved = nullptr;
    call_done_method("tpsvrthrdone");
    PyGILState_Release(t_thread_gil);
}

// names the failing service in its report; made only when one fails
std::string service_context(const TPSVCINFO *svcinfo)
{
    std::string name(svcinfo->name, strnlen(svcinfo->name, sizeof svcinfo->name));
    std::string fname(svcinfo->fname, strnlen(svcinfo->fname, sizeof svcinfo->fname));
    return "service [" + name + "]" + (fname == name ? std::string() : ", function [" + fname + "]");
}

// The answer a service gave with tpreturn or tpforward, sent once the
// service function has returned and the lock is given back: so a dispatch
// thread takes the interpreter lock once per request, not again after the
// send, when another thread may hold it. Armed only inside PY on this
// thread for a request that is no conversation; anything else that moves the
// request on (a second answer, tpcontinue, the server context calls) sends
// it first.
// Plain data, so that reaching it costs no per-thread initialisation check.
struct PendingAnswer
{
    bool armed;
    bool held;
    bool forward;
    int rval;
    long rcode;
    char *buf;
    long len;
    long flags;
    char svc[XATMI_SERVICE_NAME_LENGTH + 1];
};
thread_local PendingAnswer t_answer{};

// Sends the held answer, if any; the lock is not held.
void send_held_answer()
{
    PendingAnswer &a = t_answer;
    if (!a.held)
        return;
    a.held = false;
    if (a.forward)
        tpforward(a.svc, a.buf, a.len, a.flags);
    else
        tpreturn(a.rval, a.rcode, a.buf, a.len, a.flags);
}

// The same from Python code, which holds the lock.
void flush_held_answer()
{
    if (!t_answer.held)
        return;
    // sending touches no Python object
    py::gil_scoped_release nogil;
    send_held_answer();
}

// Keeps the answer for PY to send, when PY waits for it on this thread. A
// service name too long to keep goes out at once, for the middleware to
// refuse as it stands.
bool hold_answer(bool forward, int rval, long rcode, char *buf, long len, long flags, const std::string &svc)
{
    PendingAnswer &a = t_answer;
    if (!a.armed || a.held || svc.size() > XATMI_SERVICE_NAME_LENGTH)
        return false;
    a.held = true;
    a.forward = forward;
    a.rval = rval;
    a.rcode = rcode;
    a.buf = buf;
    a.len = len;
    a.flags = flags;
    memcpy(a.svc, svc.c_str(), svc.size() + 1);
    return true;
}

// Converts the request, makes its record and calls the advertised callable
// with the server object and the record; the lock is held.
void call_service(TPSVCINFO *svcinfo)
{
    // kept while the service runs: a reply may go back in the request's buffer
    orvpy_request request(svcinfo);
    auto info = py::reinterpret_steal<py::object>(orvpy_svcinfo_new(svcinfo, request.data.inc_ref().ptr()));
    if (!info)
        throw py::error_already_set();
    std::string_view fname(svcinfo->fname, strnlen(svcinfo->fname, XATMI_SERVICE_NAME_LENGTH));
    auto it = M_dispmap().find(fname);
    if (it == M_dispmap().end())
        throw std::runtime_error("no Python function is advertised as '" + std::string(fname) + "' (service " +
                                 std::string(svcinfo->name, strnlen(svcinfo->name, XATMI_SERVICE_NAME_LENGTH)) + ")");
    // own references: the service may withdraw its own entry
    py::object fn = it->second;
    py::object svr = M_server();
    PyObject *args[] = {svr.ptr(), info.ptr()};
    PyObject *res = PyObject_Vectorcall(fn.ptr(), args, 2, nullptr);
    if (res == nullptr)
        throw py::error_already_set();
    Py_DECREF(res);  // what the service returns is not its answer
}

// The service entry of every service the module advertises.
void PY(TPSVCINFO *svcinfo)
{
    std::string err;
    {
        GilEnter gil;
        PendingAnswer &a = t_answer;
        a.armed = !(svcinfo->flags & TPCONV);
        // the error objects go before the lock does
        if (orvpy_failure f = orvpy_guarded([&] { call_service(svcinfo); }))
            err = f.report(service_context(svcinfo));
        a.armed = false;
    }
    // the lock is given back: the answer leaves now
    send_held_answer();
    if (!err.empty())
    {
        ORVPY_REPORT("tpreturn", err);
        tpreturn(TPFAIL, TPESVCERR, nullptr, 0, TPSOFTERR);
    }
}

tmdsptchtbl_t _tmdsptchtbl[] = {
    {(char *)"", (char *)"PY", PY, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// ---- Python functions ------------------------------------------------------------

// Raises e as the module's AtmiException with `cause` as its __cause__, like
// "raise ... from cause"; with no cause the translator raises it as usual.
[[noreturn]] void throw_from(const atmi_exception &e, py::object cause)
{
    if (!cause)
        throw e;
    py::object cls = py::module_::import("orvane").attr("AtmiException");
    const char *what = e.what();
    auto msg = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(what, (Py_ssize_t)strlen(what), "replace"));
    if (!msg)
        throw py::error_already_set();
    py::object exc = cls(msg, e.code());
    PyException_SetCause(exc.ptr(), cause.release().ptr());  // steals the reference
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

void orvpy_pyrun(py::object svr, std::vector<std::string> args)
{
    M_init_error() = py::object();
    if (!M_server().is(svr))
        M_server() = svr;
    int rc;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        tmsvrargs_t sargs{};
        sargs.xa_switch = nullptr;
        sargs.svctab = _tmdsptchtbl;
        // every service runs under the interpreter lock
        sargs.flags = ORV_SVRARGS_ONE_LOCK;
        sargs.p_tpsvrinit = tpsvrinit;
        sargs.p_tpsvrdone = tpsvrdone;
        sargs.p_tpsvrthrinit = tpsvrthrinit;
        sargs.p_tpsvrthrdone = tpsvrthrdone;

        _tmbuilt_with_thread_option = 1;
        rc = _tmstartserver(static_cast<int>(args.size()), argv.data(), &sargs);
        if (rc != 0)
            err = tperrno;
    }
    M_server() = py::none();
    py::object cause = std::move(M_init_error());
    M_init_error() = py::object();
    if (rc != 0)
    {
        // the done hook did not run when the start failed
        clear_maps();
        throw_from(atmi_exception(err ? err : TPESYSTEM), cause);
    }
}

void pytpadvertise(const std::string &svcname, const std::string &funcname, const py::function &func)
{
    if (tpadvertise_full(const_cast<char *>(svcname.c_str()), PY, const_cast<char *>(funcname.c_str())) == -1)
        throw atmi_exception(tperrno);
    M_svcfuncs()[svcname] = funcname;
    // several services may share a function name: the first callable stays
    M_dispmap().emplace(funcname.c_str(), func);
}

void pytpadvertise(const std::string &svcname)
{
    if (M_server().is_none())
        throw std::runtime_error("ATMI server not initialized");
    // from the class, so that a method comes as the plain function
    py::object attr = py::type::of(M_server()).attr(svcname.c_str());
    py::function func = attr;
    pytpadvertise(svcname, svcname, func);
}

void orvpy_pytpunadvertise(const std::string &svcname)
{
    if (tpunadvertise(const_cast<char *>(svcname.c_str())) == -1)
        throw atmi_exception(tperrno);
    M_svcfuncs().erase(svcname);
    for (const auto &[svc, fn] : M_svcfuncs())
        if (fn == svcname)
            return;  // another service still dispatches to it
    auto it = M_dispmap().find(svcname.c_str());
    if (it != M_dispmap().end())
    {
        py::object fn = std::move(it->second);
        M_dispmap().erase(it);
    }
}

void orvpy_pytpreturn(int rval, long rcode, py::dict data, long flags)
{
    flush_held_answer();
    atmibuf out = orv_from_py(data);
    // the middleware owns the buffer from here on, whatever happens
    char *reply = out.release();
    if (hold_answer(false, rval, rcode, reply, out.len, flags, std::string()))
        return;
    // encoding and sending the reply touch no Python object: other
    // dispatch threads run their services meanwhile
    py::gil_scoped_release nogil;
    tpreturn(rval, rcode, reply, out.len, flags);
}

// tpreturn(rval, rcode, data, flags=0), called once per request: taken
// apart here instead of by the binding's dispatch.
const char *const k_tpreturn_names[] = {"rval", "rcode", "data", "flags"};

PyObject *fast_tpreturn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *v[4];
    if (!orvpy_parse_args("tpreturn", args, nargs, kwnames, k_tpreturn_names, 4, 3, v))
        return nullptr;
    int rval = 0;
    long rcode = 0, flags = 0;
    if (!orvpy_arg_int(v[0], "rval", rval) || !orvpy_arg_long(v[1], "rcode", rcode) ||
        (v[3] != nullptr && !orvpy_arg_long(v[3], "flags", flags)))
        return nullptr;
    if (!PyDict_Check(v[2]))
        return PyErr_Format(PyExc_TypeError, "data must be dict, not %s", Py_TYPE(v[2])->tp_name);
    return orvpy_entry([&] {
        orvpy_pytpreturn(rval, rcode, py::reinterpret_borrow<py::dict>(v[2]), flags);
        Py_RETURN_NONE;
    });
}

constexpr const char *k_tpreturn_doc = R"pbdoc(tpreturn(rval: int, rcode: int, data: dict, flags: int = 0) -> None

Return from a service call; nothing else shall be done in the service after it.

``rval`` is TPSUCCESS, TPFAIL, or TPEXIT (the caller's call fails and the
server shuts down after the reply); ``rcode`` is the user return code (0 when
not needed); ``data`` the reply buffer dictionary. ``flags``: TPSOFTERR
(0x20000) makes the caller's call fail with the XATMI error number given as
``rcode``; TPSOFTTIMEOUT (0x80000) makes it fail with TPETIME.
)pbdoc";

PyMethodDef M_tpreturn_def = {"tpreturn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_tpreturn)),
                              METH_FASTCALL | METH_KEYWORDS, k_tpreturn_doc};

void orvpy_pytpforward(const std::string &svc, py::dict data, long flags)
{
    flush_held_answer();
    atmibuf out = orv_from_py(data);
    char *request = out.release();
    if (hold_answer(true, 0, 0, request, out.len, flags, svc))
        return;
    // the send to the next service may wait for a connection; no Python object is touched
    py::gil_scoped_release nogil;
    tpforward(const_cast<char *>(svc.c_str()), request, out.len, flags);
}

// ---- deferred replies ------------------------------------------------------------

pytpsrvctxdata orvpy_tpsrvgetctxdata()
{
    flush_held_answer();
    char *ctx;
    long len = 0;
    {
        // the middleware only formats the current request's context
        py::gil_scoped_release release;
        ctx = tpsrvgetctxdata2(nullptr, &len);
    }
    if (ctx == nullptr)
        throw atmi_exception(tperrno);
    py::bytes raw(ctx, static_cast<size_t>(len > 0 ? len : 0));
    tpsrvfreectxdata(ctx);
    return pytpsrvctxdata(raw);
}

void orvpy_tpsrvsetctxdata(const pytpsrvctxdata &ctxt, long flags)
{
    flush_held_answer();
    // a private copy: std::string ends in a NUL even when the bytes do not
    std::string raw = ctxt.pyctxt;
    int rc;
    {
        // restoring touches only the middleware's per-thread state
        py::gil_scoped_release release;
        rc = tpsrvsetctxdata(raw.data(), flags | TPNOAUTBUF);
    }
    if (rc != 0)
        throw atmi_exception(tperrno);
}

// ---- event subscriptions ---------------------------------------------------------------

long orvpy_pytpsubscribe(const char *eventexpr, const char *filter, TPEVCTL *ctl, long flags)
{
    // writes a registry entry; the texts and the record are kept alive by the binding
    py::gil_scoped_release release;
    long rc = tpsubscribe(const_cast<char *>(eventexpr), const_cast<char *>(filter), ctl, flags);
    if (rc == -1)
        throw atmi_exception(tperrno);
    return rc;
}

int orvpy_pytpunsubscribe(long subscription, long flags)
{
    // removes a registry entry; touches no Python object
    py::gil_scoped_release release;
    int rc = tpunsubscribe(subscription, flags);
    if (rc == -1)
        throw atmi_exception(tperrno);
    return rc;
}

}  // namespace

void orvpy_register_clientid(py::module_ &m)
{
    py::class_<pyclientid>(m, "CLIENTID", "Identifier of the client that sent a request.");
}

void orvpy_register_srv(py::module_ &m)
{
    py::class_<pytpsrvctxdata>(m, "PyTpSrvCtxtData", R"pbdoc(
Server context of a request, captured with :func:`.tpsrvgetctxdata` and
restored with :func:`.tpsrvsetctxdata` in another thread of this server or in
another server process of the domain, where :func:`.tpreturn` or
:func:`.tpforward` then answers the original caller.

The bytes are the middleware's own form, passed on unchanged. Programs not
built on this module that restore the same bytes give TPNOAUTBUF in the flags
of their tpsrvsetctxdata, as this module does.
)pbdoc")
        .def(py::init<py::bytes>(), py::arg("in_pyctxt"))
        .def_readonly("pyctxt", &pytpsrvctxdata::pyctxt, "The context bytes.");

    orvpy_register_svcinfo(m);

    m.def("tpadvertise",
          static_cast<void (*)(const std::string &, const std::string &, const py::function &)>(pytpadvertise),
          R"pbdoc(
Advertise a service. Applies to ATMI servers only.

``func`` is called with the server object given to ``tprun`` and a
``TPSVCINFO``; it must be a plain function of the class (``Server.ECHO``),
not a bound method. Several services may share one function name: they then
share the callable first stored under it.

Raises AtmiException: TPEINVAL (service name empty or longer than 30
characters), TPELIMIT (more than 48 services advertised), TPEMATCH (already
advertised), TPEOS.
)pbdoc",
          py::arg("svcname"), py::arg("funcname"), py::arg("func"));

    m.def("tpadvertise", static_cast<void (*)(const std::string &)>(pytpadvertise),
          R"pbdoc(
Advertise a service by name only: the callable is the attribute of that name of
the server object's class, and the function name is the service name.

Raises RuntimeError when no server runs, AttributeError when the class has no
such attribute, TypeError when it is not callable, and AtmiException as the
three-argument form.
)pbdoc",
          py::arg("svcname"));

    m.def("tpsubscribe", orvpy_pytpsubscribe, R"pbdoc(
Subscribe to events posted with :func:`.tppost`; servers only.

``ctl.name1`` names the service of this server that receives the events;
``ctl.flags`` must hold TPEVSERVICE and may hold TPEVPERSIST (keep the
subscription when the service fails); ``ctl.name2`` is reserved.
``eventexpr`` is a regular expression that the whole event name must
match. ``filter`` is a boolean expression for UBF buffers or a regular
expression for STRING buffers, applied before delivery.

.. code-block:: python
    :caption: tpsubscribe example

    def tpsvrinit(self, args):
        tpadvertise("ONORDER", "ONORDER", Server.ONORDER)
        tpsubscribe("ORDER\..*", "T_LONG_FLD > 100", TPEVCTL(TPEVSERVICE, "ONORDER"))
        return 0

Raises AtmiException: TPEINVAL (bad expression, filter or control record),
TPEPROTO (not called in a server), TPESYSTEM, TPEOS.

Returns the subscription id.
)pbdoc",
          py::arg("eventexpr"), py::arg("filter"), py::arg("ctl"), py::arg("flags") = 0);

    m.def("tpunsubscribe", orvpy_pytpunsubscribe, R"pbdoc(
Remove a subscription of this server.

Flags may hold TPSIGRSTRT, TPNOTIME.

Raises AtmiException: TPEINVAL (bad subscription id), TPENOENT (event server
not available), TPETIME, TPESVCFAIL, TPESVCERR, TPESYSTEM, TPEOS.
)pbdoc",
          py::arg("subscription"), py::arg("flags") = 0);

    m.def("tpsrvgetctxdata", orvpy_tpsrvgetctxdata, R"pbdoc(
Retrieve the server context data of the request being served, for servers
whose multi-threading is managed by the user's code, or where the next request
may be processed before the reply is given. After it the service calls
:func:`.tpcontinue` (not ``tpreturn`` or ``tpforward``) and returns; the reply
is given later, after :func:`.tpsrvsetctxdata`. Servers only; a
conversational service cannot use it.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPEPROTO` (not inside a service, or the
    | request was answered already), :data:`.TPERMERR`, :data:`.TPESYSTEM`,
    | :data:`.TPESVCERR`, :data:`.TPEOS`.

Returns
-------
PyTpSrvCtxtData
    The captured context.
)pbdoc");

    m.def("tpsrvsetctxdata", orvpy_tpsrvsetctxdata, R"pbdoc(
Restore a server context captured by :func:`.tpsrvgetctxdata`, in another
thread of the same server or in another server process of the domain; the
next :func:`.tpreturn` or :func:`.tpforward` of this thread answers the
original caller. A global transaction of the service is resumed in the
current thread. ``flags`` is reserved (0); the module always adds
TPNOAUTBUF.

.. code-block:: python
    :caption: deferred reply

    def SLOWJOB(self, args):
        work.put((orvane.tpsrvgetctxdata(), args.data))
        return orvane.tpcontinue()

    def worker():                       # a thread of this server
        ctx, data = work.get()
        orvane.tpsrvsetctxdata(ctx)
        orvane.tpreturn(orvane.TPSUCCESS, 0, data)

:raise AtmiException:
    | :data:`.TPEINVAL` - the bytes are no server context.
    | :data:`.TPEPROTO` - no server runs here, or the request was answered
    | already; a global transaction is already started in this thread.
    | :data:`.TPETIME` - the request is past its caller's time-out.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.
)pbdoc",
          py::arg("ctxt"), py::arg("flags") = 0);

    m.def(
        "tpcontinue",
        [] {
            flush_held_answer();
            tpcontinue();
        },
        R"pbdoc(
Continue with the next request without tpreturn or tpforward: for a service
that captured its request's context with :func:`.tpsrvgetctxdata`, whose
reply is given later. Such a request is not answered TPESVCERR when the
service returns; one that nobody answers ends at its caller's time-out.
)pbdoc");

    m.def("tpunadvertise", orvpy_pytpunadvertise, R"pbdoc(
Withdraw a service advertised by this server.

Raises AtmiException: TPENOENT (service not advertised), TPEOS, TPESYSTEM.
)pbdoc",
          py::arg("svcname"));

    m.def("tprun", orvpy_pyrun, R"pbdoc(
Run the ATMI server process: control goes to the middleware's main loop until
the server shuts down (SIGTERM, SIGINT, ``orvadmin stop`` or ``tpexit``).

.. code-block:: python

    import sys
    import orvane as o

    class Server:
        def tpsvrinit(self, args):
            o.tpadvertise("TESTSV1", "TESTSV1", Server.TESTSV1)
            o.tpadvertise("TESTSV2")
            return 0

        def tpsvrthrinit(self, args):   # optional, per dispatch thread
            return 0

        def tpsvrthrdone(self):         # optional
            pass

        def tpsvrdone(self):
            pass

        def TESTSV1(self, args):
            return o.tpreturn(o.TPSUCCESS, 0, args.data)

        def TESTSV2(self, args):
            return o.tpreturn(o.TPSUCCESS, 0, {"data": "ok"})

    o.tprun(Server(), sys.argv)

``tpsvrinit`` does the initialisation: advertising, subscriptions, poller
set-up; ``tpsvrdone`` the clean-up. Several dispatch threads (ORV_THREADS)
run ``tpsvrthrinit``/``tpsvrthrdone`` each. When service code fails, its
caller receives TPESVCERR, the error is written to the user log, and the main
loop goes on until shutdown. A failing ``tpsvrinit`` (non-zero result or an
exception) makes ``tprun`` raise AtmiException.
)pbdoc",
          py::arg("server"), py::arg("args"));

    orvpy_add_entry(m, M_tpreturn_def);

    m.def("tpforward", orvpy_pytpforward, R"pbdoc(
Forward the request to service ``svc`` with ``data``; that service answers the
original caller. It shall be the last call of the service. ``flags`` is
reserved (0).
)pbdoc",
          py::arg("svc"), py::arg("data"), py::arg("flags") = 0);

    m.def(
        "tpexit", [] { tpexit(); }, R"pbdoc(
Shut the server down after the current service has returned through
``tpreturn`` or ``tpforward``: no new requests are taken, those in flight
finish, the services are withdrawn and ``tpsvrdone`` runs.
)pbdoc");
}
