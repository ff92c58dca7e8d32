// tpext.cpp - Python callbacks in the server's poller: before each poll,
// periodically, and on events of descriptors of the server's own.
//
// The module keeps the Python objects; the middleware gets only the three
// C callbacks below (and a null user pointer for descriptors). All stores
// are touched only with the interpreter lock held.
#include "orv_pymod.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <atmisrv.h>

namespace {

// Process-wide. The records are never freed at process exit: their Python
// references must not be dropped after the interpreter has gone.
orvpy_object_t *M_b4pollcb_handler = nullptr;
// Like the slot above, it holds one record at most, so registering again replaces the callback.
orvpy_object_t *M_addperiodcb_handler = nullptr;
// Owns its records: obj is the callable, obj2 the user's object given as ptr1. An entry is made
// once the middleware has accepted the descriptor.
std::map<int, orvpy_object_t *> M_fdmap;

// Clears the store before the record goes: dropping the references may run
// Python code that calls back into these functions.
void drop_handler(orvpy_object_t *&slot)
{
    // For example, a __del__ that calls tpext_delb4pollcb during the delete finds a null slot, and
    // deleting null does nothing, so the record is not freed twice.
    orvpy_object_t *old = slot;
    slot = nullptr;
    delete old;
}

// The callable is copied out before the call: it may remove (and so
// release) its own record while it runs.
int call_handler(orvpy_object_t *handler, const char *what)
{
    if (!handler || !handler->obj)
        throw std::runtime_error(std::string("no ") + what + " callback is registered");
    py::object fn = handler->obj;
    // The result must convert to int: a callback that ends without a return gives None, and the
    // cast throws instead of passing for 0.
    return fn().cast<int>();
}

// This callback gets no arguments, so the record is found through the global slot. The lambda
// captures nothing and reads the slot when it runs, so the callback registered last is the one
// called.
int orvpy_b4pollcb_callback()
{
    return orvpy_run_callback("Got exception b4pollcb: %s",
                              [] { return call_handler(M_b4pollcb_handler, "before-poll"); });
}

int orvpy_addperiodcb_callback()
{
    return orvpy_run_callback("Got exception periodcb: %s",
                              [] { return call_handler(M_addperiodcb_handler, "periodic"); });
}

// ptr1 of the middleware is always null: the user object comes from M_fdmap.
int orvpy_pollevent_cb(int fd, unsigned int events, void *ptr1)
{
    return orvpy_run_callback("Got exception at pollevent_cb: %s", [fd, events] {
        // The entry may be gone, for instance after orvpy_fdmap_clear, which does not tell the
        // middleware; that ends in an error, not in a call through a dead record.
        auto it = M_fdmap.find(fd);
        if (it == M_fdmap.end() || !it->second->obj)
            throw std::runtime_error("no callback is registered for descriptor " + std::to_string(fd));
        // Both objects are copied out, since fn may call tpext_delpollerfd on its own fd, which
        // frees the record and invalidates the iterator.
        py::object fn = it->second->obj;
        py::object user = it->second->obj2;
        return fn(fd, events, user).cast<int>();
    });
}

void ext_addb4pollcb(py::object func)
{
    drop_handler(M_b4pollcb_handler);
    // Stored before the middleware learns of the callback, so that the first call finds it. obj2
    // stays empty, as there is no user object.
    M_b4pollcb_handler = new orvpy_object_t{func, py::object()};
    if (tpext_addb4pollcb(orvpy_b4pollcb_callback) != 0)
        throw atmi_exception(tperrno);
}

void ext_delb4pollcb()
{
    // The middleware goes first: if it refuses, the exception leaves the record in place for a
    // callback that may still be called. A callback may also remove itself this way, as
    // call_handler holds its own reference to the function.
    if (tpext_delb4pollcb() != 0)
        throw atmi_exception(tperrno);
    drop_handler(M_b4pollcb_handler);
}

void ext_addperiodcb(int secs, py::object func)
{
    drop_handler(M_addperiodcb_handler);
    M_addperiodcb_handler = new orvpy_object_t{func, py::object()};
    if (tpext_addperiodcb(secs, orvpy_addperiodcb_callback) != 0)
        throw atmi_exception(tperrno);
}

void ext_delperiodcb()
{
    // Same order as in ext_delb4pollcb: the callable is released once the middleware has let go of
    // the callback.
    if (tpext_delperiodcb() != 0)
        throw atmi_exception(tperrno);
    drop_handler(M_addperiodcb_handler);
}

void ext_addpollerfd(int fd, unsigned int events, py::object ptr1, py::object func)
{
    // Held apart from M_fdmap until the middleware accepts. If descriptor 7 is registered already
    // and the call is refused, entry 7 keeps its first callback.
    std::unique_ptr<orvpy_object_t> rec(new orvpy_object_t{func, ptr1});
    if (tpext_addpollerfd(fd, events, nullptr, orvpy_pollevent_cb) != 0)
        throw atmi_exception(tperrno);  // rec is released here
    // For a new descriptor the map makes a null slot, and deleting the null old does nothing. The
    // new record is stored before the old one is deleted, because that delete may run Python code
    // that uses the map.
    orvpy_object_t *&slot = M_fdmap[fd];
    orvpy_object_t *old = slot;
    slot = rec.release();
    delete old;
}

void ext_delpollerfd(int fd)
{
    auto it = M_fdmap.find(fd);
    // An unknown descriptor is no error here: the middleware is asked all the same and its answer
    // decides.
    if (it != M_fdmap.end())
    {
        // Out of the map before the delete, so that Python code run by the release cannot reach
        // the dying record.
        orvpy_object_t *old = it->second;
        M_fdmap.erase(it);
        delete old;
    }
    if (tpext_delpollerfd(fd) != 0)
        throw atmi_exception(tperrno);
}

py::str ext_epoll_mode() { return py::str(orv_epoll_mode()); }

}  // namespace

