// orvane_atmi.cpp - the client side of the module: the call result records
// and the XATMI client functions (service calls, joining, settings,
// contexts, export/import and encryption).
#include "orv_pymod.h"

#include <cstring>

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

namespace
{

// ---- records -------------------------------------------------------------------

void register_records(py::module_ &m)
{
    py::class_<pytptranid>(m, "TPTRANID");

    py::class_<pytpreply>(m, "TpReply")
        .def_readonly("tperrno", &pytpreply::pytperrno)
        .def_readonly("tpurcode", &pytpreply::pytpurcode)
        .def_readonly("data", &pytpreply::data)
        .def_readonly("cd", &pytpreply::cd)
        .def("__getitem__", [](const pytpreply &r, size_t i) -> py::object {
            switch (i)
            {
            case 0: return py::int_(r.pytperrno);
            case 1: return py::int_(r.pytpurcode);
            case 2: return r.data;
            }
            throw py::index_error("");
        });

    py::class_<pytpreplycd>(m, "TpReplyCd")
        .def_readonly("tperrno", &pytpreplycd::pytperrno)
        .def_readonly("tpurcode", &pytpreplycd::pytpurcode)
        .def_readonly("data", &pytpreplycd::data)
        .def_readonly("cd", &pytpreplycd::cd)
        .def("__getitem__", [](const pytpreplycd &r, size_t i) -> py::object {
            switch (i)
            {
            case 0: return py::int_(r.pytperrno);
            case 1: return py::int_(r.pytpurcode);
            case 2: return r.data;
            case 3: return py::int_(r.cd);
            }
            throw py::index_error("");
        });

    py::class_<pytpsendret>(m, "TpSendRet")
        .def_readonly("tperrno", &pytpsendret::pytperrno)
        .def_readonly("tpurcode", &pytpsendret::pytpurcode)
        .def_readonly("revent", &pytpsendret::revent)
        .def("__getitem__", [](const pytpsendret &r, size_t i) -> py::object {
            switch (i)
            {
            case 0: return py::int_(r.pytperrno);
            case 1: return py::int_(r.pytpurcode);
            case 2: return py::int_(r.revent);
            }
            throw py::index_error("");
        });

    py::class_<pytprecvret>(m, "TpRecvRet")
        .def_readonly("tperrno", &pytprecvret::pytperrno)
        .def_readonly("tpurcode", &pytprecvret::pytpurcode)
        .def_readonly("revent", &pytprecvret::revent)
        .def_readonly("data", &pytprecvret::data)
        .def("__getitem__", [](const pytprecvret &r, size_t i) -> py::object {
            switch (i)
            {
            case 0: return py::int_(r.pytperrno);
            case 1: return py::int_(r.pytpurcode);
            case 2: return py::int_(r.revent);
            case 3: return r.data;
            }
            throw py::index_error("");
        });

    py::class_<pytpgetctxtret>(m, "TpGetCtxtRet")
        .def_readonly("pyret", &pytpgetctxtret::pyret)
        .def_readonly("pyctxt", &pytpgetctxtret::pyctxt);

    py::class_<pytpcontext>(m, "TPCONTEXT_T")
        .def_readonly("ctx_bytes", &pytpcontext::ctx_bytes);
}

} // namespace

void orvpy_register_atmi(py::module_ &m)
{
    register_records(m);
}
