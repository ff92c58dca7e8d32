// tplog.cpp - the middleware logger for Python code: messages, dumps,
// configuration, request log files and debug handles.
//
// Text arguments: messages, titles and comments must be str (None is a
// TypeError from the binding layer); the settings of tplogconfig also take
// None, which leaves the setting unchanged like the empty string does.
#include "orv_pymod.h"

#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The binding has already converted message to a C++ string, so no Python object is touched while
// the interpreter lock is released and other Python threads can run during the write. The
// destructor of nogil takes the lock back on return. The text travels as a C string, so a message
// with an embedded NUL is cut at that point.
void log_at(int lev, const std::string &message)
{
    py::gil_scoped_release nogil;
    tplog(lev, message.c_str());
}

// None and "" both become "", the value tplogconfig takes as "leave this setting". The pointer
// borrows from the optional, which must outlive the call that uses it.
const char *text_or_empty(const std::optional<std::string> &s) { return s ? s->c_str() : ""; }

// Unlike text_or_empty this keeps the two cases apart: None gives a null pointer, while an empty
// string gives a pointer to "". The pointer is borrowed from s here as well.
const char *text_or_null(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

// file names are bytes to the system: undecodable ones survive as os.fsdecode does
py::str file_name_text(const char *name)
{
    // Creates a Python object, so the caller must hold the interpreter lock. A byte that is not
    // valid UTF-8 becomes a lone surrogate, for example 0xFF turns into U+DCFF, and os.fsencode
    // can restore it where the file system encoding is UTF-8.
    PyObject *s = PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strlen(name)), "surrogateescape");
    // Null means Python has already set its error indicator; error_already_set picks that error up
    // and carries it to the caller.
    if (!s)
        throw py::error_already_set();
    // The decoder returned a new reference, so it is stolen; borrowing it would add a second count
    // and leak the string.
    return py::reinterpret_steal<py::str>(s);
}

// Converts data to a middleware buffer, lets tplogsetreqfile work on it and converts the result
// back, so the caller sees a name or service reply stored in the buffer. With data None, buf keeps
// its default state and that is what gets converted.
py::object orvpy_tplogsetreqfile(py::object data, const std::optional<std::string> &filename,
                                 const std::optional<std::string> &filesvc)
{
    atmibuf buf;
    if (!data.is_none())
        buf = orv_from_py(data);
    {
        // The conversions before and after this block work on Python objects and need the
        // interpreter lock; the middleware call may wait for a service and runs without it. An
        // exception thrown inside unwinds through nogil, so the lock is held again when the
        // binding layer translates it.
        py::gil_scoped_release nogil;
        // Stays null unless the buffer proves to be UBF. A STRING buffer, for example, is not
        // offered to the call, so the name then has to come from filename or filesvc.
        char **pbuf = nullptr;
        // an empty handle (data None) has no buffer to ask about: null is passed
        if (*buf.pp)
        {
            // One byte more than the longest type name, all zero, so strcmp finds a terminator
            // even when the name fills XATMI_TYPE_LEN.
            char type[XATMI_TYPE_LEN + 1] = {0};
            if (tptypes(*buf.pp, type, nullptr) == -1)
            {
                ORVPY_LOG(log_error, "Invalid buffer type");
                // pybind11 turns std::invalid_argument into a Python ValueError, so this case does
                // not arrive as an AtmiException.
                throw std::invalid_argument("Invalid buffer type");
            }
            // The address of the handle's own pointer is passed, not a copy: if the call puts
            // another buffer there, buf refers to the new one when it is converted back.
            if (strcmp(type, "UBF") == 0)
                pbuf = buf.pp;
        }
        if (tplogsetreqfile(pbuf, const_cast<char *>(text_or_null(filename)),
                            const_cast<char *>(text_or_null(filesvc))) == -1)
            throw atmi_exception(tperrno);
    }
    return orv_to_py(buf);
}

py::str orvpy_tploggetbufreqfile(py::object data)
{
    atmibuf buf = orv_from_py(data);
    // Room for 1024 bytes and the terminator; the call is told the full size.
    char name[1025] = {0};
    {
        py::gil_scoped_release nogil;
        if (tploggetbufreqfile(*buf.pp, name, sizeof name) != 0)
            throw atmi_exception(tperrno);
    }
    return file_name_text(name);
}

