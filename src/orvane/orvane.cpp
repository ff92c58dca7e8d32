// orvane.cpp - the entry of the orvane module: the four Python exception
// types and the translator from the internal exceptions, the registration of
// every area, the exported constants, the build information and the manual.
// Importing makes no middleware call and starts no thread; it only names the
// program after its script.
#include "orv_pymod.h"

#include <Python.h>

#include <cstring>

#include "orvane_build.h"

extern const char orvpy_manual_text[];

namespace {

// Process-wide: created on the first initialisation, kept for the life of
// the process, attached again if the module is initialised a second time.
PyObject *M_AtmiException = nullptr;
PyObject *M_QmException = nullptr;
PyObject *M_UbfException = nullptr;
PyObject *M_OrvstdException = nullptr;

// self.args as a tuple (new reference), null with an error set on failure
PyObject *exception_args(PyObject *self)
{
    PyObject *args = PyObject_GetAttrString(self, "args");
    if (args == nullptr || PyTuple_Check(args))
        return args;
    PyObject *tuple = PySequence_Tuple(args);
    Py_DECREF(args);
    return tuple;
}

// `code` is args[1]; instances built by user code with other arguments give
// None rather than an error.
PyObject *OrvaneException_code(PyObject *self, void *closure)
{
    PyObject *args = exception_args(self);
    PyObject *code = nullptr;
    if (args != nullptr)
    {
        code = PySequence_GetItem(args, 1);
        Py_DECREF(args);
    }
    if (code == nullptr)
    {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return code;
}

// str(exc) is the message alone (args[0]), "" when there is none.
PyObject *OrvaneException_tp_str(PyObject *self)
{
    PyObject *args = exception_args(self);
    PyObject *msg = nullptr;
    if (args != nullptr)
    {
        msg = PySequence_GetItem(args, 0);
        Py_DECREF(args);
    }
    if (msg != nullptr && !PyUnicode_Check(msg))
    {
        PyObject *text = PyObject_Str(msg);
        Py_DECREF(msg);
        msg = text;
    }
    if (msg == nullptr)
    {
        PyErr_Clear();
        return PyUnicode_FromString("");
    }
    return msg;
}

PyGetSetDef M_code_getset[] = {
    {const_cast<char *>("code"), OrvaneException_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void register_exception(py::module_ &m, PyObject *&cls, const char *name)
{
    if (cls == nullptr)
    {
        std::string qualified = std::string("orvane.") + name;
        cls = PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr);
        if (cls == nullptr)
            throw py::error_already_set();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    type->tp_str = OrvaneException_tp_str;
    PyType_Modified(type);

    py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, M_code_getset));
    if (!descr)
        throw py::error_already_set();
    if (PyObject_SetAttrString(cls, M_code_getset[0].name, descr.ptr()) != 0)
        throw py::error_already_set();

    m.attr(name) = py::reinterpret_borrow<py::object>(cls);
}

void register_exceptions(py::module_ &m)
{
    register_exception(m, M_AtmiException, "AtmiException");
    register_exception(m, M_QmException, "QmException");
    register_exception(m, M_UbfException, "UbfException");
    register_exception(m, M_OrvstdException, "OrvstdException");
}

// Sets the pending Python error to cls(message, code). Never raises: a
// message that is not valid UTF-8 is decoded with replacement characters.
template <typename E>
void set_error(PyObject *cls, const E &e)
{
    const char *what = e.what();
    PyObject *msg = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(strlen(what)), "replace");
    PyObject *code = PyLong_FromLong(e.code());
    if (msg == nullptr || code == nullptr)
    {
        Py_XDECREF(msg);
        Py_XDECREF(code);
        return;  // the failed conversion left its own error pending
    }
    PyObject *args = PyTuple_Pack(2, msg, code);
    Py_DECREF(msg);
    Py_DECREF(code);
    if (args == nullptr)
        return;
    PyErr_SetObject(cls, args);
    Py_DECREF(args);
}

void translate(std::exception_ptr p)
{
    if (!p)
        return;
    try
    {
        std::rethrow_exception(p);
    }
    catch (const qm_exception &e)  // before its base
    {
        set_error(M_QmException, e);
    }
    catch (const atmi_exception &e)
    {
        // an interrupted call: the exception of the signal handler that ended it
        if (e.code() == TPGOTSIG && PyErr_Occurred())
            return;
        set_error(M_AtmiException, e);
    }
    catch (const ubf_exception &e)
    {
        set_error(M_UbfException, e);
    }
    catch (const orvstd_exception &e)
    {
        set_error(M_OrvstdException, e);
    }
}

#define ORVPY_CONST(name) m.attr(#name) = py::int_(static_cast<int>(name))
#define ORVPY_STR(name)   m.attr(#name) = py::str(name##_S)

void register_constants(py::module_ &m)
{
    // conversation events
    ORVPY_CONST(TPEV_DISCONIMM);
    ORVPY_CONST(TPEV_SVCERR);
    ORVPY_CONST(TPEV_SVCFAIL);
    ORVPY_CONST(TPEV_SVCSUCC);
    ORVPY_CONST(TPEV_SENDONLY);

    // event subscription flags
    ORVPY_CONST(TPEVSERVICE);
    ORVPY_CONST(TPEVQUEUE);
    ORVPY_CONST(TPEVTRAN);
    ORVPY_CONST(TPEVPERSIST);

    // log query flags
    ORVPY_CONST(TPLOGQI_GET_ORV);
    ORVPY_CONST(TPLOGQI_GET_UBF);
    ORVPY_CONST(TPLOGQI_GET_TP);
    ORVPY_CONST(TPLOGQI_EVAL_RETURN);
    ORVPY_CONST(TPLOGQI_RET_HAVDETAILED);

    // flags to service routines
    ORVPY_CONST(TPNOFLAGS);
    ORVPY_CONST(TPNOBLOCK);
    ORVPY_CONST(TPSIGRSTRT);
    ORVPY_CONST(TPNOREPLY);
    ORVPY_CONST(TPNOTRAN);
    ORVPY_CONST(TPTRAN);
    ORVPY_CONST(TPNOTIME);
    ORVPY_CONST(TPABSOLUTE);
    ORVPY_CONST(TPGETANY);
    ORVPY_CONST(TPNOCHANGE);
    ORVPY_CONST(TPCONV);
    ORVPY_CONST(TPSENDONLY);
    ORVPY_CONST(TPRECVONLY);
    ORVPY_CONST(TPREGEXMATCH);
    ORVPY_CONST(TPTRANSUSPEND);
    ORVPY_CONST(TPNOABORT);
    ORVPY_CONST(TPACK);
    ORVPY_CONST(TPU_IGN);

    // return kinds of tpreturn
    ORVPY_CONST(TPFAIL);
    ORVPY_CONST(TPSUCCESS);
    ORVPY_CONST(TPEXIT);

    // XATMI error codes
    ORVPY_CONST(TPMINVAL);
    ORVPY_CONST(TPEABORT);
    ORVPY_CONST(TPEBADDESC);
    ORVPY_CONST(TPEBLOCK);
    ORVPY_CONST(TPEINVAL);
    ORVPY_CONST(TPELIMIT);
    ORVPY_CONST(TPENOENT);
    ORVPY_CONST(TPEOS);
    ORVPY_CONST(TPEPERM);
    ORVPY_CONST(TPEPROTO);
    ORVPY_CONST(TPESVCERR);
    ORVPY_CONST(TPESVCFAIL);
    ORVPY_CONST(TPESYSTEM);
    ORVPY_CONST(TPETIME);
    ORVPY_CONST(TPETRAN);
    ORVPY_CONST(TPGOTSIG);
    ORVPY_CONST(TPERMERR);
    ORVPY_CONST(TPEITYPE);
    ORVPY_CONST(TPEOTYPE);
    ORVPY_CONST(TPERELEASE);
    ORVPY_CONST(TPEHAZARD);
    ORVPY_CONST(TPEHEURISTIC);
    ORVPY_CONST(TPEEVENT);
    ORVPY_CONST(TPEMATCH);
    ORVPY_CONST(TPEDIAGNOSTIC);
    ORVPY_CONST(TPEMIB);
    ORVPY_CONST(TPMAXVAL);

    // UBF error codes
    ORVPY_CONST(BMINVAL);
    ORVPY_CONST(BERFU0);
    ORVPY_CONST(BALIGNERR);
    ORVPY_CONST(BNOTFLD);
    ORVPY_CONST(BNOSPACE);
    ORVPY_CONST(BNOTPRES);
    ORVPY_CONST(BBADFLD);
    ORVPY_CONST(BTYPERR);
    ORVPY_CONST(BEUNIX);
    ORVPY_CONST(BBADNAME);
    ORVPY_CONST(BMALLOC);
    ORVPY_CONST(BSYNTAX);
    ORVPY_CONST(BFTOPEN);
    ORVPY_CONST(BFTSYNTAX);
    ORVPY_CONST(BEINVAL);
    ORVPY_CONST(BERFU1);
    ORVPY_CONST(BBADTBL);
    ORVPY_CONST(BBADVIEW);
    ORVPY_CONST(BVFSYNTAX);
    ORVPY_CONST(BVFOPEN);
    ORVPY_CONST(BBADACM);
    ORVPY_CONST(BNOCNAME);
    ORVPY_CONST(BEBADOP);
    ORVPY_CONST(BMAXVAL);

    // persistent-queue diagnostics
    ORVPY_CONST(QMEINVAL);
    ORVPY_CONST(QMEBADRMID);
    ORVPY_CONST(QMENOTOPEN);
    ORVPY_CONST(QMETRAN);
    ORVPY_CONST(QMEBADMSGID);
    ORVPY_CONST(QMESYSTEM);
    ORVPY_CONST(QMEOS);
    ORVPY_CONST(QMEABORTED);
    ORVPY_CONST(QMENOTA);
    ORVPY_CONST(QMEPROTO);
    ORVPY_CONST(QMEBADQUEUE);
    ORVPY_CONST(QMENOMSG);
    ORVPY_CONST(QMEINUSE);
    ORVPY_CONST(QMENOSPACE);
    ORVPY_CONST(QMERELEASE);
    ORVPY_CONST(QMEINVHANDLE);
    ORVPY_CONST(QMESHARE);

    // UBF field types and the invalid field id
    ORVPY_CONST(BFLD_SHORT);
    ORVPY_CONST(BFLD_LONG);
    ORVPY_CONST(BFLD_CHAR);
    ORVPY_CONST(BFLD_FLOAT);
    ORVPY_CONST(BFLD_DOUBLE);
    ORVPY_CONST(BFLD_STRING);
    ORVPY_CONST(BFLD_CARRAY);
    ORVPY_CONST(BFLD_PTR);
    ORVPY_CONST(BFLD_UBF);
    ORVPY_CONST(BFLD_VIEW);
    ORVPY_CONST(BBADFLDID);

    // standard-library error codes
    ORVPY_CONST(NMINVAL);
    ORVPY_CONST(NEINVALINI);
    ORVPY_CONST(NEMALLOC);
    ORVPY_CONST(NEUNIX);
    ORVPY_CONST(NEINVAL);
    ORVPY_CONST(NESYSTEM);
    ORVPY_CONST(NEMANDATORY);
    ORVPY_CONST(NEFORMAT);
    ORVPY_CONST(NETOUT);
    ORVPY_CONST(NENOCONN);
    ORVPY_CONST(NELIMIT);
    ORVPY_CONST(NEPLUGIN);
    ORVPY_CONST(NENOSPACE);
    ORVPY_CONST(NEINVALKEY);
    ORVPY_CONST(NENOENT);
    ORVPY_CONST(NEWRITE);
    ORVPY_CONST(NEEXEC);
    ORVPY_CONST(NESUPPORT);
    ORVPY_CONST(NEEXISTS);
    ORVPY_CONST(NEVERSION);
    ORVPY_CONST(NMAXVAL);

    // miscellaneous
    ORVPY_CONST(TPEX_STRING);
    ORVPY_CONST(TPMULTICONTEXTS);
    ORVPY_CONST(TPNULLCONTEXT);
    ORVPY_CONST(MIB_LOCAL);
    ORVPY_CONST(TAOK);
    ORVPY_CONST(TAUPDATED);
    ORVPY_CONST(TAPARTIAL);
    ORVPY_CONST(TPBLK_SECOND);
    ORVPY_CONST(TPBLK_NEXT);
    ORVPY_CONST(TPBLK_ALL);

    // queue flags and quality-of-service values
    ORVPY_CONST(TPQCORRID);
    ORVPY_CONST(TPQFAILUREQ);
    ORVPY_CONST(TPQBEFOREMSGID);
    ORVPY_CONST(TPQGETBYMSGIDOLD);
    ORVPY_CONST(TPQMSGID);
    ORVPY_CONST(TPQPRIORITY);
    ORVPY_CONST(TPQTOP);
    ORVPY_CONST(TPQWAIT);
    ORVPY_CONST(TPQREPLYQ);
    ORVPY_CONST(TPQTIME_ABS);
    ORVPY_CONST(TPQTIME_REL);
    ORVPY_CONST(TPQGETBYCORRIDOLD);
    ORVPY_CONST(TPQPEEK);
    ORVPY_CONST(TPQDELIVERYQOS);
    ORVPY_CONST(TPQREPLYQOS);
    ORVPY_CONST(TPQEXPTIME_ABS);
    ORVPY_CONST(TPQEXPTIME_REL);
    ORVPY_CONST(TPQEXPTIME_NONE);
    ORVPY_CONST(TPQGETBYMSGID);
    ORVPY_CONST(TPQGETBYCORRID);
    ORVPY_CONST(TPQQOSDEFAULTPERSIST);
    ORVPY_CONST(TPQQOSPERSISTENT);
    ORVPY_CONST(TPQQOSNONPERSISTENT);

    // log facilities
    ORVPY_CONST(LOG_FACILITY_ORV);
    ORVPY_CONST(LOG_FACILITY_UBF);
    ORVPY_CONST(LOG_FACILITY_TP);
    ORVPY_CONST(LOG_FACILITY_TP_THREAD);
    ORVPY_CONST(LOG_FACILITY_TP_REQUEST);
    ORVPY_CONST(LOG_FACILITY_ORV_THREAD);
    ORVPY_CONST(LOG_FACILITY_UBF_THREAD);
    ORVPY_CONST(LOG_FACILITY_ORV_REQUEST);
    ORVPY_CONST(LOG_FACILITY_UBF_REQUEST);

    // log levels
    ORVPY_CONST(log_always);
    ORVPY_CONST(log_error);
    ORVPY_CONST(log_warn);
    ORVPY_CONST(log_info);
    ORVPY_CONST(log_debug);
    ORVPY_CONST(log_dump);

    // generic status codes
    ORVPY_CONST(OVSUCCEED);
    ORVPY_CONST(OVFAIL);

    // commit-return settings
    ORVPY_CONST(TP_CMT_LOGGED);
    ORVPY_CONST(TP_CMT_COMPLETE);

    // build information, last
    ORVPY_STR(ORVPY_BLD_PRODUCT);
    ORVPY_STR(ORVPY_BLD_SYSTEM);
    ORVPY_STR(ORVPY_BLD_CONFIG);
    ORVPY_STR(ORVPY_BLD_VERSION);
    ORVPY_STR(ORVPY_BLD_RELEASE);
    ORVPY_STR(ORVPY_BLD_TAG);
    ORVPY_STR(ORVPY_BLD_BRANCH);
    ORVPY_STR(ORVPY_BLD_FLAGS);
    ORVPY_STR(ORVPY_BLD_COMMIT);
    ORVPY_STR(ORVPY_BLD_HASH);
    ORVPY_STR(ORVPY_VERSION_MAJOR);
    ORVPY_STR(ORVPY_VERSION_MINOR);
    ORVPY_STR(ORVPY_VERSION_PATCH);
    m.attr("ORVPY_VERSION_NUM") = py::int_(ORVPY_VERSION_NUM_I);
    m.attr("__version__") = py::str(ORVPY_BLD_VERSION_S);  // the package's version
}

#undef ORVPY_CONST
#undef ORVPY_STR

// The program's name is its script's, the name the operator starts and looks
// for: one name in the user log, the logger configuration and the domain's
// registry. "python -m pkg" runs pkg/__main__.py, named after pkg; "-c" and
// the interactive interpreter keep the middleware's own name.
void set_program_name()
{
    try
    {
        py::object argv = py::getattr(py::module_::import("sys"), "argv", py::none());
        if (!py::isinstance<py::list>(argv) || py::len(argv) == 0 || !py::isinstance<py::str>(argv[py::int_(0)]))
            return;
        std::string path = argv[py::int_(0)].cast<std::string>();
        if (path.empty() || path == "-c" || path == "-")
            return;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        size_t slash = path.find_last_of('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0)
            name.resize(name.size() - 3);
        if (name == "__main__" && slash != std::string::npos && slash > 0)
        {
            std::string dir = path.substr(0, slash);
            size_t up = dir.find_last_of('/');
            name = up == std::string::npos ? dir : dir.substr(up + 1);
        }
        orv_setprogname(name.c_str());
    }
    catch (py::error_already_set &)
    {
        // a name the interpreter cannot give as text: the middleware's own
    }
}

}  // namespace

PYBIND11_MODULE(orvane, m)
{
    register_exceptions(m);
    py::register_exception_translator(translate);  // tried before the defaults

    orvpy_register_ubf(m);
    orvpy_register_atmi(m);
    orvpy_register_srv(m);
    orvpy_register_tpext(m);
    orvpy_register_tplog(m);

    register_constants(m);

    m.attr("__doc__") = py::str(orvpy_manual_text);
    set_program_name();
}
