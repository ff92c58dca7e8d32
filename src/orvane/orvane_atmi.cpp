// orvane_atmi.cpp - the client side of the module: the XATMI client
// functions (service calls, events and unsolicited notifications, joining,
// settings, contexts, export/import and encryption) and the event control
// record; the call result records are in orvane_records.cpp.
#include "orv_pymod.h"
#include <xa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// The connection record of an Oracle XA driver's tpgetconn().
constexpr uint32_t ORVPY_XAO_MAGIC = 0x1fca8e4c;
// View of the memory behind the pointer that tpgetconn() returns, used by the xaoSvcCtx binding.
// The pointer is only cast to this type, so the order and types of the fields have to agree with
// what the driver lays out; adding, removing or retyping a field here shifts the ones after it.
struct orvpy_xaoconn_t
{
    // Compared with ORVPY_XAO_MAGIC before the other fields are used, because the void pointer
    // itself says nothing about what it points to.
    uint32_t magic;
    long version;
    // A function of the driver, called by the binding with a null argument. It may itself be null,
    // which the binding checks before the call.
    uintptr_t (*xaoSvcCtx)(void *);
};
}  // namespace

// Declared between the unnamed namespaces, not inside one: there the name would get internal
// linkage and would no longer refer to the external C function.
extern "C" void *tpgetconn(void);

namespace {

// ---- event control record ----------------------------------------------------------

// At most 30 bytes, cut where a character ends, so that the name reads back
// as the text it was.
void copy_name(char (&dst)[31], const py::object &name)
{
    // None leaves dst as it was, so the caller has to hand in an area that is already zeroed;
    // register_evctl does so, and None then reads back as an empty name.
    if (name.is_none())
        return;
    // The cast gives UTF-8 bytes, so the limit counts bytes and not characters. An object that is
    // not text or bytes makes the cast throw, and no record is built.
    std::string v = name.cast<std::string>();
    // For a name of 29 ASCII letters and one two-byte character, v.size() is 31 and n starts at
    // 30. v[30] is a continuation byte (10xxxxxx), so n drops to 29; v[29] is a lead byte and the
    // loop stops. The 29 letters are copied and the split character is dropped whole. A name of up
    // to 30 bytes has n equal to v.size(), so the loop does not run and v is not read past its
    // end.
    size_t n = std::min(v.size(), sizeof dst - 1);
    while (n > 0 && n < v.size() && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80)
        n--;
    memcpy(dst, v.data(), n);
    // n is at most 30, the last index of the 31-byte field, so there is room for the terminator
    // even after a cut.
    dst[n] = '\0';
}

// The inverse of copy_name. strnlen keeps the scan inside the field even if no zero byte is found,
// and "replace" turns bytes that are not valid UTF-8 into replacement characters, so that reading
// a property does not fail on them.
py::str name_text(const char (&src)[31])
{
    return py::str(py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(src, static_cast<Py_ssize_t>(strnlen(src, sizeof src)), "replace")));
}

// The record is filled once, in the constructor, and Python sees its fields through read-only
// properties. A different subscription therefore needs a new TPEVCTL, and no name can get into the
// record without passing through copy_name.
void register_evctl(py::module_ &m)
{
    py::class_<TPEVCTL>(m, "TPEVCTL", "Event control record of tpsubscribe.")
        .def(py::init([](long flags, py::object name1, py::object name2) {
                 TPEVCTL ctl;
                 // Has to come before the copy_name calls, which write nothing for None and do not
                 // pad a short name. It also gives a defined value to the fields that are not set
                 // here.
                 memset(&ctl, 0, sizeof ctl);
                 ctl.flags = flags;
                 copy_name(ctl.name1, name1);
                 copy_name(ctl.name2, name2);
                 return ctl;
             }),
             py::arg("flags") = 0, py::arg("name1") = py::none(), py::arg("name2") = py::none())
        .def_property_readonly(
            "flags", [](const TPEVCTL &c) { return c.flags; }, "TPEVSERVICE, optionally TPEVPERSIST.")
        .def_property_readonly(
            "name1", [](const TPEVCTL &c) { return name_text(c.name1); }, "Data field 1: the service to call.")
        .def_property_readonly(
            "name2", [](const TPEVCTL &c) { return name_text(c.name2); }, "Data field 2: reserved.");
}

// ---- export and import ------------------------------------------------------------------

py::object orvpy_pytpexport(py::object ibuf, long flags)
{
    // The Python dictionary becomes a middleware buffer first; the loop below then exports that
    // same buffer on each attempt, so a retry converts nothing again.
    atmibuf in = orv_from_py(ibuf);
    // A first guess meant to make a retry rare: a buffer with a length of 100 starts with an area
    // of 712 bytes, one with a length of 1000 with 2512.
    long size = 2 * in.len + 512;
    std::unique_ptr<char[]> area;
    long olen = 0;
    // The middleware refuses an area that is too small with TPELIMIT and
    // reports the size it needs: retry once or twice with that size.
    for (int attempt = 0;; attempt++)
    {
        area.reset(new char[static_cast<size_t>(size)]);  // written by tpexport, NUL included
        // olen goes in as the capacity of the area and comes out as the length written or needed,
        // so it has to be set again before each attempt.
        olen = size;
        if (tpexport(*in.pp, in.len, area.get(), &olen, flags) != -1)
            break;
        int err = tperrno;
        // A retry makes sense only for TPELIMIT with a reported size above the present one;
        // otherwise the next call would meet the same area and fail alike. Attempts 0 and 1 may be
        // followed by another, attempt 2 may not, so tpexport is called at most three times and
        // the loop ends even if the reported size keeps growing.
        if (err != TPELIMIT || olen <= size || attempt >= 2)
            throw atmi_exception(err);
        ORVPY_LOG(log_debug, "Export needs %ld bytes, area had %ld: retrying", olen, size);
        // With an area of 712 bytes and a reported need of 900, the next attempt gets 901. The old
        // area is released by reset() at the top of the loop; nothing from it is carried over.
        size = olen + 1;
    }
    // The length counts the closing NUL, which Python must not see, hence olen - 1 below. The
    // lower bound of 1 keeps that subtraction from going negative and turning into a huge size_t:
    // a reported 0 gives an empty result. The upper bound keeps the read inside the area.
    olen = std::clamp(olen, 1L, size);
    if (flags != 0)
        return py::str(area.get(), static_cast<size_t>(olen - 1));
    // Built from a pointer and a length, so zero bytes inside the exported form are kept instead
    // of ending it early.
    return py::bytes(area.get(), static_cast<size_t>(olen - 1));
}

