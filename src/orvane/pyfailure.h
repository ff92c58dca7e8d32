// pyfailure.h - what went wrong in Python code that the middleware called (a
// service, a server hook, a poller callback): the error's text as the binding
// formats it, its traceback with source lines, and the exception itself.
// Everything here needs the interpreter lock.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

struct orvpy_failure
{
    std::string text;       // "Type: message"; empty when nothing failed
    std::string traceback;  // "Traceback (most recent call last):..." with source lines, or ""
    py::object exc;         // the Python exception raised, if there was one

    explicit operator bool() const { return !text.empty(); }
    // the text, a context such as the service's name, then the traceback
    std::string report(const std::string &context = std::string()) const;
};

// A Python error in flight, taken over (the error is cleared).
orvpy_failure orvpy_failure_of(py::error_already_set &e);

// Runs fn and returns what it raised; an empty failure when it did not.
template <typename Fn>
orvpy_failure orvpy_guarded(Fn &&fn)
{
    try
    {
        fn();
        return orvpy_failure();
    }
    catch (py::error_already_set &e)
    {
        return orvpy_failure_of(e);
    }
    catch (py::builtin_exception &e)
    {
        // a conversion error of the binding: as the Python error it would be
        e.set_error();
        py::error_already_set pe;
        return orvpy_failure_of(pe);
    }
    catch (std::exception &e)
    {
        return orvpy_failure{e.what(), std::string(), py::object()};
    }
    catch (...)
    {
        return orvpy_failure{"unknown error", std::string(), py::object()};
    }
}
