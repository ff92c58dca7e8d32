// orvane_records.cpp - the value records of the client calls (TpSendRet,
// TpRecvRet, TpGetCtxtRet; TpReply and TpReplyCd in reply_record.cpp),
// TPTRANID and TPCONTEXT_T.
// Every record behaves like the tuple it unpacks into: read-only attributes,
// indexing, len, iteration, equality, a readable repr and pickling. A record
// is described once, by its field names and a function that gives their
// values; the tuple protocol is built from that description.
#include "orv_pymod.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

pytpcontext::pytpcontext(TPCONTEXT_T *ctx)
{
    ctx_bytes = py::bytes(reinterpret_cast<const char *>(ctx), sizeof(TPCONTEXT_T));
}

TPCONTEXT_T pytpcontext::getCtxt() const
{
    TPCONTEXT_T ctx = TPNULLCONTEXT;
    std::string raw = ctx_bytes;
    memcpy(&ctx, raw.data(), std::min(raw.size(), sizeof(ctx)));
    return ctx;
}

namespace {

// A record's fields in order: the first `items` are what indexing, len and
// iteration see; all of them make up
// its repr, its equality and its pickled state.
template <typename R>
struct record_shape
{
    std::vector<const char *> fields;
    size_t items;
    py::tuple (*values)(const R &);
    R (*from_values)(const py::tuple &);
};

std::string record_repr(const char *name, const std::vector<const char *> &fields, const py::tuple &values)
{
    std::string out = std::string(name) + "(";
    for (size_t i = 0; i < fields.size(); i++)
    {
        if (i)
            out += ", ";
        out += fields[i];
        out += "=";
        out += py::repr(values[i]).cast<std::string>();
    }
    return out + ")";
}

// The tuple protocol of one record class, built from its shape.
template <typename R>
void tuple_protocol(py::class_<R> &cls, const char *name, const record_shape<R> &shape)
{
    const size_t items = shape.items;
    const auto values = shape.values;
    const auto from_values = shape.from_values;
    const std::vector<const char *> fields = shape.fields;
    const size_t nfields = fields.size();

    // An index that is no non-negative integer matches no overload: TypeError.
    cls.def("__getitem__", [items, values](const R &r, size_t i) -> py::object {
        if (i >= items)
            throw py::index_error("");
        return values(r)[i];
    });
    cls.def("__len__", [items](const R &) { return items; });
    cls.def("__iter__", [items, values](const R &r) {
        py::tuple all = values(r);
        py::tuple head(items);
        for (size_t i = 0; i < items; i++)
            head[i] = all[i];
        return py::iter(head);
    });
    cls.def("__repr__", [name, fields, values](const R &r) { return record_repr(name, fields, values(r)); });
    // Equal to a record of its class with equal fields, and, like a named
    // tuple, to the plain tuple it unpacks into.
    cls.def("__eq__", [items, values](const R &r, py::object other) -> py::object {
        if (py::isinstance<R>(other))
            return py::bool_(values(r).equal(values(other.cast<const R &>())));
        if (py::isinstance<py::tuple>(other))
            return py::bool_(py::tuple(py::iter(py::cast(r))).equal(other));
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    });
    cls.attr("__hash__") = py::none();  // fields may be dictionaries
    cls.def(py::pickle([values](const R &r) { return values(r); },
                       [from_values, nfields, name](const py::tuple &state) {
                           if (state.size() != nfields)
                               throw std::invalid_argument(std::string("state of ") + name + " must have " +
                                                           std::to_string(nfields) + " items");
                           return from_values(state);
                       }));
}

template <typename R>
py::class_<R> record_class(py::module_ &m, const char *name, const record_shape<R> &shape)
{
    py::class_<R> cls(m, name);
    tuple_protocol(cls, name, shape);
    return cls;
}

// ---- the records -----------------------------------------------------------------

py::tuple send_values(const pytpsendret &r) { return py::make_tuple(r.pytperrno, r.pytpurcode, r.revent); }

pytpsendret send_from(const py::tuple &t)
{
    return pytpsendret{t[0].cast<int>(), t[1].cast<long>(), t[2].cast<long>()};
}

py::tuple recv_values(const pytprecvret &r) { return py::make_tuple(r.pytperrno, r.pytpurcode, r.revent, r.data); }

pytprecvret recv_from(const py::tuple &t)
{
    pytprecvret r;
    static_cast<pytpsendret &>(r) = send_from(t);
    r.data = t[3];
    return r;
}

py::tuple ctxtret_values(const pytpgetctxtret &r) { return py::make_tuple(r.pyret, r.pyctxt); }

pytpgetctxtret ctxtret_from(const py::tuple &t) { return pytpgetctxtret{t[0].cast<int>(), t[1].cast<pytpcontext>()}; }

}  // namespace

void orvpy_register_records(py::module_ &m)
{
    py::class_<pytptranid>(m, "TPTRANID");

    orvpy_register_replies(m);

    record_class<pytpsendret>(m, "TpSendRet", {{"tperrno", "tpurcode", "revent"}, 3, send_values, send_from})
        .def_readonly("tperrno", &pytpsendret::pytperrno)
        .def_readonly("tpurcode", &pytpsendret::pytpurcode)
        .def_readonly("revent", &pytpsendret::revent);
    record_class<pytprecvret>(m, "TpRecvRet", {{"tperrno", "tpurcode", "revent", "data"}, 4, recv_values, recv_from})
        .def_readonly("tperrno", &pytprecvret::pytperrno)
        .def_readonly("tpurcode", &pytprecvret::pytpurcode)
        .def_readonly("revent", &pytprecvret::revent)
        .def_readonly("data", &pytprecvret::data);

    record_class<pytpgetctxtret>(m, "TpGetCtxtRet", {{"pyret", "pyctxt"}, 2, ctxtret_values, ctxtret_from})
        .def_readonly("pyret", &pytpgetctxtret::pyret)
        .def_readonly("pyctxt", &pytpgetctxtret::pyctxt);
}

void orvpy_register_context_handle(py::module_ &m)
{
    // A context handle compares and pickles by its bytes, so that a record
    // holding one does too; it names a context of this process only, and
    // the middleware refuses a handle it does not know.
    py::class_<pytpcontext>(m, "TPCONTEXT_T")
        .def_readonly("ctx_bytes", &pytpcontext::ctx_bytes)
        .def("__eq__",
             [](const pytpcontext &a, py::object b) -> py::object {
                 if (!py::isinstance<pytpcontext>(b))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(a.ctx_bytes.equal(b.cast<const pytpcontext &>().ctx_bytes));
             })
        .def("__hash__", [](const pytpcontext &c) { return py::hash(c.ctx_bytes); })
        .def("__repr__",
             [](const pytpcontext &c) { return "TPCONTEXT_T(" + py::repr(c.ctx_bytes).cast<std::string>() + ")"; })
        .def(py::pickle([](const pytpcontext &c) { return py::make_tuple(c.ctx_bytes); },
                        [](const py::tuple &t) {
                            if (t.size() != 1 || !py::isinstance<py::bytes>(t[0]) ||
                                py::len(t[0]) != sizeof(TPCONTEXT_T))
                                throw std::invalid_argument("state of TPCONTEXT_T must be its 8 bytes");
                            pytpcontext c;
                            c.ctx_bytes = t[0].cast<py::bytes>();
                            return c;
                        }));
}
