// bufconv_ubf.cpp - UBF buffers to and from Python dictionaries, and the UBF
// field-table and expression functions of the module.
#include "orv_pymod.h"
#include "bufconv_field.h"
#include "bufconv_values.h"

#include <Python.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---- UBF buffer to Python ---------------------------------------------------------

namespace {

// The keys of field ids, made once per id: the name as a Python string, or
// the id itself for a field that the tables do not name (looking that up
// again would fail again). The tables do not change once loaded, and every
// decoded buffer needs the same few keys. Bounded, as ids come from peers:
// past the bound keys are made per use. Guarded by the interpreter lock; the
// references live as long as the process.
constexpr size_t KEYS_MAX = 1 << 16;
std::unordered_map<BFLDID, PyObject *> M_keys;

// The key of fieldid as a new reference; `kept` tells whether the map
// holds it too.
PyObject *made_field_key(BFLDID fieldid, bool &kept)
{
    auto it = M_keys.find(fieldid);
    if ((kept = it != M_keys.end()))
        return Py_NewRef(it->second);
    const char *name = Bfname(fieldid);
    py::object key;
    if (name == nullptr)
        key = orvpy_made(PyLong_FromLong(fieldid), "Could not allocate int object!");
    else
    {
        key = orvpy_made_or_raise(PyUnicode_DecodeUTF8(name, strlen(name), "strict"));
        PyUnicode_InternInPlace(&key.ptr());
    }
    if ((kept = M_keys.size() < KEYS_MAX))
        M_keys.emplace(fieldid, key.inc_ref().ptr());
    return key.release().ptr();
}

// In front of the map, the keys of the ids met last, by the low bits of the
// field number (the type is in the high bits): a compare instead of a
// lookup for the few fields that a program's buffers hold. The keys are
// the map's, which never lets go of them.
struct recent_key
{
    BFLDID fieldid;
    PyObject *key;
};
recent_key M_recent_keys[256];

// The key of fieldid as a new reference.
PyObject *field_key(BFLDID fieldid)
{
    recent_key &slot = M_recent_keys[fieldid & 255];
    if (slot.key != nullptr && slot.fieldid == fieldid)
        return Py_NewRef(slot.key);
    bool kept = false;
    PyObject *key = made_field_key(fieldid, kept);
    if (kept)
        slot = {fieldid, key};
    return key;
}

// one occurrence as its Python value
py::object ubf_value(BFLDID fieldid, char *d_ptr, BFLDLEN len, BFLDLEN buflen)
{
    int type = Bfldtype(fieldid);
    switch (type)
    {
    case BFLD_SHORT:
    case BFLD_LONG:
    case BFLD_CHAR:
    case BFLD_FLOAT:
    case BFLD_DOUBLE:
    case BFLD_CARRAY: return orvpy_scalar_to_py(type, d_ptr, len);
    case BFLD_STRING:
        // the stored length counts the terminating zero
        return orvpy_field_text(d_ptr, len > 0 ? len - 1 : 0);
    case BFLD_PTR: {
        // borrowed: the UBF buffer keeps owning the pointed buffer
        atmibuf ptrbuf;
        ptrbuf.pp = reinterpret_cast<char **>(d_ptr);
        long size = *ptrbuf.pp ? tptypes(*ptrbuf.pp, nullptr, nullptr) : 0;
        ptrbuf.len = size > 0 ? size : 0;
        return orv_to_py(ptrbuf);
    }
    case BFLD_UBF: return orvpy_to_py_ubf(reinterpret_cast<UBFH *>(d_ptr), buflen);
    case BFLD_VIEW: {
        BVIEWFLD *p_vf = reinterpret_cast<BVIEWFLD *>(d_ptr);
        py::dict vf;
        if (p_vf->vname[0] == '\0')
            return vf;
        const orvpy_keys_t &keys = orvpy_keys();
        vf[keys.vname] = orvpy_made_or_raise(PyUnicode_DecodeUTF8(p_vf->vname, strlen(p_vf->vname), "strict"));
        vf[keys.data] = orvpy_to_py_view(p_vf->data, p_vf->vname, len);
        return vf;
    }
    default: throw std::invalid_argument("Unsupported field " + std::to_string(fieldid));
    }
}

}  // namespace

