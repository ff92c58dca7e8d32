// bufconv.cpp - buffer dictionaries to typed buffers and back: selects the
// buffer type, converts the STRING, JSON, CARRAY, X_OCTET and NULL kinds
// itself, hands UBF and VIEW payloads to their converters, and attaches or
// extracts the call-info block.
#include "orv_pymod.h"
#include "bufconv_values.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// str(obj) as UTF-8 text (UnicodeEncodeError for lone surrogates)
std::string text_of(py::handle obj)
{
    py::str s(obj);
    Py_ssize_t n = 0;
    const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (u == nullptr)
        throw py::error_already_set();
    return std::string(u, static_cast<size_t>(n));
}

// Copies and scans this large run with the interpreter lock released.
constexpr size_t k_nogil_bytes = 256u << 10;
// Below this a text is measured and checked faster than asked about.
constexpr size_t k_scanned_min = 16u << 10;

template <class F>
void big_work(size_t n, F &&f)
{
    if (n < k_nogil_bytes)
        return f();
    py::gil_scoped_release nogil;
    f();
}

// Copy the ASCII text at src (at most n bytes, up to its first zero byte) to
// dst while it stays ASCII, a cache-sized piece at a time so that the copy
// reads what the check just brought in. Returns the bytes copied; *end is
// true when the text ended there (a zero byte or n), false when a non-ASCII
// byte stopped it.
size_t copy_ascii(char *dst, const char *src, size_t n, bool &end)
{
    constexpr size_t piece = 16u << 10;
    size_t done = 0;
    while (done < n)
    {
        size_t m = std::min(piece, n - done);
        bool last = false;
        if (!orvpy_plain_ascii(src + done, m))
        {
            // find out which of the two ended it
            const void *z = memchr(src + done, 0, m);
            size_t upto = z ? static_cast<size_t>(static_cast<const char *>(z) - (src + done)) : m;
            for (size_t i = 0; i < upto; i++)
                if (static_cast<unsigned char>(src[done + i]) >= 0x80)
                {
                    end = false;
                    return done;
                }
            m = upto;
            last = z != nullptr;
        }
        memcpy(dst + done, src + done, m);
        done += m;
        if (last)
            break;
    }
    end = true;
    return done;
}

// A Python str of the n bytes at data, known to be plain ASCII as received.
PyObject *known_ascii_to_py(const char *data, size_t n)
{
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s != nullptr)
        // nobody else sees the new object yet
        big_work(n, [&] { orv_big_copy(PyUnicode_DATA(s), data, n); });
    return s;
}

// A Python str of the text in data[0..size): up to its first zero byte,
// never past the allocation. Text that is ASCII (the common case) is checked
// and copied in one pass, without the interpreter lock when large, into a
// str of the longest length it can have; other text is decoded as UTF-8.
PyObject *text_to_py(const char *data, size_t size)
{
    // only a large text arrives in a block of its own, looked through on the way
    long known = size >= k_scanned_min ? orv_tpasciilen(const_cast<char *>(data)) : -1;
    if (known >= 0 && static_cast<size_t>(known) < size && data[known] == '\0')
        return known_ascii_to_py(data, static_cast<size_t>(known));
    // a terminated buffer (as every received one is) holds at most size - 1
    size_t most = size > 0 && data[size - 1] == '\0' ? size - 1 : size;
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(most), 127);
    if (s == nullptr)
        return nullptr;
    bool end = false;
    size_t n = 0;
    // nobody else sees the new object yet
    big_work(most, [&] { n = copy_ascii(static_cast<char *>(PyUnicode_DATA(s)), data, most, end); });
    if (!end)
    {
        Py_DECREF(s);
        size_t len = n + strnlen(data + n, most - n);
        return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), "strict");
    }
    if (n < most && PyUnicode_Resize(&s, static_cast<Py_ssize_t>(n)) != 0)
        return nullptr;  // s is released on failure
    return s;
}

// A Python bytes of data[0..n); the copy into the new object runs without
// the interpreter lock when large (nobody else sees the object yet).
PyObject *bytes_to_py(const char *data, size_t n)
{
    PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b != nullptr)
        big_work(n, [&] { orv_big_copy(PyBytes_AS_STRING(b), data, n); });
    return b;
}

[[noreturn]] void refuse(const std::string &msg)
{
    ORVPY_LOG(log_error, "%s", msg.c_str());
    throw std::invalid_argument(msg);
}