// The name is removed from the buffer held by buf, and that buffer is the return value, so the
// caller should go on with the result. On failure the exception leaves before the conversion and
// nothing is returned.
py::object orvpy_tplogdelbufreqfile(py::object data)
{
    atmibuf buf = orv_from_py(data);
    {
        py::gil_scoped_release nogil;
        if (tplogdelbufreqfile(*buf.pp) != 0)
            throw atmi_exception(tperrno);
    }
    return orv_to_py(buf);
}

void orvpy_tplogconfig(int logger, int lev, const std::optional<std::string> &debug_string,
                       const std::optional<std::string> &module, const std::optional<std::string> &new_file)
{
    // Carries the error code out of the unlocked block. Nerror is read straight after the failing
    // call, before taking the interpreter lock back can run anything else, and the exception is
    // built once the lock is held.
    int err = 0;
    {
        py::gil_scoped_release nogil;
        if (tplogconfig(logger, lev, text_or_empty(debug_string), text_or_empty(module), text_or_empty(new_file)) != 0)
            err = Nerror;
    }
    if (err)
        throw orvstd_exception(err);
}

int orvpy_tplogqinfo(int lev, long flags)
{
    int ret, err = 0;
    {
        py::gil_scoped_release nogil;
        ret = tplogqinfo(lev, flags);
        if (ret == -1)
            err = Nerror;
    }
    if (ret == -1)
        throw orvstd_exception(err);
    // Zero is a valid answer and not an error; -1 alone raises. With active level 5 the top byte
    // makes the result 0x05000000 plus the lower bits, and result >> 24 gives 5.
    return ret;
}

void orvpy_tplogdump(int lev, const std::string &comment, const py::bytes &data)
{
    std::string copy = data;  // all bytes, NULs included, before the lock is let go
    py::gil_scoped_release nogil;
    // The data goes with an explicit length, so NUL bytes are dumped like others, while comment
    // ends at its first NUL.
    tplogdump(lev, comment.c_str(), copy.data(), static_cast<int>(copy.size()));
}

void orvpy_tplogdumpdiff(int lev, const std::string &comment, const py::bytes &data1, const py::bytes &data2)
{
    // Both copies are made while the interpreter lock is still held, since reading a bytes object
    // needs it; nogil must stay below this line.
    std::string a = data1, b = data2;
    // The shorter length bounds the comparison so that neither string is read past its end. With
    // 20 and 16 bytes, 16 are compared and the last 4 of the longer one are not reported.
    int len = static_cast<int>(a.size() < b.size() ? a.size() : b.size());
    py::gil_scoped_release nogil;
    tplogdumpdiff(lev, comment.c_str(), a.data(), b.data(), len);
}

// Takes a plain string, so None is refused here, unlike in tplogsetreqfile. No buffer or service
// is involved and no result is checked.
void orvpy_tplogsetreqfile_direct(const std::string &filename)
{
    py::gil_scoped_release nogil;
    tplogsetreqfile_direct(filename.c_str());
}

py::str orvpy_tploggetreqfile()
{
    // The zero fill matters because the call's result is not examined: if nothing is written, name
    // is still a valid empty string.
    char name[1025] = {0};
    {
        py::gil_scoped_release nogil;
        tploggetreqfile(name, sizeof name);
    }
    return file_name_text(name);
}

void orvpy_tplogclosereqfile()
{
    py::gil_scoped_release nogil;
    tplogclosereqfile();
}

void orvpy_tplogclosethread()
{
    py::gil_scoped_release nogil;
    tplogclosethread();
}

// The logger stays locked after this returns. Each handle that is not None has to be given to
// tplogfpunlock, or other threads writing to that log stay blocked.
py::object orvpy_tplogfplock(int lev, long flags)
{
    orv_debug_t *dbg;
    {
        // waiting for a holder that itself waits for the interpreter lock would never end
        py::gil_scoped_release nogil;
        dbg = tplogfplock(lev, flags);
    }
    if (!dbg)
        return py::none();
    // The logger's address travels through Python as an integer; tplogfpget and tplogfpunlock cast
    // it back to the pointer.
    return py::cast(pyorvdebugptr{reinterpret_cast<long>(dbg)});
}