py::object orvpy_to_py_ubf(UBFH *fbfr, BFLDLEN buflen)
{
    py::object result = orvpy_made(PyDict_New(), "Could not allocate dict object!");
    PyObject *cur = nullptr;  // borrowed: the list held by `result`

    if (buflen == 0)
        buflen = (BFLDLEN)Bsizeof(fbfr);

    BFLDID fieldid = BFIRSTFLDID;
    BFLDOCC oc = 0;
    Bnext_state_t state;
    memset(&state, 0, sizeof state);
    for (;;)
    {
        BFLDLEN len = buflen;
        char *d_ptr = nullptr;
        int rc = Bnext2(&state, fbfr, &fieldid, &oc, nullptr, &len, &d_ptr);
        if (rc == -1)
            throw ubf_exception(Berror);
        if (rc == 0)
            return result;
        py::object val = ubf_value(fieldid, d_ptr, len, buflen);
        if (oc == 0)
        {
            // most fields occur once: a list made to its size, no append
            py::object list = orvpy_made(PyList_New(1), "Could not allocate list object!");
            PyList_SET_ITEM(list.ptr(), 0, val.release().ptr());
            auto key = py::reinterpret_steal<py::object>(field_key(fieldid));
            if (PyDict_SetItem(result.ptr(), key.ptr(), list.ptr()) != 0)
                throw py::error_already_set();
            cur = list.ptr();
        }
        else if (PyList_Append(cur, val.ptr()) != 0)
            throw py::error_already_set();
    }
}

// ---- Python to UBF buffer ------------------------------------------------------------

namespace {

// Run one add; only when the buffer is full does it go through the growing
// retry of the handle (which calls the add again on the enlarged buffer).
template <typename Op>
void add_growing(atmibuf &buf, Bfld_loc_info_t *loc, Op op)
{
    if (op(*buf.fbfr()) != -1)
        return;
    if (Berror != BNOSPACE)
        throw ubf_exception(Berror);
    buf.mutate(std::function<int(UBFH *)>(op), loc);
}

// Levels of embedded and pointed buffers being built on this thread. A
// dictionary that contains itself would otherwise recurse until the stack
// runs out; the bound is the nesting that the middleware accepts.
thread_local int t_nesting = 0;

class nesting_level
{
public:
    explicit nesting_level(const orvpy_field &fld)
    {
        if (t_nesting >= BMAXNESTING)
            orvpy_field_refuse("Field " + fld.name() + ": buffers nested deeper than " + std::to_string(BMAXNESTING) +
                               " levels (or a dictionary that contains itself)");
        t_nesting++;
    }
    ~nesting_level() { t_nesting--; }
    nesting_level(const nesting_level &) = delete;
    nesting_level &operator=(const nesting_level &) = delete;
};

// Scratch buffers for the embedded levels being built, one per nesting depth,
// kept between calls: a nested dictionary would otherwise cost an allocation
// and a free per level and call. Taken while in use, so a conversion that
// runs inside another (from a key's __str__) makes its own. A buffer is
// emptied when it is handed back, so that it owns no pointed buffers while it
// waits, and one that grew large is freed instead. Guarded by the interpreter
// lock; never freed at exit, when the middleware may be gone already.
class level_scratch
{
public:
    level_scratch() : depth_(std::min(t_nesting, BMAXNESTING))
    {
        if (M_pool[depth_] != nullptr)
        {
            buf.p = M_pool[depth_];
            M_pool[depth_] = nullptr;
        }
    }
    ~level_scratch()
    {
        constexpr long k_keep_max = 64 << 10;
        char *p = buf.p;
        if (p == nullptr || M_pool[depth_] != nullptr)
            return;
        long size = Bsizeof(reinterpret_cast<UBFH *>(p));
        if (size <= 0 || size > k_keep_max || Binit(reinterpret_cast<UBFH *>(p), static_cast<BFLDLEN>(size)) != 0)
            return;  // freed with the handle
        M_pool[depth_] = buf.release();
    }
    level_scratch(const level_scratch &) = delete;
    level_scratch &operator=(const level_scratch &) = delete;