py::object orvpy_pytpimport(const std::string &istr, long flags)
{
    // the import makes a buffer of its own type; one to keep is needed only
    // when TPEX_NOCHANGE is to keep its type
    atmibuf out;
    if (flags & TPEX_NOCHANGE)
        out.reinit("UBF", nullptr, 1024);
    long olen = 0;
    // The input goes in with its explicit size, so it may contain zero bytes. The const_cast only
    // satisfies the C signature, which takes a plain char pointer.
    if (tpimport(const_cast<char *>(istr.data()), static_cast<long>(istr.size()), out.pp, &olen, flags) == -1)
        throw atmi_exception(tperrno);
    out.len = olen;  // the imported buffer's own length (a CARRAY is read by it)
    return orv_to_py(out);
}

// ---- encryption -----------------------------------------------------------------------------

using crypt_fn = int (*)(char *, long, char *, long *, long);

// Shared by the bytes forms of tpencrypt and tpdecrypt. `extra` is the room the result may need
// beyond the input: tpencrypt passes 20, so 100 bytes get an area of 120; tpdecrypt passes 1, so
// the area is not empty even for empty input. The result is returned by length and may contain
// zero bytes.
py::bytes crypt_bytes(crypt_fn fn, py::bytes input, long flags, long extra)
{
    // Base64 text belongs to the str overloads, which add this flag themselves. Here it is refused
    // before anything is allocated; pybind11 turns std::invalid_argument into ValueError.
    if (flags & TPEX_STRING)
    {
        ORVPY_LOG(log_error, "TPEX_STRING flag may not be used in bytes input mode");
        throw std::invalid_argument("TPEX_STRING flag may not be used in bytes input mode");
    }
    // A copy owned by this function: the C function wants a writable pointer, and it runs without
    // the interpreter lock, when memory of a Python object is better left alone.
    std::string in = input;
    tempbuf out(static_cast<long>(in.size()) + extra);
    // fn overwrites out.size with the length of the result, so the size of the area has to be
    // remembered before the call.
    long capacity = out.size;
    {
        // The inner block limits the time without the lock. It is taken again when the block ends,
        // also when the throw leaves it, so the bytes object below and the translation of the
        // exception both run with the lock held.
        py::gil_scoped_release release;
        if (fn(in.data(), static_cast<long>(in.size()), out.buf, &out.size, flags) != 0)
            throw atmi_exception(tperrno);
    }
    // The reported length is kept within 0 and the size of the area before the cast; a negative
    // value would otherwise become an enormous count, and a larger one would read past the end.
    return py::bytes(out.buf, static_cast<size_t>(std::clamp(out.size, 0L, capacity)));
}

// Text in the interpreter's locale encoding (surrogateescape), so that any
// str encrypts; the middleware works on the Base64 form.
std::string locale_bytes(py::str input)
{
    PyObject *b = PyUnicode_EncodeLocale(input.ptr(), "surrogateescape");
    // The codec has already set a Python error when it refuses a text; error_already_set carries
    // that error on to the caller unchanged.
    if (b == nullptr)
        throw py::error_already_set();
    // The encoder returns a new reference. Stealing it makes raw its owner, so it is released on
    // return, after its bytes were copied into the std::string.
    py::bytes raw = py::reinterpret_steal<py::bytes>(b);
    return raw;
}

// The text the middleware wrote: up to the first zero byte, never past the
// area or the reported length.
std::string area_text(const tempbuf &out, long capacity)
{
    // Two limits apply, first the reported length and then the first zero byte. With a capacity of
    // 41, a reported length of 41 and a NUL at index 40, the result has 40 characters; without a
    // zero byte the scan stops at n.
    long n = std::clamp(out.size, 0L, capacity);
    return std::string(out.buf, strnlen(out.buf, static_cast<size_t>(n)));
}

// The str forms: the text goes in as locale bytes with TPEX_STRING added,
// and comes back as the text the middleware wrote into an area of `size`.
std::string crypt_text(crypt_fn fn, const std::string &in, long size, long flags)
{
    // The caller chooses the size, because encrypting lengthens the text and decrypting shortens
    // it. As in crypt_bytes, the capacity is saved before the call overwrites out.size, and only
    // memory owned by C++ is used while the lock is released.
    tempbuf out(size);
    long capacity = out.size;
    {
        py::gil_scoped_release release;
        // TPEX_STRING is or'ed in here, so both str forms work on Base64 whether or not the caller
        // gave the flag; the other flags pass through unchanged.
        if (fn(const_cast<char *>(in.data()), static_cast<long>(in.size()), out.buf, &out.size, flags | TPEX_STRING) !=
            0)
            throw atmi_exception(tperrno);
    }
    return area_text(out, capacity);
}

py::str tpencrypt_str(py::str input, long flags)
{
    std::string in = locale_bytes(input);
    // The length in encoded bytes, not in characters, as that is what gets encrypted. For n = 10
    // the area is 4 * ((10 + 22) / 3) + 1 = 41 bytes: 30 bytes of data make 40 Base64 characters,
    // plus the NUL. The 22 is the 20 added bytes and 2 more that make the integer division round
    // up.
    long n = static_cast<long>(in.size());
    // room for the Base64 form of n + 20 bytes and a NUL
    return py::str(crypt_text(tpencrypt, in, 4 * ((n + 22) / 3) + 1, flags));
}