// A typed buffer of `type` holding a copy of raw[0..n): text up to its
// first zero byte (and a terminator, in n + 1 bytes) for STRING and JSON.
// Without the interpreter lock when large: raw belongs to an immutable
// object the caller holds, and the new buffer is nobody else's yet.
atmibuf copied_buffer(const char *type, const char *raw, size_t n, bool text)
{
    char *p = nullptr;
    big_work(n, [&] { p = orv_tpalloc_copy(const_cast<char *>(type), raw, static_cast<long>(n)); });
    if (p == nullptr)
    {
        int err = tperrno;
        ORVPY_LOG(log_error, "Failed to allocate a %s buffer of %zu bytes: %s", type, n, tpstrerror(err));
        throw atmi_exception(err);
    }
    // the module writes no more into it: its sends need not measure the text
    if (text && n >= k_scanned_min)
        orv_tpsealtext(p);
    atmibuf buf;
    buf.p = p;
    buf.len = static_cast<long>(n) + (text ? 1 : 0);
    return buf;
}

// A zero-terminated text buffer of `type` holding `data` up to its first
// zero byte; the allocation is the encoded length plus one. The request's
// own buffer when `data` is the very str it became.
atmibuf text_buffer(const char *type, py::handle data)
{
    atmibuf kept;
    if (orvpy_request::take(data.ptr(), type, kept))
        return kept;
    Py_ssize_t n = 0;
    const char *u = PyUnicode_AsUTF8AndSize(data.ptr(), &n);
    if (u == nullptr)
        throw py::error_already_set();
    return copied_buffer(type, u, static_cast<size_t>(n), true);
}

void set_callinfo(atmibuf &buf, py::handle callinfo)
{
    ORVPY_LOG(log_debug, "Setting call info");
    if (!PyDict_Check(callinfo.ptr()))
    {
        ORVPY_LOG(log_error, "callinfo must be dictionary but is not!");
        throw std::invalid_argument("callinfo must be dictionary but is not!");
    }
    if (*buf.pp == nullptr)
    {
        ORVPY_LOG(log_error, "callinfo cannot be set for NULL buffers!");
        throw std::invalid_argument("callinfo cannot be set for NULL buffers");
    }
    atmibuf cibuf;
    orvpy_from_py_ubf(py::reinterpret_borrow<py::dict>(callinfo), cibuf);
    if (tpsetcallinfo(*buf.pp, *cibuf.fbfr(), 0) != 0)
    {
        int err = tperrno;
        ORVPY_LOG(log_error, "Failed to set call info: %s", tpstrerror(err));
        throw atmi_exception(err);
    }
}

void set_item(py::handle d, PyObject *key, py::handle value)
{
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0)
        throw py::error_already_set();
}

// The start of a buffer dictionary of a type: {"buftype": name, "data":
// None}, or the type alone for a NULL buffer, made once per type name:
// replies carry the same few types over and over, and a copy of a small
// dictionary costs less than filling a new one. Guarded by the interpreter
// lock; the dictionaries live as long as the process, and nobody else sees
// them.
PyObject *buffer_start(const char *name)
{
    static auto *made = new std::vector<std::pair<std::string, PyObject *>>;
    for (const auto &m : *made)
        if (m.first == name)
            return PyDict_Copy(m.second);
    const orvpy_keys_t &keys = orvpy_keys();
    py::dict start;
    set_item(start, keys.buftype, orvpy_made_or_raise(PyUnicode_FromString(name)));
    if (strcmp(name, "NULL") != 0)
        set_item(start, keys.data, py::none());
    if (made->size() < 32)  // the kinds of buffers; a bound all the same
        made->emplace_back(name, start.inc_ref().ptr());
    return PyDict_Copy(start.ptr());
}