void orvpy_fdmap_clear()
{
    // Swapped out first: a release may run Python code that adds or removes descriptors, which
    // would change the map under the loop. The before-poll and periodic slots are left alone.
    std::map<int, orvpy_object_t *> old;
    old.swap(M_fdmap);
    for (auto &e : old)
        delete e.second;
}

void orvpy_register_tpext(py::module_ &m)
{
    // No function here has a call guard that releases the interpreter lock, so they run with it
    // held, as the stores require.
    m.def("tpext_addb4pollcb", &ext_addb4pollcb,
          R"pbdoc(
Register a callback that the server runs before each poll of its main
loop. Call it only from the server's main thread; it is not thread
safe, so in multi-threaded servers call it only from ``tpsvrinit``.
For servers only.

For more details see **tpext_addb4pollcb(3)**.

:raise AtmiException:
    | Following error codes may be present:
    | **TPEINVAL** - Invalid arguments.

.. code-block:: python
    :caption: tpext_addb4pollcb example
    :name: tpext_addb4pollcb-example

    def b4poll():
        o.tplog_info("Going to poll...")
        return 0

    class Server:
        def tpsvrinit(self, args):
            o.tpext_addb4pollcb(b4poll)
            return 0

Parameters
----------
func : callable
    Called with no arguments; returns 0 on success, -1 on failure.
)pbdoc",
          py::arg("func"));

    m.def("tpext_delb4pollcb", &ext_delb4pollcb,
          R"pbdoc(
Remove the callback registered with ``tpext_addb4pollcb``.

For more details see **tpext_delb4pollcb(3)**.
)pbdoc");

    m.def("tpext_addperiodcb", &ext_addperiodcb,
          R"pbdoc(
Register a callback that the server calls every ``secs`` seconds
while it is idle. It is not thread safe: in multi-threaded servers
call it only from ``tpsvrinit``.

For more details see **tpext_addperiodcb(3)**.

:raise AtmiException:
    | Following error codes may be present:
    | **TPEINVAL** - Invalid arguments (``secs`` below 1).

.. code-block:: python
    :caption: tpext_addperiodcb example
    :name: tpext_addperiodcb-example

    def every_second():
        return 0

    class Server:
        def tpsvrinit(self, args):
            o.tpext_addperiodcb(1, every_second)
            return 0

Parameters
----------
secs : int
    Period in seconds.
func : callable
    Called with no arguments; returns 0 on success, -1 on failure.
)pbdoc",
          py::arg("secs"), py::arg("func"));

    m.def("tpext_delperiodcb", &ext_delperiodcb,
          R"pbdoc(
Remove the callback registered with ``tpext_addperiodcb``.

For more details see **tpext_delperiodcb(3)**.
)pbdoc");

    // events is an unsigned int in C++, so the binding refuses a negative number with a TypeError.
    // A kqueue filter of -1 is therefore passed as 4294967295, that is 2**32 - 1.
    m.def("tpext_addpollerfd", &ext_addpollerfd,
          R"pbdoc(
Make the server's main dispatcher watch ``fd`` for the poll() events
in ``events`` (such as ``select.POLLIN``) and call
``func(fd, events, ptr1)`` when they occur. For kqueue builds the
signed filter value is given as unsigned, by adding 2**32 to it.
Call it once the server has initialised, not inside ``tpsvrinit``:
the example registers the descriptor from a before-poll callback
that then removes itself.

For more details see **tpext_addpollerfd(3)**.

:raise AtmiException:
    | Following error codes may be present:
    | **TPEINVAL** - Invalid arguments (a negative or closed ``fd``).
    | **TPEMATCH** - ``fd`` is registered already.
    | **TPEPROTO** - Called from the wrong place (not in a server).
    | **TPESYSTEM** - System error.
    | **TPEOS** - Operating system error.

.. code-block:: python
    :caption: tpext_addpollerfd example
    :name: tpext_addpollerfd-example

    def on_ready(fd, events, ptr1):
        o.tplog_info("fd %d ready: %d" % (fd, events))
        os.read(fd, 4096)
        return 0

    def b4poll():
        o.tpext_addpollerfd(rfd, select.POLLIN, None, on_ready)
        o.tpext_delb4pollcb()
        return 0

    class Server:
        def tpsvrinit(self, args):
            o.tpext_addb4pollcb(b4poll)
            return 0

Parameters
----------
fd : int
    File descriptor to watch.
events : int
    Poll events, an unsigned 32-bit value.
ptr1 : object
    Any object, passed back to ``func`` (None allowed).
func : callable
    Called as ``func(fd, events, ptr1)``; returns 0 on success, -1
    on failure.
)pbdoc",
          py::arg("fd"), py::arg("events"), py::arg("ptr1"), py::arg("func"));

    m.def("tpext_delpollerfd", &ext_delpollerfd,
          R"pbdoc(
Stop watching ``fd`` registered with ``tpext_addpollerfd``.

For more details see **tpext_delpollerfd(3)**.

:raise AtmiException:
    | Following error codes may be present:
    | **TPEINVAL** - Invalid arguments.
    | **TPEMATCH** - ``fd`` is not registered.
    | **TPEPROTO** - Called from the wrong place (not in a server).
    | **TPESYSTEM** - System error.
    | **TPEOS** - Operating system error.

Parameters
----------
fd : int
    File descriptor to stop watching.
)pbdoc",
          py::arg("fd"));

    m.def("orv_epoll_mode", &ext_epoll_mode,
          R"pbdoc(
Name of the poller the middleware was built with:

* **epoll** - Linux, Posix queues, ``epoll_wait``.
* **kqueue** - BSD, Posix queues, ``kevent``.
* **SystemV** - System V queues, ``poll``; two auxiliary threads in
  servers, one in clients.
* **poll** - Posix queues on systems that cannot poll queues; an
  extra thread delivers events.
* **emq** - emulated Posix queues for MacOS; an extra thread.
* **svapoll** - AIX poll extension over System V queues.

For more details see **orv_epoll_mode(3)**.

Returns
-------
str
    The poller's name.
)pbdoc");
}