    atmibuf buf;

private:
    static inline char *M_pool[BMAXNESTING + 1] = {};
    int depth_;
};

void from_py1_ubf_view(atmibuf &buf, BFLDID fieldid, py::dict d, Bfld_loc_info_t *loc)
{
    BVIEWFLD vf;
    memset(&vf, 0, sizeof vf);
    bool has_vname = d.contains("vname");
    bool has_data = d.contains("data");
    if (has_vname && !has_data)
    {
        ORVPY_LOGU(log_debug, "Failed to convert view field %d: vname present but no data", fieldid);
        throw std::invalid_argument("vname present but no data");
    }
    if (has_data && !has_vname)
    {
        ORVPY_LOGU(log_debug, "Failed to convert view field %d: data present but no vname", fieldid);
        throw std::invalid_argument("data present but no vname");
    }
    if (!has_vname)
    {
        add_growing(buf, loc, [&](UBFH *fbfr) { return Baddfast(fbfr, fieldid, (char *)&vf, 0, loc); });
        return;
    }
    std::string vname = py::str(d["vname"]);
    if (vname.size() > BVIEW_NAME_LEN)
        vname.resize(BVIEW_NAME_LEN);
    memcpy(vf.vname, vname.c_str(), vname.size() + 1);
    atmibuf vbuf("VIEW", vf.vname);
    vf.vflags = 0;
    vf.data = *vbuf.pp;
    py::object data = d["data"];
    py::dict vdata = py::isinstance<py::dict>(data) ? py::reinterpret_borrow<py::dict>(data) : py::dict(data);
    orvpy_from_py_view(vdata, vbuf, vf.vname);
    vf.data = *vbuf.pp;
    add_growing(buf, loc, [&](UBFH *fbfr) { return Baddfast(fbfr, fieldid, (char *)&vf, 0, loc); });
}

// The commonest values, added without the general checks: an int that fits
// a long (in any field but a char, whose range is checked below) and a
// float. False when the value is of another kind.
bool add_quick(atmibuf &buf, BFLDID fieldid, int type, PyObject *o, Bfld_loc_info_t *loc)
{
    union
    {
        long l;
        double d;
        short s;
    } num;
    int usrtype;
    if (PyLong_CheckExact(o) && type != BFLD_CHAR)
    {
        int overflow = 0;
        num.l = PyLong_AsLongAndOverflow(o, &overflow);
        if (overflow != 0)
            return false;
        usrtype = BFLD_LONG;
        // a short field takes a value in its range as it is stored; one
        // outside is refused by the conversion from a long
        if (type == BFLD_SHORT && num.l >= SHRT_MIN && num.l <= SHRT_MAX)
        {
            num.s = static_cast<short>(num.l);
            usrtype = BFLD_SHORT;
        }
    }
    else if (PyFloat_CheckExact(o))
    {
        num.d = PyFloat_AS_DOUBLE(o);
        usrtype = BFLD_DOUBLE;
    }
    else
        return false;
    add_growing(buf, loc,
                [&](UBFH *fbfr) { return CBaddfast(fbfr, fieldid, reinterpret_cast<char *>(&num), 0, usrtype, loc); });
    return true;
}

void from_py1_ubf(atmibuf &buf, BFLDID fieldid, int type, py::handle obj, atmibuf &b, Bfld_loc_info_t *loc)
{
    PyObject *o = obj.ptr();
    if (o == Py_None || add_quick(buf, fieldid, type, o, loc))
        return;
    orvpy_field fld{type, fieldid, nullptr, nullptr};
    orvpy_field_data val;
    if (orvpy_field_scalar(o, fld, val))
    {
        add_growing(buf, loc,
                    [&](UBFH *fbfr) { return CBaddfast(fbfr, fieldid, val.data, val.len, val.usrtype, loc); });
        return;
    }
    if (PyDict_Check(o))
    {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        switch (fld.type)
        {
        case BFLD_UBF: {
            // built in the level's scratch buffer; the add copies it, and the
            // copies of its pointed buffers, into the field
            nesting_level level(fld);
            orvpy_from_py_ubf(d, b);
            add_growing(buf, loc, [&](UBFH *fbfr) { return Baddfast(fbfr, fieldid, *b.fbfr(), 0, loc); });
            buf.reusable = false;  // it may own pointed buffers now
            return;
        }
        case BFLD_VIEW: from_py1_ubf_view(buf, fieldid, d, loc); return;
        case BFLD_PTR: {
            nesting_level level(fld);
            atmibuf tmp = orv_from_py(d);
            add_growing(buf, loc, [&](UBFH *fbfr) { return Baddfast(fbfr, fieldid, (char *)tmp.pp, 0, loc); });
            tmp.release();  // the UBF buffer owns it now
            buf.reusable = false;
            return;
        }
        default: {
            const char *tname = Btype(fieldid);
            orvpy_field_refuse("Field " + fld.name() + " of type " + (tname ? tname : "?") +
                               " cannot hold a dictionary");
        }
        }
    }
    throw std::invalid_argument("Unsupported type");
}

// Field ids of names already resolved, keyed by the name's Python string:
// the lookup uses the string's cached hash, so a dictionary with the same
// keys costs no name resolution after the first call. Only names that
// resolved are kept, so the size is bounded by the tables; the bound below
// only guards against tables far larger than any seen. Guarded by the
// interpreter lock; the dictionary lives as long as the process.
constexpr Py_ssize_t FIELDID_CACHE_MAX = 1 << 16;
PyObject *M_fieldids = nullptr;

BFLDID name_fieldid(PyObject *text)
{
    if (M_fieldids == nullptr && (M_fieldids = PyDict_New()) == nullptr)
        throw py::error_already_set();
    PyObject *hit = PyDict_GetItemWithError(M_fieldids, text);  // borrowed
    if (hit != nullptr)
        return (BFLDID)PyLong_AsLong(hit);
    if (PyErr_Occurred())
        throw py::error_already_set();
    const char *name = PyUnicode_AsUTF8(text);
    if (name == nullptr)
        throw py::error_already_set();
    BFLDID fieldid = Bfldid(const_cast<char *>(name));
    if (fieldid == BBADFLDID)
    {
        int err = Berror;
        ORVPY_LOG(log_error, "Failed to resolve field [%s]: %s", name, Bstrerror(err));
        throw ubf_exception(err);
    }
    if (PyDict_GET_SIZE(M_fieldids) >= FIELDID_CACHE_MAX)
        PyDict_Clear(M_fieldids);
    py::object id = orvpy_made_or_raise(PyLong_FromLong(fieldid));
    if (PyDict_SetItem(M_fieldids, text, id.ptr()) != 0)
        throw py::error_already_set();
    return fieldid;
}

// In front of that dictionary, the ids of the key objects seen last, by
// identity: a program passes the same few key strings (literals, interned)
// over and over, and comparing a pointer costs less than a lookup. Each slot
// holds a reference to its key, so that no other object can take its address
// while it is cached. Guarded by the interpreter lock; never freed.
struct known_key
{
    PyObject *text = nullptr;
    BFLDID fieldid = BBADFLDID;
};
known_key M_known[256];

BFLDID exact_name_fieldid(PyObject *text)
{
    known_key &slot = M_known[(reinterpret_cast<uintptr_t>(text) >> 4) & 255];
    if (slot.text == text)
        return slot.fieldid;
    BFLDID fieldid = name_fieldid(text);
    Py_INCREF(text);
    Py_XDECREF(slot.text);  // a str: its freeing runs no Python code
    slot = {text, fieldid};
    return fieldid;
}

// The field id of a key: an int is the id itself (it must fit 32 bits and be
// positive), anything else is a field name.
BFLDID key_fieldid(py::handle key)
{
    PyObject *k = key.ptr();
    if (PyLong_Check(k))
    {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(k, &overflow);
        if (v == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (overflow || v > INT_MAX || v < INT_MIN)
        {
            std::string text = py::str(key);
            ORVPY_LOG(log_error, "Invalid field id %s", text.c_str());
            throw ubf_exception(BBADFLD);
        }
        BFLDID fieldid = (BFLDID)v;
        if (fieldid <= 0)
        {
            ORVPY_LOG(log_error, "Invalid field id %d", fieldid);
            throw ubf_exception(BBADFLD);
        }
        return fieldid;
    }
    if (PyUnicode_CheckExact(k))
        return exact_name_fieldid(k);
    py::object text = orvpy_made_or_raise(PyObject_Str(k));
    return name_fieldid(text.ptr());
}

// One key of the dictionary, resolved, with its value held (an own
// reference) while the adds run code that could change the dictionary.
struct pending_field
{
    BFLDID fieldid;
    PyObject *value;
};

// The keys of one dictionary: the usual few on the stack, more on the heap.
// Plain records, so that the unused places cost nothing; the values are
// let go of here.
class pending_fields
{
public:
    static constexpr size_t INLINE = 16;

    explicit pending_fields(size_t expected)
    {
        if (expected > INLINE)
            to_heap(expected);
    }
    ~pending_fields()
    {
        for (pending_field &f : *this)
            Py_DECREF(f.value);
    }
    pending_fields(const pending_fields &) = delete;
    pending_fields &operator=(const pending_fields &) = delete;

    pending_field *begin() { return on_heap_ ? heap_.data() : inline_; }
    pending_field *end() { return begin() + size(); }
    size_t size() const { return on_heap_ ? heap_.size() : n_; }
    bool empty() const { return size() == 0; }
    const pending_field &back() { return end()[-1]; }
    // takes over the reference in f.value
    void push_back(pending_field f)
    {
        if (!on_heap_ && n_ == INLINE)
            to_heap(2 * INLINE);  // the dictionary grew while it was read
        if (!on_heap_)
        {
            inline_[n_++] = f;
            return;
        }
        try
        {
            heap_.push_back(f);
        }
        catch (...)
        {
            Py_DECREF(f.value);
            throw;
        }
    }

private:
    void to_heap(size_t capacity)
    {
        heap_.reserve(capacity);
        heap_.insert(heap_.end(), inline_, inline_ + n_);
        n_ = 0;
        on_heap_ = true;
    }

    pending_field inline_[INLINE];
    size_t n_ = 0;
    bool on_heap_ = false;
    std::vector<pending_field> heap_;
};

// Stable, by field id: a few fields are sorted in place (the common, small
// dictionary costs no scratch allocation), many with a merge sort.
void sort_by_id(pending_fields &fields)
{
    constexpr size_t IN_PLACE_MAX = 16;
    pending_field *f = fields.begin();
    size_t n = fields.size();
    if (n > IN_PLACE_MAX)
    {
        std::stable_sort(f, f + n,
                         [](const pending_field &a, const pending_field &c) { return a.fieldid < c.fieldid; });
        return;
    }
    for (size_t i = 1; i < n; i++)
        for (size_t j = i; j > 0 && f[j].fieldid < f[j - 1].fieldid; j--)
            std::swap(f[j], f[j - 1]);
}

// A first allocation that holds `values` values if they are numbers: text
// and nested buffers grow it as they are added, numbers alone never do.
long initial_size(size_t values)
{
    constexpr long k_min = 1024, k_header = 16, k_number = 16;  // a record of an 8-byte value
    if (values > (size_t)(INT_MAX / k_number) - 1)
        return INT_MAX & ~7L;
    return std::max(k_min, k_header + k_number * (long)values);
}

}  // namespace

void orvpy_from_py_ubf(py::dict obj, atmibuf &b)
{
    level_scratch scratch;  // for the embedded buffers of this level
    atmibuf &f = scratch.buf;

    // Adds in ascending id order append at the end of the buffer; any other
    // order (dictionary order, or mixed types, whose ids differ in their high
    // bits) would search and move the buffer for every field. The sort is
    // stable so that a field given both by name and by id keeps dictionary
    // order among its occurrences.
    pending_fields fields((size_t)PyDict_GET_SIZE(obj.ptr()));
    bool ascending = true;
    size_t values = 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj.ptr(), &pos, &key, &value))
    {
        BFLDID fieldid;
        if (PyUnicode_CheckExact(key))
            fieldid = exact_name_fieldid(key);  // runs no Python code
        else
        {
            // keep the dictionary's references while str() runs code
            py::object hold_k = py::reinterpret_borrow<py::object>(key);
            py::object hold_v = py::reinterpret_borrow<py::object>(value);
            fieldid = key_fieldid(hold_k);
        }
        if (!fields.empty() && fieldid < fields.back().fieldid)
            ascending = false;
        values += PyList_Check(value) ? (size_t)PyList_GET_SIZE(value) : 1;
        Py_INCREF(value);
        fields.push_back({fieldid, value});
    }
    if (!ascending)
        sort_by_id(fields);
    b.reinit("UBF", nullptr, initial_size(values));

    Bfld_loc_info_t loc;
    memset(&loc, 0, sizeof loc);
    for (const pending_field &pf : fields)
    {
        PyObject *v = pf.value;
        int type = Bfldtype(pf.fieldid);
        if (PyList_Check(v))
        {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); i++)
            {
                py::object el = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i));
                from_py1_ubf(b, pf.fieldid, type, el, f, &loc);
            }
        }
        else
            from_py1_ubf(b, pf.fieldid, type, v, f, &loc);
    }
}