py::str tpdecrypt_str(py::str input, long flags)
{
    std::string in = locale_bytes(input);
    // Base64 spends four characters on three bytes, so the decrypted text is shorter than its
    // input and the input length plus one for the NUL is enough: 40 characters hold at most 30
    // bytes and get an area of 41. The text ends before the first zero byte, which suits the
    // locale decoder below, as that accepts no embedded zeros and expects one right after the
    // text, where std::string keeps it.
    std::string text = crypt_text(tpdecrypt, in, static_cast<long>(in.size()) + 1, flags);
    // decoded the way tpencrypt encoded it, so every str comes back equal
    PyObject *s = PyUnicode_DecodeLocaleAndSize(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    // Null means that the decoder has set a Python error, which is passed on as it is. Otherwise
    // the new reference is handed to the returned str without another count.
    if (s == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// ---- conversations ------------------------------------------------------------------
// The call pattern of the service calls; a conversation event (TPEEVENT) is
// an ordinary outcome: tpsend and tprecv return it in `revent` instead of
// raising.

int orvpy_pytpconnect(const char *svc, py::object idata, long flags)
{
    // Converted before the lock is released, because this reads Python objects. The order of the
    // two declarations also matters at the end: locals are destroyed in reverse, so the lock is
    // taken back before the buffer is given up. The other calls that send data keep the same
    // order.
    atmibuf in = orv_from_py(idata);
    py::gil_scoped_release release;
    int rc = tpconnect(const_cast<char *>(svc), *in.pp, in.len, flags);
    // Only -1 is a failure; any other value is the descriptor that tpsend, tprecv and tpdiscon
    // take.
    if (rc == -1)
        throw atmi_exception(tperrno);
    return rc;
}

pytpsendret orvpy_pytpsend(int cd, py::object idata, long flags)
{
    atmibuf in = orv_from_py(idata);
    // Starts at 0, the value the caller gets as "no event" if tpsend does not write one.
    long revent = 0;
    int saved;
    long urcode;
    {
        py::gil_scoped_release release;
        int rc = tpsend(cd, *in.pp, in.len, flags, &revent);
        // Both status values are copied at once, while still inside the block, so that nothing run
        // afterwards, such as taking the lock back, can change what is reported for this call.
        saved = tperrno;
        urcode = tpurcode;
        // TPEEVENT also comes with rc -1 but is let through, and the caller then finds TPEEVENT in
        // the first field and the event in revent. Any other error is thrown using the saved code,
        // not a fresh read of tperrno.
        if (rc == -1 && saved != TPEEVENT)
            throw atmi_exception(saved);
    }
    return pytpsendret{saved, urcode, revent};
}

// Works like orvpy_pytpsend, with the data flowing the other way: tprecv fills the buffer and its
// length without the lock, and the conversion to Python waits until the lock is held again.
pytprecvret orvpy_pytprecv(int cd, long flags)
{
    atmibuf out("NULL", 0L);
    long revent = 0;
    int saved;
    long urcode;
    {
        py::gil_scoped_release release;
        int rc = tprecv(cd, out.pp, &out.len, flags, &revent);
        saved = tperrno;
        urcode = tpurcode;
        // After an event the function goes on to the conversion below, because an event can bring
        // a buffer, for instance the reply of the service with TPEV_SVCSUCC.
        if (rc == -1 && saved != TPEEVENT)
            throw atmi_exception(saved);
    }
    pytprecvret ret;
    ret.pytperrno = saved;
    ret.pytpurcode = urcode;
    ret.revent = revent;
    // Has to stay after the inner block: it creates Python objects, which needs the lock. The
    // status fields were saved before it, so the conversion cannot affect them.
    ret.data = orv_to_py(out);
    return ret;
}

void register_conversations(py::module_ &m)
{
    m.def("tpconnect", &orvpy_pytpconnect,
          R"pbdoc(
Connect to conversational service.

The connection carries half-duplex data exchanged with :func:`.tpsend` and
:func:`.tprecv`: the side that holds control sends, the other receives.

.. code-block:: python
    :caption: tpconnect example

    cd = tpconnect("TALK", {"data": "hello"}, TPSENDONLY)
    tpsend(cd, {"data": "your turn"}, TPRECVONLY)
    tperrno, tpurcode, revent, data = tprecv(cd)

:raise AtmiException:
    | Following error codes may be present:
    | :data:`.TPEINVAL` - invalid arguments (give one of TPSENDONLY, TPRECVONLY).
    | :data:`.TPENOENT` - no such service.
    | :data:`.TPELIMIT` - maximum number of open connections reached.
    | :data:`.TPESVCERR` - service error.
    | :data:`.TPESYSTEM` - system error.
    | :data:`.TPEOS` - operating system error.
    | :data:`.TPETRAN` - transaction error.
    | :data:`.TPEITYPE` - the service does not accept the input type.

Parameters
----------
svc : str
    Service name.
idata : dict
    Buffer sent with the connection request.
flags : int
    Or'ed :data:`.TPNOTRAN`, :data:`.TPSIGRSTRT`, :data:`.TPNOTIME`,
    :data:`.TPSENDONLY`, :data:`.TPRECVONLY`.

Returns
-------
int
    The conversation descriptor.
)pbdoc",
          py::arg("svc"), py::arg("idata"), py::arg("flags") = 0);

    m.def("tpsend", &orvpy_pytpsend,
          R"pbdoc(
Send conversational data to connected peer.

On TPEEVENT no exception is raised: the event is returned in ``revent``;
without an event ``revent`` is 0.

.. code-block:: python
    :caption: tpsend example

    tperrno, tpurcode, revent = tpsend(cd, {"data": "more"})

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments.
    | :data:`.TPETIME` - time-out.
    | :data:`.TPESYSTEM` - system error.
    | :data:`.TPEOS` - operating system error.
    | :data:`.TPEPROTO` - the process is in receive mode.
    | :data:`.TPEBLOCK` - the send would block (TPNOBLOCK).
    | :data:`.TPEBADDESC` - not an open conversation.

Parameters
----------
cd : int
    Conversation descriptor.
idata : dict
    Buffer to send.
flags : int
    Or'ed :data:`.TPRECVONLY` (hand control over), :data:`.TPNOBLOCK`,
    :data:`.TPSIGRSTRT`, :data:`.TPNOTIME`.

Returns
-------
int
    tperrno: 0 or TPEEVENT.
int
    tpurcode: meaningful with TPEV_SVCFAIL and TPEV_SVCSUCC, else the
    previous value.
int
    revent: :data:`.TPEV_DISCONIMM`, :data:`.TPEV_SENDONLY`,
    :data:`.TPEV_SVCERR`, :data:`.TPEV_SVCFAIL`, :data:`.TPEV_SVCSUCC`, or 0.
)pbdoc",
          py::arg("cd"), py::arg("idata"), py::arg("flags") = 0);

    m.def("tprecv", &orvpy_pytprecv,
          R"pbdoc(
Receive conversation data block.

On TPEEVENT no exception is raised: the event is returned in ``revent``
with the buffer that came with it (the service's reply for TPEV_SVCSUCC and
TPEV_SVCFAIL).

.. code-block:: python
    :caption: tprecv example

    tperrno, tpurcode, revent, data = tprecv(cd)
    if revent == TPEV_SENDONLY:
        tpsend(cd, {"data": "my turn"})

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments.
    | :data:`.TPETIME` - time-out.
    | :data:`.TPESYSTEM` - system error.
    | :data:`.TPEOS` - operating system error.
    | :data:`.TPEPROTO` - the process holds control (send mode).
    | :data:`.TPEBLOCK` - nothing has arrived (TPNOBLOCK).
    | :data:`.TPEBADDESC` - not an open conversation.

Parameters
----------
cd : int
    Conversation descriptor.
flags : int
    Or'ed :data:`.TPNOBLOCK`, :data:`.TPSIGRSTRT`, :data:`.TPNOTIME`.

Returns
-------
int
    tperrno: 0 or TPEEVENT.
int
    tpurcode.
int
    revent (0 when no event).
dict
    The received buffer dictionary.
)pbdoc",
          py::arg("cd"), py::arg("flags") = 0);

    m.def(
        "tpdiscon",
        [](int cd) {
            py::gil_scoped_release release;
            if (tpdiscon(cd) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Forced disconnect of a conversation, callable by either peer: the other side
gets :data:`.TPEV_DISCONIMM`.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPEOS`, :data:`.TPEBADDESC`.

Parameters
----------
cd : int
    Conversation descriptor.
)pbdoc",
        py::arg("cd") = 0);
}

// pybind11 hands None to a pointer parameter as a null pointer. This turns that case into a
// TypeError before the handle is dereferenced; tpsetctxt and tpfreectxt both go through it.
const pytpcontext &context_arg(const pytpcontext *ctx)
{
    if (ctx == nullptr)
        throw py::type_error("a TPCONTEXT_T is required, not None");
    return *ctx;
}

// ---- events and unsolicited notifications -------------------------------------------

int orvpy_pytppost(const char *eventname, py::object data, long flags)
{
    atmibuf in = orv_from_py(data);
    // the deliveries may take long; nothing Python is touched meanwhile
    py::gil_scoped_release release;
    int rc = tppost(const_cast<char *>(eventname), *in.pp, in.len, flags);
    if (rc == -1)
        throw atmi_exception(tperrno);
    return rc;
}

void orvpy_pytpnotify(const pyclientid *clientid, py::object idata, long flags)
{
    orvpy_watch_interrupts();
    // Checked before the data is converted and before the id is read, since None arrives here as a
    // null pointer.
    if (clientid == nullptr)
        throw py::type_error("tpnotify: a CLIENTID is required, not None");
    atmibuf in = orv_from_py(idata);
    std::string id = clientid->pycltid;
    // The id comes from a Python object, so its length is not fixed by its type. It has to match
    // the C structure exactly; a shorter one would let the memcpy below read past its end, and a
    // longer one would be cut silently.
    if (id.size() != sizeof(CLIENTID))
    {
        ORVPY_LOG(log_error, "Invalid `clientid': CLIENTID size is %d bytes, got %d bytes",
                  static_cast<int>(sizeof(CLIENTID)), static_cast<int>(id.size()));
        throw std::invalid_argument("INvalid `clientid' size");
    }
    CLIENTID cid;
    // Copies the size of the destination member. As part of CLIENTID it cannot be larger than the
    // structure whose size was just checked, so the read stays inside id.
    memcpy(cid.clientdata, id.data(), sizeof cid.clientdata);
    // waits for the receiver with TPACK; the id and buffer are our own copies
    py::gil_scoped_release release;
    if (tpnotify(&cid, *in.pp, in.len, flags) == -1)
        throw atmi_exception(tperrno);
}

void orvpy_pytpbroadcast(const char *lmid, const char *usrname, const char *cltname, py::object idata, long flags)
{
    atmibuf in = orv_from_py(idata);
    // sends to every matching client; the texts are the caller's, kept alive by the binding
    py::gil_scoped_release release;
    // None for one of the three names arrives as a null pointer and is passed on as such; the
    // const_casts only adapt to the C signature.
    if (tpbroadcast(const_cast<char *>(lmid), const_cast<char *>(usrname), const_cast<char *>(cltname), *in.pp, in.len,
                    flags) == -1)
        throw atmi_exception(tperrno);
}

// Runs on the thread whose context took the message, from inside a blocking
// call that released the lock, or from tpchkunsol.
void notification_callback(char *data, long len, long)
{
    // The C callback has no argument for user data, so the Python handler is found through the
    // private slot of the current context, where orvpy_pytpsetunsol put it. That is why each
    // context needs its own handler.
    void **slot = orv_ctx_priv_get();
    orvpy_object_t *holder = slot ? static_cast<orvpy_object_t *>(*slot) : nullptr;
    if (holder == nullptr)
        return;  // no handler in this context: the message is dropped
    // Up to here only C pointers are read, because the thread may arrive without the interpreter
    // lock. Whatever touches Python, from the conversion of the message to the call of the
    // handler, stays inside this lambda.
    orvpy_run_callback("Got exception in the unsolicited message handler: %s", [&] {
        atmibuf buf;  // borrowed: the middleware frees the message
        // The address of the parameter, so the buffer is usable only during this call; the handler
        // gets the converted object d and not the buffer itself.
        buf.pp = &data;
        buf.len = len;
        py::object d = orv_to_py(buf);
        // the handler may replace itself (and so release the holder) while it runs
        py::object fn = holder->obj;
        fn(d);
        return 0;
    });
}

// Installs in two parts: the same C function is registered each time, while the Python callable
// goes into the private slot of the context, from which notification_callback reads it. A second
// call therefore replaces the handler of the current context and leaves those of others alone.
void orvpy_pytpsetunsol(py::object func)
{
    // Done first, so that a refusal leaves nothing to undo and the handler installed earlier keeps
    // its place in the slot.
    if (tpsetunsol(notification_callback) == TPUNSOLERR)
        throw atmi_exception(tperrno);
    // The holder owns a reference to the callable, which keeps it alive after this call even if
    // the script drops its own, for instance when it passed a lambda.
    auto *holder = new orvpy_object_t;
    holder->obj = func;
    void **slot = orv_ctx_priv_get();
    if (slot == nullptr)
    {
        // Without a slot nobody would own the holder, so it is freed here before the error is
        // raised.
        delete holder;
        throw atmi_exception(TPESYSTEM);
    }
    // Gives up the holder of the previous handler and its reference. If the slot is still null the
    // delete does nothing. A handler that replaces itself while running survives this, because
    // notification_callback holds a reference of its own.
    delete static_cast<orvpy_object_t *>(*slot);
    *slot = holder;
}

void register_unsol(py::module_ &m)
{
    m.def("tpnotify", &orvpy_pytpnotify,
          R"pbdoc(
Send unsolicited notification to the client process.

.. code-block:: python
    :caption: tpnotify example

    def NOTIFY(self, args):
        tpnotify(args.cltid, {"data": "hello"}, TPACK)
        return tpreturn(TPSUCCESS, 0, args.data)

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments or client id.
    | :data:`.TPENOENT` - the client context is gone.
    | :data:`.TPETIME` - time-out (sending, or waiting for TPACK).
    | :data:`.TPEBLOCK` - the message cannot be sent at once (TPNOBLOCK).
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
clientid : CLIENTID
    The client, as received in a service call (``args.cltid``).
idata : dict
    Buffer dictionary to send.
flags : int
    Or'ed :data:`.TPNOBLOCK`, :data:`.TPSIGRSTRT`, :data:`.TPNOTIME`,
    "TPACK" (wait until the client took the message).
)pbdoc",
          py::arg("clientid"), py::arg("idata"), py::arg("flags") = 0);

    m.def("tpbroadcast", &orvpy_pytpbroadcast,
          R"pbdoc(
Broadcast unsolicited message to several processes at once.

.. code-block:: python
    :caption: tpbroadcast example

    tpbroadcast("", "", "myclient", {})

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments or regular expression.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
lmid : str
    Cluster node id; None or "" for all.
usrname : str
    Reserved.
cltname : str
    Client program name; None or "" for all.
idata : dict
    Buffer dictionary to send.
flags : int
    Or'ed :data:`.TPNOBLOCK`, :data:`.TPSIGRSTRT`, :data:`.TPNOTIME`,
    :data:`.TPREGEXMATCH` (lmid and cltname are regular expressions).
)pbdoc",
          py::arg("lmid"), py::arg("usrname"), py::arg("cltname"), py::arg("idata"), py::arg("flags") = 0);

    m.def("tpsetunsol", &orvpy_pytpsetunsol,
          R"pbdoc(
Set unsolicited message callback handler.

The handler receives the messages sent by :func:`.tpnotify` and
:func:`.tpbroadcast`, and may do only limited ATMI work. It belongs to
the ATMI context: with several contexts or threads each must install its
own. It runs while the context waits inside a blocking call, and in
:func:`.tpchkunsol`.

.. code-block:: python
    :caption: tpsetunsol example

    def handler(data):
        print(data["data"])
    tpsetunsol(handler)

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
func : callable
    Called as ``func(data)`` with a buffer dictionary.
)pbdoc",
          py::arg("func"));

    m.def(
        "tpchkunsol",
        []() {
            // the handler runs inside this call and takes the lock itself
            py::gil_scoped_release release;
            int rc = tpchkunsol();
            if (rc == -1)
                throw atmi_exception(tperrno);
            return rc;
        },
        R"pbdoc(
Check for unsolicited messages and run the handler for each.

:raise AtmiException:
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Returns
-------
int
    The number of messages processed.
)pbdoc");
}

