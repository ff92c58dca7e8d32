// orvane_queue.cpp - persistent queues for Python: the TPQCTL record and
// tpenqueue/tpdequeue. Identifiers and queue names live on the Python side
// as bytes and str and are copied into the middleware record around a call.
#include "orv_pymod.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Lets Python store messages in a persistent queue and take them out again, with one control
// record carrying options in and results back. The record extends the middleware's C struct with
// Python-side copies of four character arrays; its other fields are used straight from the base.
// Each call copies the four into the base, runs the middleware with the GIL released, and copies
// them back once it succeeds. A failure skips the copy back and becomes an exception chosen from
// tperrno. The registration at the end ties the record and both calls to their Python names and
// defaults.
struct orvpy_tpqctl_t : tpqctl_t
{
    // The braces zero the base struct, so a record holds no indeterminate values before its first
    // call.
    orvpy_tpqctl_t() : tpqctl_t{} {}
    std::string pyreplyqueue;
    std::string pyfailurequeue;
    py::bytes pymsgid;
    py::bytes pycorrid;

    // Identifiers shorter than 32 bytes are padded with zeros, longer ones
    // cut; queue names are cut to 15 characters.
    void convert_to_base()
    {
        // The types of each pair select the bytes or the string overload of to_base. The GIL must
        // be held, because the bytes overload reads Python objects and may raise a Python error.
        each_mirrored([](auto &py, auto &base) { to_base(py, base); });
    }

    void convert_from_base()
    {
        // Needs the GIL as well, since it creates new bytes objects.
        each_mirrored([](auto &py, auto &base) { from_base(base, py); });
    }

private:
    // The fields kept on the Python side, each with its copy in the base.
    template <class F>
    void each_mirrored(F copy)
    {
        // Both directions run through this list, so a mirrored field added here is copied in and
        // out alike. The Python member goes first and the base array second, as both lambdas
        // expect.
        copy(pymsgid, msgid);
        copy(pycorrid, corrid);
        copy(pyreplyqueue, replyqueue);
        copy(pyfailurequeue, failurequeue);
    }

    template <size_t N>
    static void to_base(const py::bytes &src, char (&dst)[N])
    {
        char *p = nullptr;
        Py_ssize_t n = 0;
        // Asking for the length makes zero bytes inside an identifier acceptable; without a length
        // pointer Python would reject them.
        if (PyBytes_AsStringAndSize(src.ptr(), &p, &n) != 0)
            throw py::error_already_set();
        // Clearing first matters when a record is reused: a 2-byte corrid written over an earlier
        // 32-byte one would otherwise keep 30 old bytes and name a different message.
        memset(dst, 0, N);
        memcpy(dst, p, std::min<size_t>((size_t)n, N));
    }
    template <size_t N>
    static void to_base(const std::string &src, char (&dst)[N])
    {
        // Always ends the name with a NUL inside the array, so at most N - 1 bytes fit. Bytes
        // after that NUL keep their old content, which from_base does not read.
        snprintf(dst, N, "%s", src.c_str());
    }
    // identifiers whole, trailing zeros included; names up to their NUL
    template <size_t N>
    static void from_base(const char (&src)[N], py::bytes &dst)
    {
        // The original length is not recorded, so a corrid passed as b'\x01\x02' comes back as
        // those two bytes followed by 30 zeros and no longer equals the short value in Python.
        dst = py::bytes(src, N);
    }
    template <size_t N>
    static void from_base(const char (&src)[N], std::string &dst)
    {
        // The bounded length keeps the read inside the array even if the name fills it without a
        // NUL.
        dst = std::string(src, strnlen(src, N));
    }
};

// A failed queue call: its diagnostic as QmException, with the queue's own
// text or the fixed one for the code, else its error as AtmiException.
[[noreturn]] void raise_queue_failure(const tpqctl_t &ctl, bool queue_text)
{
    // Both callers get here with the GIL released, so code added to this function must not touch
    // Python objects. The exception's unwinding takes the GIL back before pybind11 translates it.
    int err = tperrno;
    // The diagnostic in the record describes this failure only when tperrno is TPEDIAGNOSTIC; with
    // other errors it is not consulted.
    if (err != TPEDIAGNOSTIC)
        throw atmi_exception(err);
    if (queue_text)
        throw qm_exception((int)ctl.diagnostic, ctl.diagmsg);
    throw qm_exception((int)ctl.diagnostic);
}