// ---- field and expression functions ------------------------------------------------

namespace {

// A buffered stream on a duplicate of a Python file object's descriptor.
// Closing it (on every exit) writes out what it buffers and closes the
// duplicate; the Python object and its own descriptor stay open.
class dup_stream
{
public:
    dup_stream(py::object iop, const char *mode)
    {
        py::object res = iop.attr("fileno")();
        py::object num = PyLong_Check(res.ptr()) ? res : made_or_raise(PyNumber_Long(res.ptr()));
        int overflow = 0;
        long fd = PyLong_AsLongAndOverflow(num.ptr(), &overflow);
        if (fd == -1 && PyErr_Occurred())
            throw py::error_already_set();
        // a number that is no descriptor at all fails like a closed one
        int dfd = overflow || fd < 0 || fd > INT_MAX ? (errno = EBADF, -1) : dup(static_cast<int>(fd));
        if (dfd < 0)
            raise_os_error("Cannot duplicate descriptor");
        f = fdopen(dfd, mode);
        if (f == nullptr)
        {
            int err = errno;
            close(dfd);
            errno = err;
            raise_os_error("Cannot open descriptor as a stream");
        }
    }
    dup_stream(const dup_stream &) = delete;
    dup_stream &operator=(const dup_stream &) = delete;
    ~dup_stream() { fclose(f); }