// d[key] as a new reference, or an empty object when d has no such key.
py::object item(py::handle d, PyObject *key)
{
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key);  // borrowed
    if (v == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// The keys of a buffer dictionary that the conversion reads.
struct buffer_keys
{
    py::object data, buftype, subtype, callinfo;
};

// One pass over a dictionary of a few keys finds them all, by identity first
// (a literal's keys are the interned ones) and by value otherwise; a larger
// dictionary is asked for each.
buffer_keys read_keys(py::handle d)
{
    const orvpy_keys_t &keys = orvpy_keys();
    buffer_keys out;
    if (PyDict_GET_SIZE(d.ptr()) > 8)
        return {item(d, keys.data), item(d, keys.buftype), item(d, keys.subtype), item(d, keys.callinfo)};
    PyObject *const names[] = {keys.data, keys.buftype, keys.subtype, keys.callinfo};
    py::object *const slots[] = {&out.data, &out.buftype, &out.subtype, &out.callinfo};
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &k, &v))
    {
        int i = 0;
        while (i < 4 && k != names[i])
            i++;
        for (int j = 0; i == 4 && j < 4 && PyUnicode_Check(k); j++)
        {
            if (PyUnicode_GET_LENGTH(k) == PyUnicode_GET_LENGTH(names[j]) && PyUnicode_Compare(k, names[j]) == 0)
                i = j;
            else if (PyErr_Occurred())
                throw py::error_already_set();
        }
        if (i < 4)
            *slots[i] = py::reinterpret_borrow<py::object>(v);
    }
    return out;
}

}  // namespace

// Whether p[0..n) is ASCII without a zero byte.
bool orvpy_plain_ascii(const char *p, size_t n) { return orv_ascii_span(p, n) == n; }

const orvpy_keys_t &orvpy_keys()
{
    static const orvpy_keys_t keys = [] {
        auto intern = [](const char *text) {
            PyObject *k = PyUnicode_InternFromString(text);
            if (k == nullptr)
                throw py::error_already_set();
            return k;
        };
        return orvpy_keys_t{intern("data"), intern("buftype"), intern("subtype"), intern("callinfo"), intern("vname")};
    }();
    return keys;
}

atmibuf orv_from_py(py::object obj)
{
    atmibuf result;

    if (!PyDict_Check(obj.ptr()))
        refuse("Unsupported buffer type");
    buffer_keys found = read_keys(obj);
    py::object &data = found.data;
    py::object &ci = found.callinfo;
    bool have_data = static_cast<bool>(data);
    // a str type name is read where it stands; anything else through str()
    std::string made_type;
    std::string_view buftype;
    if (found.buftype && PyUnicode_CheckExact(found.buftype.ptr()))
    {
        Py_ssize_t n = 0;
        const char *u = PyUnicode_AsUTF8AndSize(found.buftype.ptr(), &n);
        if (u == nullptr)
            throw py::error_already_set();
        buftype = std::string_view(u, static_cast<size_t>(n));
    }
    else if (found.buftype)
        buftype = made_type = text_of(found.buftype);
    std::string subtype;
    if (found.subtype)
        subtype = text_of(found.subtype);
    ORVPY_LOG(log_debug, "Converting out: [%.*s] / [%s]", static_cast<int>(buftype.size()), buftype.data(),
              subtype.c_str());

    if (buftype == "JSON")
    {
        if (!have_data || !PyUnicode_Check(data.ptr()))
            refuse("String expected for JSON buftype, got: " + std::string(buftype));
        result = text_buffer("JSON", data);
    }
    else if (buftype == "VIEW")
    {
        if (subtype.empty())
            refuse("subtype expected for VIEW buffer");
        result = atmibuf("VIEW", subtype.c_str());
        orvpy_from_py_view(have_data ? py::dict(data) : py::dict(), result, subtype.c_str());
    }
    else if (have_data && PyBytes_Check(data.ptr()))
    {
        if (!buftype.empty() && buftype != "CARRAY")
            refuse("For byte array data expected CARRAY buftype, got: " + std::string(buftype));
        char *raw = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &raw, &n) != 0)
            throw py::error_already_set();
        if (!orvpy_request::take(data.ptr(), "CARRAY", result))
            result = copied_buffer("CARRAY", raw, static_cast<size_t>(n), false);
    }
    else if (have_data && PyUnicode_Check(data.ptr()))
    {
        if (!buftype.empty() && buftype != "STRING")
            refuse("For string data expected STRING buftype, got: " + std::string(buftype));
        result = text_buffer("STRING", data);
    }
    else if (!have_data)
    {
        result = atmibuf("NULL", 1024L);
    }
    else if (PyDict_Check(data.ptr()))
    {
        if (!buftype.empty() && buftype != "UBF")
        {
            std::string given(buftype);
            ORVPY_LOG(log_error, "For dict data expected UBF buftype, got [%s]", given.c_str());
            throw std::invalid_argument("For dict data expected UBF buftype, got: " + given);
        }
        // built in a buffer already there: the request's being served, or one
        // kept from an earlier call when it will carry no call info (which
        // stays with the buffer, not its fields)
        bool plain = !ci;
        bool lent = orvpy_request::take_ubf(result);
        if (!lent && plain)
            if (char *spare = orvpy_take_spare_request())
            {
                result.p = spare;
                result.len = Bsizeof(*result.fbfr());
            }
        // kept for the next call until a field makes it own pointed buffers;
        // never the served request's: its dispatcher frees it unless it went
        result.reusable = plain && !lent;
        orvpy_from_py_ubf(py::reinterpret_borrow<py::dict>(data), result);
    }
    else
    {
        refuse("Unsupported buffer type");
    }

    if (ci)
        set_callinfo(result, ci);
    return result;
}