orvpy_tpqctl_t orvpy_pytpenqueue(const char *qspace, const char *qname, orvpy_tpqctl_t *ctl, py::object data,
                                 long flags)
{
    // Converting the data reads Python objects, so it comes before the GIL is released. If it
    // raises, the record has not been changed.
    atmibuf in = orv_from_py(data);
    ctl->convert_to_base();
    {
        // the record and buffer are owned by this call; no Python object is touched
        py::gil_scoped_release release;
        if (tpenqueue(const_cast<char *>(qspace), const_cast<char *>(qname), ctl, *in.pp, in.len, flags) == -1)
            raise_queue_failure(*ctl, false);
    }
    // The inner block has ended and the GIL is held again, as building the bytes objects requires.
    ctl->convert_from_base();
    // The caller's record has been updated in place too; the returned value becomes a separate
    // Python object with the same contents.
    return *ctl;
}

py::tuple orv_pytpdequeue(const char *qspace, const char *qname, orvpy_tpqctl_t *ctl, long flags)
{
    orvpy_watch_interrupts();
    // 1024 is only the starting size. tpdequeue receives the addresses of the pointer and the
    // length, so it can replace the buffer with a larger one for a longer message.
    atmibuf out("UBF", 1024);
    ctl->convert_to_base();
    {
        // may wait for a message (TPQWAIT): other Python threads run meanwhile
        py::gil_scoped_release release;
        // On failure the exception leaves before the copy back, so the caller's msgid, corrid and
        // queue names keep their Python values, while diagnostic and diagmsg are read from the
        // base that the call was given.
        if (tpdequeue(const_cast<char *>(qspace), const_cast<char *>(qname), ctl, out.pp, &out.len, flags) == -1)
            raise_queue_failure(*ctl, true);
    }
    ctl->convert_from_base();
    return py::make_tuple(*ctl, orv_to_py(out));
}

}  // namespace