    FILE *f = nullptr;

private:
    static py::object made_or_raise(PyObject *o)
    {
        if (o == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }

    [[noreturn]] static void raise_os_error(const char *what)
    {
        int err = errno;
        ORVPY_LOG(log_error, "%s: %s", what, strerror(err));
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
};

// A compiled expression, freed when the last user lets go of it.
class compiled_expr
{
public:
    explicit compiled_expr(const std::string &expression) : tree(Bboolco(const_cast<char *>(expression.c_str())))
    {
        if (tree == nullptr)
            throw ubf_exception(Berror);
    }
    compiled_expr(const compiled_expr &) = delete;
    compiled_expr &operator=(const compiled_expr &) = delete;
    ~compiled_expr() { Btreefree(tree); }

    char *tree;
};

// Expressions compiled earlier, by their text: a program evaluates the same
// few expressions over and over. Bounded: when full it starts afresh, which
// costs one compile per expression still in use. Guarded by the interpreter
// lock; a tree in use stays alive through its shared pointer.
constexpr size_t EXPR_CACHE_MAX = 256;
std::unordered_map<std::string, std::shared_ptr<compiled_expr>> M_exprs;

std::shared_ptr<compiled_expr> cached_expr(const std::string &expression)
{
    auto it = M_exprs.find(expression);
    if (it != M_exprs.end())
        return it->second;
    auto ex = std::make_shared<compiled_expr>(expression);
    if (M_exprs.size() >= EXPR_CACHE_MAX)
        M_exprs.clear();
    M_exprs.emplace(expression, ex);
    return ex;
}

int orvpy_Bfldtype(BFLDID fieldid) { return Bfldtype(fieldid); }
BFLDOCC orvpy_Bfldno(BFLDID fieldid) { return Bfldno(fieldid); }
BFLDID orvpy_Bmkfldid(int type, BFLDID num) { return Bmkfldid(type, num); }

py::str orvpy_Bfname(BFLDID fieldid)
{
    char *name = Bfname(fieldid);
    if (name == nullptr)
        throw ubf_exception(Berror);
    return py::str(name);
}

BFLDID orvpy_Bfldid(const std::string &name)
{
    BFLDID id = Bfldid(const_cast<char *>(name.c_str()));
    if (id == BBADFLDID)
        throw ubf_exception(Berror);
    return id;
}

// The UBF buffer of a converted argument. A buffer of another type is
// refused before a UBF call reads it: it can be shorter than a UBF header.
UBFH *ubf_arg(atmibuf &in)
{
    char type[XATMI_TYPE_LEN + 1] = {0};
    if (*in.pp == nullptr || tptypes(*in.pp, type, nullptr) == -1 || strcmp(type, "UBF") != 0)
    {
        ORVPY_LOG(log_warn, "Not a UBF buffer but [%s]", *in.pp == nullptr ? "NULL" : type);
        throw ubf_exception(BNOTFLD);
    }
    return *in.fbfr();
}

void orvpy_Bboolpr(const std::string &expression, py::object iop)
{
    compiled_expr ex(expression);
    dup_stream out(iop, "w");
    Bboolpr(ex.tree, out.f);
}

bool orvpy_Bboolev(py::object fbfr, const std::string &expression)
{
    std::shared_ptr<compiled_expr> ex = cached_expr(expression);
    atmibuf in = orv_from_py(fbfr);
    int rc = Bboolev(ubf_arg(in), ex->tree);
    if (rc == -1)
        throw ubf_exception(Berror);
    return rc == 1;
}

double orvpy_Bfloatev(py::object fbfr, const std::string &expression)
{
    std::shared_ptr<compiled_expr> ex = cached_expr(expression);
    atmibuf in = orv_from_py(fbfr);
    // Bfloatev clears the error number first: -1.0 with no error is a value
    double rc = Bfloatev(ubf_arg(in), ex->tree);
    if (rc == -1.0 && Berror != 0)
        throw ubf_exception(Berror);
    return rc;
}

void orvpy_Bfprint(py::object fbfr, py::object iop)
{
    atmibuf in = orv_from_py(fbfr);
    dup_stream out(iop, "w");
    if (Bfprint(ubf_arg(in), out.f) == -1)
        throw ubf_exception(Berror);
}

void orvpy_Bprint(py::object fbfr)
{
    atmibuf in = orv_from_py(fbfr);
    if (Bprint(ubf_arg(in)) == -1)
        throw ubf_exception(Berror);
}

py::object orvpy_Bextread(py::object iop)
{
    atmibuf buf("UBF", 1024);
    dup_stream in(iop, "r");
    // after BNOSPACE the grown buffer gets the same stream again; the
    // middleware keeps what it has read for that call
    buf.mutate([&](UBFH *fbfr) { return Bextread(fbfr, in.f); }, nullptr);
    return orv_to_py(buf);
}

}  // namespace

// shared parts of the docstrings of the evaluating and the printing calls
#define ORVPY_EVAL_RAISES                                                                                              \
    "        :raise UbfException:\n"                                                                                   \
    "            | Following error codes may be present:\n"                                                            \
    "            | **BALIGNERR** - Corrupted buffer or pointing to not aligned memory area.\n"                         \
    "            | **BNOTFLD** - Buffer not fielded, not correctly allocated or corrupted.\n"                          \
    "            | **BEINVAL** - Invalid argument, such as a bad regular expression.\n"                                \
    "            | **BBADNAME** - Field name in the expression not found.\n"                                           \
    "            | **BSYNTAX** - Bad expression syntax.\n"                                                             \
    "            | **BFTOPEN** - Failed to open the field tables.\n"                                                   \
    "            | **BEBADOP** - Operation not supported, such as division by zero.\n"                                 \
    "\n"                                                                                                               \
    "        Parameters\n"                                                                                             \
    "        ----------\n"                                                                                             \
    "        fbfr : dict\n"                                                                                            \
    "            UBF buffer dictionary.\n"                                                                             \
    "        expression : str\n"                                                                                       \
    "            Boolean expression.\n"
#define ORVPY_PRINT_RAISES                                                                                             \
    "        :raise UbfException:\n"                                                                                   \
    "            | Following error codes may be present:\n"                                                            \
    "            | **BALIGNERR** - Corrupted buffer or pointing to not aligned memory area.\n"                         \
    "            | **BNOTFLD** - Buffer not fielded, not correctly allocated or corrupted.\n"                          \
    "\n"                                                                                                               \
    "        Parameters\n"                                                                                             \
    "        ----------\n"                                                                                             \
    "        fbfr : dict\n"                                                                                            \
    "            UBF buffer dictionary.\n"

void orvpy_register_ubf(py::module_ &m)
{
    m.def("Bfldtype", &orvpy_Bfldtype,
          R"pbdoc(
        Return UBF field type by given field id.

        For more details see **Bfldtype(3)** C API call.

        Parameters
        ----------
        fieldid : int
            Compiled field id.

        Returns
        -------
        type : int
            Field type, one of the **BFLD_...** constants (BFLD_SHORT,
            BFLD_LONG, BFLD_CHAR, BFLD_FLOAT, BFLD_DOUBLE, BFLD_STRING,
            BFLD_CARRAY, BFLD_PTR, BFLD_UBF, BFLD_VIEW).
        )pbdoc",
          py::arg("fieldid"));