py::object orv_to_py(atmibuf &buf, orvpy_buffer_kind *kind)
{
    // One byte more than the name fields so that a full-length name still
    // ends in a zero here; the names are read at most 8 and 16 long.
    char type[XATMI_TYPE_LEN + 1] = {0};
    char subtype[XATMI_SUBTYPE_LEN + 1] = {0};

    long size = tptypes(*buf.pp, type, subtype);
    if (size == -1)
    {
        int err = tperrno;
        ORVPY_LOG(log_error, "Invalid buffer type: %s", tpstrerror(err));
        throw std::invalid_argument("Invalid buffer type");
    }
    ORVPY_LOG(log_debug, "Into orv_to_py() type=[%s] subtype=[%s] size=%ld pp=%p", type, subtype, size,
              static_cast<void *>(*buf.pp));
    if (kind != nullptr)
    {
        memcpy(kind->type, type, sizeof kind->type);
        kind->size = size;
        kind->callinfo = false;
    }

    const orvpy_keys_t &keys = orvpy_keys();
    py::object result;
    if (subtype[0] == '\0')
        result = orvpy_made_or_raise(buffer_start(type));
    else
    {
        // the keys in the order buftype, subtype, data
        result = orvpy_made_or_raise(PyDict_New());
        set_item(result, keys.buftype, orvpy_made_or_raise(PyUnicode_FromString(type)));
        set_item(result, keys.subtype, orvpy_made_or_raise(PyUnicode_FromString(subtype)));
    }

    char *data = *buf.pp;
    bool null = false;
    if (strcmp(type, "UBF") == 0)
    {
        set_item(result, keys.data, orvpy_to_py_ubf(*buf.fbfr(), 0));
    }
    else if (strcmp(type, "STRING") == 0 || strcmp(type, "JSON") == 0)
    {
        PyObject *s = text_to_py(data, size > 0 ? static_cast<size_t>(size) : 0);
        if (s == nullptr)
            throw py::error_already_set();
        set_item(result, keys.data, py::reinterpret_steal<py::object>(s));
    }
    else if (strcmp(type, "CARRAY") == 0 || strcmp(type, "X_OCTET") == 0)
    {
        long n = buf.len;
        if (n < 0 || n > size)
        {
            ORVPY_LOG(log_error, "Buffer length %ld outside its allocation of %ld bytes, using %ld", n, size,
                      n < 0 ? 0L : size);
            n = n < 0 ? 0 : size;
        }
        PyObject *b = bytes_to_py(data, static_cast<size_t>(n));
        if (b == nullptr)
            py::pybind11_fail("Could not allocate bytes object!");
        set_item(result, keys.data, py::reinterpret_steal<py::object>(b));
    }
    else if (strcmp(type, "VIEW") == 0)
    {
        set_item(result, keys.data, orvpy_to_py_view(data, subtype, size));
    }
    else if (strcmp(type, "NULL") == 0)
    {
        null = true;
    }
    else
    {
        ORVPY_LOG(log_error, "Unsupported buffer type [%s]", type);
        throw std::invalid_argument("Unsupported buffer type");
    }

    if (!null)
    {
        atmibuf cibuf;
        int rc = tpgetcallinfo(data, cibuf.fbfr(), 1);
        if (rc == 1)
        {
            set_item(result, keys.callinfo, orvpy_to_py_ubf(*cibuf.fbfr(), 0));
            if (kind != nullptr)
                kind->callinfo = true;
        }
        else if (rc == -1)
        {
            int err = tperrno;
            ORVPY_LOG(log_debug, "Error checking tpgetcallinfo()");
            throw atmi_exception(err);
        }
    }
    return result;
}