void orvpy_register_atmi_queue(py::module_ &m)
{
    // msgid, corrid, replyqueue and failurequeue are bound to the Python-side members. An
    // assignment to one of them reaches the base array only when the next call converts the
    // record.
    py::class_<orvpy_tpqctl_t>(m, "TPQCTL", "Queue control record of tpenqueue and tpdequeue.")
        .def(py::init([](long flags, long deq_time, long priority, long exp_time, long urcode, long delivery_qos,
                         long reply_qos, py::bytes msgid, py::bytes corrid, const std::string &replyqueue,
                         const std::string &failurequeue) {
                 orvpy_tpqctl_t c;
                 // Clears the base part only; spreading this over the whole object would overwrite
                 // the live string and bytes members.
                 memset(static_cast<tpqctl_t *>(&c), 0, sizeof(tpqctl_t));
                 c.flags = flags;
                 c.deq_time = deq_time;
                 c.priority = priority;
                 c.exp_time = exp_time;
                 c.urcode = urcode;
                 c.delivery_qos = delivery_qos;
                 c.reply_qos = reply_qos;
                 // Lengths are not checked here: a 40-byte msgid reads back as 40 bytes until a
                 // successful call, then as 32.
                 c.pymsgid = msgid;
                 c.pycorrid = corrid;
                 c.pyreplyqueue = replyqueue;
                 c.pyfailurequeue = failurequeue;
                 return c;
             }),
             py::arg("flags") = 0, py::arg("deq_time") = 0, py::arg("priority") = 0, py::arg("exp_time") = 0,
             py::arg("urcode") = 0, py::arg("delivery_qos") = 0, py::arg("reply_qos") = 0,
             py::arg("msgid") = py::bytes(""), py::arg("corrid") = py::bytes(""), py::arg("replyqueue") = "",
             py::arg("failurequeue") = "")
        .def_readwrite("flags", &orvpy_tpqctl_t::flags, "TPQ... option bits.")
        .def_readwrite("deq_time", &orvpy_tpqctl_t::deq_time, "Reserved.")
        .def_readwrite("msgid", &orvpy_tpqctl_t::pymsgid, "Message identifier (32 bytes after a call).")
        .def_property_readonly(
            "diagnostic", [](const orvpy_tpqctl_t &c) { return (int)c.diagnostic; }, "QME... code of a failure.")
        .def_property_readonly(
            "diagmsg",
            [](const orvpy_tpqctl_t &c) {
                // Stops at the first NUL or at the array's end, so text that fills the array is
                // still read within bounds.
                return py::str(std::string(c.diagmsg, strnlen(c.diagmsg, sizeof c.diagmsg)));
            },
            "Diagnostic text of a failure.")
        .def_readwrite("priority", &orvpy_tpqctl_t::priority, "Reserved.")
        .def_readwrite("corrid", &orvpy_tpqctl_t::pycorrid, "Correlation identifier (32 bytes after a call).")
        .def_readonly("urcode", &orvpy_tpqctl_t::urcode, "User return code stored with the message.")
        .def_property_readonly(
            "cltid",
            [](const orvpy_tpqctl_t &c) {
                // Takes the whole array, zeros included, because the client identifier is binary
                // data and not text.
                return pyclientid{py::bytes(c.cltid.clientdata, sizeof c.cltid.clientdata)};
            },
            "CLIENTID of the enqueuer (after tpdequeue).")
        .def_readwrite("replyqueue", &orvpy_tpqctl_t::pyreplyqueue, "Reply queue of automatic queues.")
        .def_readwrite("failurequeue", &orvpy_tpqctl_t::pyfailurequeue, "Failure queue of automatic queues.")
        .def_readwrite("delivery_qos", &orvpy_tpqctl_t::delivery_qos, "Reserved.")
        .def_readwrite("reply_qos", &orvpy_tpqctl_t::reply_qos, "Reserved.")
        .def_readwrite("exp_time", &orvpy_tpqctl_t::exp_time, "Reserved.");

    // none(false) makes pybind11 refuse None for ctl with a TypeError, which is why the function
    // can dereference the pointer unchecked.
    m.def("tpenqueue", &orvpy_pytpenqueue,
          R"pbdoc(
Enqueue message to persistent message queue.

.. code-block:: python
    :caption: tpenqueue example

    qctl = TPQCTL()
    qctl.corrid = b'\x01\x02'
    qctl.flags = TPQCORRID
    qctl = tpenqueue("QSPACE1", "MYQ", qctl, {"data": "Some message"})

:raise AtmiException:
    | Following error codes may be present:
    | :data:`.TPEINVAL` - invalid arguments.
    | :data:`.TPETIME` - the queue space stayed busy until the time-out.
    | :data:`.TPENOENT` - the queue space cannot be reached.
    | :data:`.TPESVCFAIL`, :data:`.TPESVCERR` - queue failure.
    | :data:`.TPESYSTEM` - system error.
    | :data:`.TPEOS` - operating system error.
    | :data:`.TPEBLOCK` - the space is busy (TPNOBLOCK).
    | :data:`.TPETRAN` - transaction error.

:raise QmException:
    | :data:`.QMEINVAL` - invalid flags in the control record.
    | :data:`.QMEOS` - the file system refused (disk full, unwritable directory).
    | :data:`.QMESYSTEM` - damaged or foreign queue space file.
    | :data:`.QMEBADQUEUE` - unknown or invalid queue space or queue name.

Parameters
----------
qspace : str
    Queue space name.
qname : str
    Queue name.
ctl : TPQCTL
    Control record.
data : dict
    Input buffer dictionary.
flags : int
    Or'ed :data:`.TPNOTRAN`, :data:`.TPSIGRSTRT`, :data:`.TPNOCHANGE`,
    :data:`.TPTRANSUSPEND`, :data:`.TPNOBLOCK`, :data:`.TPNOABORT`.

Returns
-------
TPQCTL
    The control record updated with details (the assigned msgid).
)pbdoc",
          py::arg("qspace"), py::arg("qname"), py::arg("ctl").none(false), py::arg("data"), py::arg("flags") = 0);

    // Here too ctl cannot be None. The result is a pair, record first and message second, so
    // callers unpack it; an empty queue raises QmException and yields no pair.
    m.def("tpdequeue", &orv_pytpdequeue,
          R"pbdoc(
Dequeue message from persistent queue.

.. code-block:: python
    :caption: tpdequeue example

    qctl = TPQCTL()
    qctl.flags = TPQGETBYCORRID
    qctl.corrid = b'\x01\x02'
    qctl, retbuf = tpdequeue("QSPACE1", "MYQ", qctl)

:raise AtmiException:
    | Following error codes may be present:
    | :data:`.TPEINVAL` - invalid arguments.
    | :data:`.TPETIME` - no message came within the time-out (TPQWAIT).
    | :data:`.TPENOENT` - the queue space cannot be reached.
    | :data:`.TPESVCFAIL`, :data:`.TPESVCERR` - queue failure.
    | :data:`.TPESYSTEM` - system error.
    | :data:`.TPEOS` - operating system error.
    | :data:`.TPEBLOCK` - the space is busy (TPNOBLOCK).
    | :data:`.TPETRAN` - transaction error.

:raise QmException:
    | :data:`.QMEINVAL` - invalid flags in the control record.
    | :data:`.QMEOS` - the file system refused.
    | :data:`.QMESYSTEM` - damaged or foreign queue space file.
    | :data:`.QMEBADQUEUE` - unknown or invalid queue space or queue name.
    | :data:`.QMENOMSG` - no message in the queue.

Parameters
----------
qspace : str
    Queue space name.
qname : str
    Queue name.
ctl : TPQCTL
    Control record.
flags : int
    Or'ed :data:`.TPNOTRAN`, :data:`.TPSIGRSTRT`, :data:`.TPNOCHANGE`,
    :data:`.TPNOTIME`, :data:`.TPNOBLOCK`.

Returns
-------
TPQCTL
    The control record updated with details.
dict
    The message as a buffer dictionary.
)pbdoc",
          py::arg("qspace"), py::arg("qname"), py::arg("ctl").none(false), py::arg("flags") = 0);
}