    m.def("Bfldno", &orvpy_Bfldno,
          R"pbdoc(
        Return field number from compiled field id.

        For more details see **Bfldno(3)** C API call.

        Parameters
        ----------
        fieldid : int
            Compiled field id.

        Returns
        -------
        fldno : int
            Field number as defined in the field definition file.
        )pbdoc",
          py::arg("fieldid"));

    m.def("Bmkfldid", &orvpy_Bmkfldid,
          R"pbdoc(
        Make a compiled field id from a field type and a field number.

        For more details see **Bmkfldid(3)** C API call.

        Parameters
        ----------
        type : int
            Field type, one of the **BFLD_...** constants.
        num : int
            Field number as in the field definition file.

        Returns
        -------
        fieldid : int
            Compiled field id.
        )pbdoc",
          py::arg("type"), py::arg("num"));

    m.def("Bfname", &orvpy_Bfname,
          R"pbdoc(
        Get field name from compiled field id.

        For more details see **Bfname(3)** C API call.

        :raise UbfException:
            | Following error codes may be present:
            | **BBADFLD** - Field not present in the field tables.
            | **BFTOPEN** - Failed to open the field tables.

        Parameters
        ----------
        fieldid : int
            Compiled field id.

        Returns
        -------
        name : str
            Field name.
        )pbdoc",
          py::arg("fieldid"));

    m.def("Bfldid", &orvpy_Bfldid,
          R"pbdoc(
        Return the compiled field id of a field name.

        For more details see **Bfldid(3)** C API call.

        :raise UbfException:
            | Following error codes may be present:
            | **BBADNAME** - Field name not found in the field tables.
            | **BFTOPEN** - Failed to open the field tables.

        Parameters
        ----------
        name : str
            Field name.

        Returns
        -------
        fieldid : int
            Compiled field id.
        )pbdoc",
          py::arg("name"));

    m.def("Bboolpr", &orvpy_Bboolpr,
          R"pbdoc(
        Compile and print boolean expression to file descriptor.

        The expression is printed with every operation in parentheses, so
        that the printed text compiles to the same expression.

        .. code-block:: python
            :caption: Bboolpr example
            :name: Bboolpr-example

                with open("expr.txt", "w") as f:
                    Bboolpr("T_SHORT_FLD == 1 && T_STRING_FLD %% 'A.*'", f)

        For more details see **Bboolpr(3)** C API call.

        :raise UbfException:
            | Following error codes may be present:
            | **BBADNAME** - Field name in the expression not found.
            | **BSYNTAX** - Bad expression syntax.
            | **BFTOPEN** - Failed to open the field tables.

        Parameters
        ----------
        expression : str
            Boolean expression.
        iop : file
            File object open for writing (anything with a **fileno()**).
        )pbdoc",
          py::arg("expression"), py::arg("iop"));

    m.def("Bboolev", &orvpy_Bboolev,
          R"pbdoc(
        Evaluate Boolean expression on given UBF buffer.

        .. code-block:: python
            :caption: Bboolev example
            :name: Bboolev-example

                Bboolev({"data": {"T_STRING_FLD": "ABC"}}, "T_STRING_FLD=='ABC'")
                # True

        For more details see **Bboolev(3)** C API call.

)pbdoc" ORVPY_EVAL_RAISES R"pbdoc(
        Returns
        -------
        result : bool
            Truth value of the expression.
        )pbdoc",
          py::arg("fbfr"), py::arg("expression"));

    m.def("Bfloatev", &orvpy_Bfloatev,
          R"pbdoc(
        Evaluate Boolean expression as float number on given UBF buffer.

        .. code-block:: python
            :caption: Bfloatev example
            :name: Bfloatev-example

                Bfloatev({"data": {"T_STRING_FLD": "99", "T_SHORT_FLD": 2}},
                         "T_STRING_FLD-T_SHORT_FLD")
                # 97.0

        For more details see **Bfloatev(3)** C API call.

)pbdoc" ORVPY_EVAL_RAISES R"pbdoc(
        Returns
        -------
        result : float
            Value of the expression (-1.0 is a value like any other).
        )pbdoc",
          py::arg("fbfr"), py::arg("expression"));

    m.def("Bfprint", &orvpy_Bfprint,
          R"pbdoc(
        Print UBF buffer to specified stream.

        One line per field occurrence: field name, a tab, the value.
        Bextread() reads the output back.

        For more details see **Bfprint(3)** C API call.

)pbdoc" ORVPY_PRINT_RAISES R"pbdoc(        iop : file
            Output stream in write mode (anything with a **fileno()**).
        )pbdoc",
          py::arg("fbfr"), py::arg("iop"));

    m.def("Bprint", &orvpy_Bprint,
          R"pbdoc(
        Print UBF buffer to stdout.

        The text goes to the process's standard output, not to sys.stdout.

        For more details see **Bprint(3)** C API call.

)pbdoc" ORVPY_PRINT_RAISES R"pbdoc(        )pbdoc",
          py::arg("fbfr"));

    m.def("Bextread", &orvpy_Bextread,
          R"pbdoc(
        Restore a UBF buffer from the output of Bfprint().

        For more details see **Bextread(3)** C API call.

        :raise UbfException:
            | Following error codes may be present:
            | **BALIGNERR** - Corrupted output buffer.
            | **BNOTFLD** - Corrupted output buffer.
            | **BEINVAL** - Invalid input.
            | **BSYNTAX** - Bad input text (the line is in the log).
            | **BBADNAME** - Field name not found.
            | **BBADVIEW** - View not found.

        Parameters
        ----------
        iop : file
            Input stream in read mode (anything with a **fileno()**).

        Returns
        -------
        buffer : dict
            The restored UBF buffer dictionary.
        )pbdoc",
          py::arg("iop"));
}