// Call it between tplogfplock and tplogfpunlock. None from a refused lock does not convert to the
// handle reference and raises TypeError, so callers must test for it first.
int orvpy_tplogfpget(const pyorvdebugptr &dbg, long flags)
{
    FILE *fp = tplogfpget(reinterpret_cast<orv_debug_t *>(dbg.ptr), flags);
    if (!fp)
        throw orvstd_exception(Nerror);
    // This is the descriptor of the logger's own FILE, not a duplicate; closing it from Python
    // would close the log underneath the logger.
    return fileno(fp);
}

// The handle is const and keeps its address after the unlock, so the caller must treat it as
// spent.
void orvpy_tplogfpunlock(const pyorvdebugptr &dbg) { tplogfpunlock(reinterpret_cast<orv_debug_t *>(dbg.ptr)); }

void orvpy_tplogprintubf(int lev, const std::string &title, py::object data)
{
    // Declared before nogil on purpose: locals are destroyed in reverse order, so the interpreter
    // lock is back before buf is released.
    atmibuf buf = orv_from_py(data);
    py::gil_scoped_release nogil;
    tplogprintubf(lev, const_cast<char *>(title.c_str()), reinterpret_cast<UBFH *>(*buf.pp));
}

}  // namespace

void orvpy_register_tplog(py::module_ &m)
{
    // Registered ahead of the functions that use it, so their generated signatures show the Python
    // name. No constructor is bound, so Python code obtains handles from tplogfplock and cannot
    // build one from an address.
    py::class_<pyorvdebugptr>(m, "OrvDebugHandle", "Locked logger of the user topic, from tplogfplock")
        .def_readonly("ptr", &pyorvdebugptr::ptr, "Address of the middleware's logger");

    // This and the next four bindings fix the level in a small lambda and share log_at; tplog
    // binds log_at itself and takes the level from the caller.
    m.def(
        "tplog_debug", [](const std::string &message) { log_at(log_debug, message); },
        "Print a debug message (level 5) to the log.", py::arg("message"));
    m.def(
        "tplog_info", [](const std::string &message) { log_at(log_info, message); },
        "Print an info message (level 4) to the log.", py::arg("message"));
    m.def(
        "tplog_warn", [](const std::string &message) { log_at(log_error, message); },
        "Print a warning message to the log (written at level 2, like errors).", py::arg("message"));
    m.def(
        "tplog_error", [](const std::string &message) { log_at(log_error, message); },
        "Print an error message (level 2) to the log.", py::arg("message"));
    m.def(
        "tplog_always", [](const std::string &message) { log_at(log_error, message); },
        "Print a fatal (\"always\") message to the log (written at level 2).", py::arg("message"));
    m.def("tplog", &log_at,
          R"(Print a message to the log at the given level.

lev is one of log_dump, log_debug, log_info, log_warn, log_error,
log_always or a number from 1 to 6.)",
          py::arg("lev"), py::arg("message"));
    // No argument has a default, so a setting to be left alone must be passed explicitly as -1, ""
    // or None.
    m.def("tplogconfig", &orvpy_tplogconfig,
          R"(Configure the logger.

logger: bitwise OR of LOG_FACILITY_* flags naming the topics (process,
thread or request level); lev: level to set, -1 to leave it; debug_string:
a debug string as in the logger configuration file ("tp=4 file=/tmp/a.log"),
empty to leave; module: module name shown in the lines, empty to leave;
new_file: new log file, empty to leave.
Raises OrvstdException (NEFORMAT bad debug string, NEINVAL bad logger or
level, NESYSTEM file that cannot be opened: logging goes on to stderr).

Example: tplogconfig(LOG_FACILITY_TP, -1, "tp=4", "", "/dev/stdout")
sends the user topic to standard output at level 4.)",
          py::arg("logger"), py::arg("lev"), py::arg("debug_string"), py::arg("module"), py::arg("new_file"));
    m.def("tplogqinfo", &orvpy_tplogqinfo,
          R"(Query the logger.

flags: exactly one of TPLOGQI_GET_ORV, TPLOGQI_GET_UBF, TPLOGQI_GET_TP,
optionally OR-ed with TPLOGQI_EVAL_RETURN. The result holds the facility
bit of the active logger of that topic in its low 16 bits (mask
0x0000ffff), possibly TPLOGQI_RET_HAVDETAILED, and the active level in its
top byte (result >> 24). It is 0 when lev is above the active level,
unless TPLOGQI_EVAL_RETURN is given.
Raises OrvstdException (NEINVAL bad flags).)",
          py::arg("lev"), py::arg("flags"));
    // An omitted filename or filesvc arrives as "", while an explicit None reaches the middleware
    // as a null pointer.
    m.def("tplogsetreqfile", &orvpy_tplogsetreqfile,
          R"(Redirect the calling thread's logger to a request file.

The name comes from the buffer, from filename, or from the file name
service filesvc. data is a UBF buffer searched for OV_NREQLOGFILE, or used
to call filesvc when the field is absent; it may be None or empty.
filename and filesvc may be None or empty. If the service fails with
TPESVCFAIL an exception is raised and the changes the service made to the
buffer are lost. Returns the buffer passed in and/or used for the service
call (a filename given is stored in a UBF buffer), or a NULL buffer when no
buffer was used.
Raises AtmiException (TPEINVAL, TPENOENT service not available, TPETIME,
TPESVCFAIL, TPESVCERR, TPESYSTEM, TPEOS).

Example: tplogsetreqfile(None, "/tmp/req_1111", None); tplog_info("OK")
writes to that file; tplogclosereqfile().)",
          py::arg("data"), py::arg("filename") = "", py::arg("filesvc") = "");
    m.def("tplogsetreqfile_direct", &orvpy_tplogsetreqfile_direct,
          "Set the calling thread's request log file by name (preferably not the process's log file).",
          py::arg("filename") = "");
    m.def("tploggetbufreqfile", &orvpy_tploggetbufreqfile,
          R"(Request log file name stored in the UBF buffer (field OV_NREQLOGFILE).

Raises AtmiException (TPENOENT name absent or UBF error, TPEINVAL invalid
UBF buffer).)",
          py::arg("data"));
    m.def("tploggetreqfile", &orvpy_tploggetreqfile,
          "Current request log file of the calling thread, or an empty string when there is none.");
    m.def("tplogdelbufreqfile", &orvpy_tplogdelbufreqfile,
          R"(Remove the request log file name from the UBF buffer and return the
changed buffer. Raises AtmiException (TPENOENT name absent or UBF error,
TPEINVAL invalid UBF buffer).)",
          py::arg("data"));
    m.def("tplogclosereqfile", &orvpy_tplogclosereqfile, "Close the calling thread's request log file.");
    m.def("tplogclosethread", &orvpy_tplogclosethread,
          R"(Close the calling thread's own log file.

Example: tplogconfig(LOG_FACILITY_TP_THREAD, -1, "tp=4", "", "/tmp/thread.log"),
tplog_info("in my file"), tplogclosethread().)");
    m.def("tplogdump", &orvpy_tplogdump,
          R"(Dump bytes to the log: the title (comment) with the byte count, then
lines of 16 bytes as offset, hexadecimal and printable characters.)",
          py::arg("lev"), py::arg("comment"), py::arg("data"));
    m.def("tplogdumpdiff", &orvpy_tplogdumpdiff,
          R"(Compare two byte strings over their common length and log the
differing lines of both, marked "<" (data1) and ">" (data2).)",
          py::arg("lev"), py::arg("comment"), py::arg("data1"), py::arg("data2"));
    // Called without arguments, it asks for the handle with lev -1, which skips the level test.
    m.def("tplogfplock", &orvpy_tplogfplock,
          R"(Lock the user topic's logger and return its handle.

While it is locked no other thread writes to that log. Returns None when
lev is above the configured level; lev -1 gets the handle without the
level test. flags are reserved.)",
          py::arg("lev") = -1, py::arg("flags") = 0);
    m.def("tplogfpget", &orvpy_tplogfpget,
          R"(File descriptor of the logger locked by tplogfplock.

Example: h = tplogfplock(log_debug); fd = tplogfpget(h);
os.write(fd, b"raw\n"); os.fsync(fd); tplogfpunlock(h))",
          py::arg("dbg"), py::arg("flags") = 0);
    m.def("tplogfpunlock", &orvpy_tplogfpunlock, "Unlock a handle locked by tplogfplock.", py::arg("dbg"));
    m.def("tplogprintubf", &orvpy_tplogprintubf,
          "Print a UBF buffer to the log under the given title, one field per line.", py::arg("lev"), py::arg("title"),
          py::arg("data"));
}