void register_post(py::module_ &m)
{
    m.def("tppost", &orvpy_pytppost,
          R"pbdoc(
Post event to the event broker.

Every service subscribed to a matching event (see :func:`.tpsubscribe`)
is called with the data.

.. code-block:: python
    :caption: tppost example

    n = tppost("ORDER.NEW", {"data": {"T_STRING_FLD": "A1"}})
    print("%d services took it" % n)

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments.
    | :data:`.TPENOENT` - event server not started.
    | :data:`.TPETIME`, :data:`.TPESVCFAIL`, :data:`.TPESVCERR`,
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
eventname : str
    Event name, 1..30 characters.
data : dict
    Buffer dictionary of the event.
flags : int
    Or'ed :data:`.TPNOTRAN`, :data:`.TPNOREPLY`, :data:`.TPSIGRSTRT`,
    :data:`.TPNOTIME`, :data:`.TPNOBLOCK`.

Returns
-------
int
    The number of servers that consumed the event.
)pbdoc",
          py::arg("eventname"), py::arg("data"), py::arg("flags") = 0);
}

}  // namespace

// The records and handle types are registered before the functions. pybind11 writes the signature
// of a function when it is defined, and a type it does not know yet would appear there under its
// C++ name.
void orvpy_register_atmi(py::module_ &m)
{
    orvpy_register_records(m);
    register_evctl(m);
    orvpy_register_context_handle(m);
    orvpy_register_clientid(m);
    orvpy_register_atmi_queue(m);
    orvpy_register_service_calls(m);

    m.def(
        "tpcancel",
        [](int cd) {
            py::gil_scoped_release release;
            if (tpcancel(cd) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Cancel asynchronous call.

If the descriptor was not issued, no error is returned.

:raise AtmiException:
    | :data:`.TPEBADDESC`, :data:`.TPEINVAL`, :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
cd : int
    Call descriptor returned by :func:`.tpacall`.
)pbdoc",
        py::arg("cd") = 0);

    register_conversations(m);

    register_unsol(m);

    m.def("tpexport", &orvpy_pytpexport,
          R"pbdoc(
Export ATMI buffer. **NULL** buffer export is not supported.

.. code-block:: python
    :caption: tpexport example

    print(tpexport({"data": "HELLO"}))
    # b'{"buftype":"STRING","version":1,"data":"HELLO"}'

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPEOTYPE`, :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
ibuf : dict
    Buffer dictionary to export.
flags : int
    :data:`.TPEX_STRING` for a Base64 text, default 0.

Returns
-------
bytes | str
    The exported form: bytes by default, a Base64 str with TPEX_STRING.
)pbdoc",
          py::arg("ibuf"), py::arg("flags") = 0);

    m.def("tpimport", &orvpy_pytpimport,
          R"pbdoc(
Import a buffer exported by :func:`.tpexport`.

A buffer exported with :data:`.TPEX_STRING` must be imported with it too.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPEOTYPE`, :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
istr : str | bytes
    The exported form.
flags : int
    :data:`.TPEX_STRING`, TPEX_NOCHANGE, default 0.

Returns
-------
dict
    The restored buffer dictionary.
)pbdoc",
          py::arg("istr"), py::arg("flags") = 0);

    register_post(m);

    m.def(
        "tpgblktime",
        [](long flags) {
            int rc = tpgblktime(flags);
            if (rc == -1)
                throw atmi_exception(tperrno);
            // Only -1 is an error; 0 is an ordinary result and means that no timeout is set.
            return rc;
        },
        R"pbdoc(
Get the call timeout configured for the current thread, 0 if none.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPESYSTEM`.

Parameters
----------
flags : int
    :data:`.TPBLK_ALL` or :data:`.TPBLK_NEXT`.

Returns
-------
int
    The timeout in seconds.
)pbdoc",
        py::arg("flags"));

    m.def(
        "tpsblktime",
        [](int blktime, long flags) {
            if (tpsblktime(blktime, flags) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Set ATMI call timeout value.

Affects the current thread or context; the process level is set with
:func:`.tptoutset`.

:raise AtmiException:
    | :data:`.TPEINVAL` - bad flags or value.

Parameters
----------
blktime : int
    Timeout in seconds.
flags : int
    :data:`.TPBLK_ALL` or :data:`.TPBLK_NEXT`.
)pbdoc",
        py::arg("blktime"), py::arg("flags"));

    m.def(
        "tpinit",
        [](long flags) {
            TPINIT init;
            // Only the flags are taken from Python. Zeroing the rest keeps stray stack contents
            // out of the other fields, which tpinit would otherwise be given.
            memset(&init, 0, sizeof(init));
            init.flags = flags;
            py::gil_scoped_release release;
            if (tpinit(&init) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Joins thread to application.

A first call joins implicitly; tpinit does it explicitly.

:raise AtmiException:
    | :data:`.TPEINVAL` - unconfigured application.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
flags : int
    Or'ed flags, default 0, for instance TPU_IGN to ignore incoming
    unsolicited messages.
)pbdoc",
        py::arg("flags") = 0);

    m.def(
        "tpterm",
        []() {
            py::gil_scoped_release release;
            if (tpterm() == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Leaves application, closes ATMI session.

:raise AtmiException:
    | :data:`.TPEPROTO` - called from an ATMI server's main thread.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.
)pbdoc");

    m.def(
        "tpbegin",
        [](unsigned long timeout, long flags) {
            // a commit of an earlier transaction may still hold a space: no Python waits on us
            py::gil_scoped_release release;
            // The timeout is unsigned, so pybind11 refuses a negative number with TypeError and
            // this call is not reached.
            if (tpbegin(timeout, flags) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Start global transaction.

:raise AtmiException:
    | :data:`.TPEINVAL` - flags not 0.
    | :data:`.TPETIME` - transaction manager timed out.
    | :data:`.TPESVCERR`, :data:`.TPEPROTO` - already in a transaction.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
timeout : int
    Transaction time-out in seconds; past it the transaction is rolled
    back and tpcommit raises TPEABORT. 0: none.
flags : int
    Reserved, 0.
)pbdoc",
        py::arg("timeout"), py::arg("flags") = 0);

    m.def(
        "tpsuspend",
        [](long flags) {
            // Lives on the stack and is filled without the lock; the bytes object made after the
            // inner block takes a copy, so the identifier outlives this function.
            TPTRANID tranid;
            {
                // touches only this thread's context
                py::gil_scoped_release release;
                if (tpsuspend(&tranid, flags) == -1)
                    throw atmi_exception(tperrno);
            }
            // The whole structure is stored byte for byte, zero bytes included. tpresume casts the
            // same bytes back to TPTRANID, so Python code should treat them as opaque and hand
            // them back unchanged.
            return pytptranid{py::bytes(reinterpret_cast<char *>(&tranid), sizeof(tranid))};
        },
        R"pbdoc(
Suspend global transaction.

:raise AtmiException:
    | :data:`.TPEINVAL` - bad flags.
    | :data:`.TPEPROTO` - not in a global transaction.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
flags : int
    TPTXNOOPTIM, TPTXTMSUSPEND, default 0.

Returns
-------
TPTRANID
    The transaction identifier, for tpresume (in any thread).
)pbdoc",
        py::arg("flags") = 0);

    m.def(
        "tpresume",
        [](const pytptranid &tranid, long flags) {
            // Points straight into the storage of the bytes object, without a copy. The lock is
            // kept during the call, and the argument keeps the object alive until it returns.
            if (tpresume(reinterpret_cast<TPTRANID *>(PyBytes_AsString(tranid.tranid.ptr())), flags) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Resume previously suspended global transaction.

:raise AtmiException:
    | :data:`.TPEINVAL` - not a suspended transaction of this process.
    | :data:`.TPEPROTO` - already in a transaction.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
tranid : TPTRANID
    As returned by tpsuspend.
flags : int
    Reserved, 0.
)pbdoc",
        py::arg("tranid"), py::arg("flags") = 0);

    m.def(
        "tpcommit",
        [](long flags) {
            // waits for the queue spaces' disks; nothing of Python is used
            py::gil_scoped_release release;
            if (tpcommit(flags) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Commit global transaction.

:raise AtmiException:
    | :data:`.TPEINVAL` - bad flags.
    | :data:`.TPETIME`.
    | :data:`.TPEABORT` - rolled back instead (timed out, rollback-only,
      or a branch could not prepare).
    | :data:`.TPEHAZARD`, :data:`.TPEHEURISTIC` - outcome of a branch not
      known or different.
    | :data:`.TPEPROTO` - not in a global transaction.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
flags : int
    TPTXCOMMITDLOG: return once the decision is logged. Default 0.
)pbdoc",
        py::arg("flags") = 0);

    m.def(
        "tpabort",
        [](long flags) {
            // waits for the queue spaces' disks; nothing of Python is used
            py::gil_scoped_release release;
            if (tpabort(flags) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Abort global transaction.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPETIME`, :data:`.TPEABORT`,
      :data:`.TPEHAZARD`, :data:`.TPEHEURISTIC`.
    | :data:`.TPEPROTO` - not in a global transaction.
    | :data:`.TPESYSTEM`, :data:`.TPEOS`.

Parameters
----------
flags : int
    Reserved, 0.
)pbdoc",
        py::arg("flags") = 0);

    m.def(
        "tpgetlev",
        []() {
            int lev = tpgetlev();
            // The return code is also a result: it tells whether the thread had a context, and is
            // therefore returned next to the handle. Only -1 is turned into an exception.
            if (lev == -1)
                throw atmi_exception(tperrno);
            // The error has to be handled before this comparison, since -1 is not 0 either and
            // would come out as True.
            return lev != 0;
        },
        R"pbdoc(
Get global transaction status.

Returns
-------
bool
    False when the thread is not in a global transaction, True when it is.
)pbdoc");

    m.def(
        "tpopen",
        []() {
            if (tpopen() == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Open XA sub-system.

Loads the drivers and connects to the resource manager.

:raise AtmiException:
    | :data:`.TPERMERR`, :data:`.TPESYSTEM`, :data:`.TPEOS`.
)pbdoc");

    m.def(
        "tpclose",
        []() {
            if (tpclose() == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Close XA sub-system.

:raise AtmiException:
    | :data:`.TPEPROTO` - the thread is in a global transaction.
    | :data:`.TPERMERR`, :data:`.TPESYSTEM`, :data:`.TPEOS`.
)pbdoc");

    m.def(
        "userlog",
        [](const std::string &message) {
            py::gil_scoped_release release;
            // The message is an argument and not the format. Used as the format, a text such as
            // "100% done" would have its "% d" taken for a conversion with no matching argument.
            // c_str() ends at the first zero byte, so a message containing one is written only up
            // to there.
            userlog("%s", message.c_str());
        },
        R"pbdoc(
Writes a message to the Orvane ATMI system central event log.

The text is written as it is (percent signs included) to ULOG.YYYYMMDD in
the directory ORV_ULOG.

Parameters
----------
message : str
    The message; None is refused with TypeError.
)pbdoc",
        py::arg("message"));

    // tpencrypt has two overloads, chosen by argument type: this one takes bytes only, so a str
    // falls through to the one registered next. The result has the type of the input. tpdecrypt is
    // built the same way.
    m.def(
        "tpencrypt", [](py::bytes input, long flags) { return crypt_bytes(tpencrypt, input, flags, 20); },
        R"pbdoc(
Encrypt data block (byte array).

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments.

Parameters
----------
input : bytes
    Data to encrypt.
flags : int
    Must be 0 (TPEX_STRING raises ValueError).

Returns
-------
bytes
    The encrypted block, 20 bytes longer than the input.
)pbdoc",
        py::arg("input"), py::arg("flags") = 0);

    m.def("tpencrypt", &tpencrypt_str,
          R"pbdoc(
Encrypt string.

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid arguments.

Parameters
----------
input : str
    Text to encrypt.
flags : int
    :data:`.TPEX_STRING` is always added.

Returns
-------
str
    The encrypted value as Base64 text.
)pbdoc",
          py::arg("input"), py::arg("flags") = 0);

    m.def(
        "tpdecrypt", [](py::bytes input, long flags) { return crypt_bytes(tpdecrypt, input, flags, 1); },
        R"pbdoc(
Decrypt data block made by the bytes form of :func:`.tpencrypt`.

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid, truncated or tampered input.
    | :data:`.TPEOS` - operating system error.

Parameters
----------
input : bytes
    The encrypted block.
flags : int
    Must be 0 (TPEX_STRING raises ValueError).

Returns
-------
bytes
    The decrypted data.
)pbdoc",
        py::arg("input"), py::arg("flags") = 0);

    m.def("tpdecrypt", &tpdecrypt_str,
          R"pbdoc(
Decrypt the Base64 text made by the str form of :func:`.tpencrypt`.

:raise AtmiException:
    | :data:`.TPEINVAL` - invalid, truncated or tampered input.
    | :data:`.TPEOS` - operating system error.

Parameters
----------
input : str
    The encrypted Base64 text.
flags : int
    :data:`.TPEX_STRING` is always added.

Returns
-------
str
    The decrypted text.
)pbdoc",
          py::arg("input"), py::arg("flags") = 0);

    m.def(
        "tuxgetenv",
        [](const std::string &envname) {
            // A null result is mapped to the empty string, as a str cannot be built from a null
            // pointer. A caller therefore cannot tell an unset variable from one set to nothing.
            const char *v = tuxgetenv(const_cast<char *>(envname.c_str()));
            return py::str(v != nullptr ? v : "");
        },
        R"pbdoc(
Read an environment variable through the operating system's getenv.

Unlike os.environ this sees settings applied from the middleware's
configuration after the interpreter started.

Parameters
----------
envname : str
    Variable name.

Returns
-------
str
    The value, "" when the variable is not set.
)pbdoc",
        py::arg("envname"));

    m.def(
        "tpnewctxt",
        [](bool auto_set, bool auto_destroy) {
            TPCONTEXT_T ctx = tpnewctxt(auto_set, auto_destroy);
            return pytpcontext(&ctx);
        },
        R"pbdoc(
Create new ATMI Context.

Parameters
----------
auto_set : bool
    Associate the current thread with the new context.
auto_destroy : bool
    Delete the context when the current thread exits.

Returns
-------
TPCONTEXT_T
    The context handle.
)pbdoc",
        py::arg("auto_set"), py::arg("auto_destroy"));

    m.def(
        "tpgetctxt",
        [](long flags) {
            // Given a defined value first, so that the handle below is not built from an
            // uninitialised variable if the call reports success without storing a context.
            TPCONTEXT_T ctx = TPNULLCONTEXT;
            int rc = tpgetctxt(&ctx, flags);
            if (rc == -1)
                throw atmi_exception(tperrno);
            return py::make_tuple(rc, pytpcontext(&ctx));
        },
        R"pbdoc(
Retrieve the current ATMI context handle and put the thread in
:data:`.TPNULLCONTEXT`.

:raise AtmiException:
    | :data:`.TPEINVAL`, :data:`.TPESYSTEM`.

Parameters
----------
flags : int
    Reserved, 0.

Returns
-------
int
    :data:`.TPNULLCONTEXT` if the thread had no context,
    :data:`.TPMULTICONTEXTS` if it had one.
TPCONTEXT_T
    The context handle.
)pbdoc",
        py::arg("flags") = 0);

    m.def(
        "tpsetctxt",
        [](const pytpcontext *context, long flags) {
            // The handle is checked by context_arg first. None normally does not get this far: in
            // its first pass pybind11 does not accept None for a pointer, so the overload below
            // takes it although it is registered later.
            if (tpsetctxt(context_arg(context).getCtxt(), flags) != 0)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Set the current ATMI context from a handle of :func:`.tpgetctxt` or
:func:`.tpnewctxt`.

:raise AtmiException:
    | :data:`.TPENOENT` - invalid context data.
    | :data:`.TPESYSTEM` - system error.

Parameters
----------
context : TPCONTEXT_T
    The context handle.
flags : int
    Reserved, 0.
)pbdoc",
        py::arg("context"), py::arg("flags") = 0);

    m.def(
        "tpsetctxt",
        [](py::none, long flags) {
            // The None overload has no handle to read and passes the null context itself, which
            // detaches the thread. The context it leaves is not freed by this; that takes
            // tpfreectxt.
            if (tpsetctxt(TPNULLCONTEXT, flags) != 0)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Set :data:`.TPNULLCONTEXT`. Removes given thread from any ATMI context.

Parameters
----------
none : None
    The interpreter's None constant.
flags : int
    Reserved, 0.
)pbdoc",
        py::arg("none"), py::arg("flags") = 0);

    m.def(
        "tpfreectxt",
        [](const pytpcontext *context) {
            if (tpfreectxt(context_arg(context).getCtxt()) == -1)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Free ATMI context.

Raises AtmiException TPESYSTEM while the context is current on another
thread; it is then left as it is.

Parameters
----------
context : TPCONTEXT_T
    The context handle; it must not be used afterwards.
)pbdoc",
        py::arg("context"));

    m.def(
        "tpgetnodeid", []() { return tpgetnodeid(); },
        R"pbdoc(
Return the cluster node id of this host (ORV_NODEID).

Returns
-------
int
    The node id.
)pbdoc");

    m.def(
        "tpgprio", []() { return tpgprio(); },
        R"pbdoc(
Return the priority of the last service call.

Returns
-------
int
    The priority, 1..100.
)pbdoc");

    m.def(
        "tpsprio",
        [](int prio, long flags) {
            if (tpsprio(prio, flags) != 0)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Set the priority of the next service call.

With :data:`.TPABSOLUTE` the priority is absolute, 1..100; by default
(``flags`` 0) it is relative to the default priority, -100..100.

:raise AtmiException:
    | :data:`.TPEINVAL` - priority out of range or bad flags.

Parameters
----------
prio : int
    The priority.
flags : int
    0 or :data:`.TPABSOLUTE`.
)pbdoc",
        py::arg("prio"), py::arg("flags") = 0);

    m.def(
        "tpscmt",
        [](long flags) {
            int prev = tpscmt(flags);
            // -1 is the failure value, so the earlier mode can be returned directly and a script
            // can pass it back later to restore it.
            if (prev == -1)
                throw atmi_exception(tperrno);
            return prev;
        },
        R"pbdoc(
Set commit return mode.

Whether tpcommit returns after the full two-phase commit
(TP_CMT_COMPLETE, the default) or once the decision is logged
(TP_CMT_LOGGED).

:raise AtmiException:
    | :data:`.TPEINVAL` - flags is neither of the two.

Parameters
----------
flags : int
    TP_CMT_LOGGED or TP_CMT_COMPLETE.

Returns
-------
int
    The previous mode.
)pbdoc",
        py::arg("flags"));

    m.def(
        "tptoutget", []() { return tptoutget(); },
        R"pbdoc(
Return the process level ATMI call timeout.

Returns
-------
int
    The timeout in seconds.
)pbdoc");

    m.def(
        "tptoutset",
        [](int tout) {
            if (tptoutset(tout) != 0)
                throw atmi_exception(tperrno);
        },
        R"pbdoc(
Set process level ATMI call timeout.

Overrides the ORV_TOUT environment setting.

:raise AtmiException:
    | :data:`.TPEINVAL` - tout is 0 or negative.

Parameters
----------
tout : int
    Timeout in seconds.
)pbdoc",
        py::arg("tout"));

    m.def(
        "xaoSvcCtx",
        []() {
            // The checks go from the outside in, and each makes the next one meaningful: the
            // configured switch, the connection pointer, the magic, the version and the function
            // pointer. Moving one forward could dereference null or read a record of another
            // layout.
            struct xa_switch_t *sw = orv_xa_sw_get();
            // tpgetconn() returns an untyped pointer whose meaning depends on the driver, so the
            // driver name is compared before the pointer is fetched and cast. The null test has to
            // stay on the left, as it protects sw->name.
            if (!sw || strcmp(sw->name, "Oracle_XA") != 0)
                throw std::runtime_error("tpinit() not issued, or Oracle drivers not configured");
            auto *conn = static_cast<orvpy_xaoconn_t *>(tpgetconn());
            if (!conn)
                throw std::runtime_error("tpinit() not issued, or Oracle drivers not configured");
            // The first look into the record. On a mismatch the version and the function pointer
            // are not trusted, and both values are logged in hexadecimal for comparison.
            if (conn->magic != ORVPY_XAO_MAGIC)
            {
                ORVPY_LOG(log_error, "Invalid ora lib magic [%x] expected [%x]", conn->magic, ORVPY_XAO_MAGIC);
                throw std::runtime_error("Invalid tpgetconn() magic");
            }
            // A minimum and not an exact match, so records with a higher version are accepted as
            // well; the fields declared here then have to keep their places in them.
            if (conn->version < 1)
                throw std::runtime_error("Expected tpgetconn() version >=1");
            if (!conn->xaoSvcCtx)
                throw std::runtime_error("xaoSvcCtx is null");
            // The handle crosses into Python as a plain integer, without ownership: nothing here
            // keeps the connection open for it, so it should not be used once the XA connection
            // has been closed.
            return reinterpret_cast<uintptr_t>(conn->xaoSvcCtx(nullptr));
        },
        R"pbdoc(
Returns the OCI service handle for a given XA connection.

Usable only for Oracle DB.

.. code-block:: python
    :caption: xaoSvcCtx example
    :name: xaoSvcCtx-example

        orvane.tpinit()
        orvane.tpopen()
        db = cx_Oracle.connect(handle=orvane.xaoSvcCtx())
        orvane.tpbegin(99, 0)
        # SQL work
        orvane.tpcommit(0)
        orvane.tpterm()

:raise RuntimeError:
    Oracle XA drivers are not properly initialised.

Returns
-------
int
    The service handle.
)pbdoc");
}
