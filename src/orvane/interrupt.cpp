// interrupt.cpp - Ctrl-C in blocking calls. While a call waits, the
// middleware polls the check below; on the main thread, the only one that
// runs Python's signal handlers, it runs them, and a handler that raises
// (KeyboardInterrupt) ends the call with TPGOTSIG, its exception pending
// for the call's wrapper to raise.
#include "orv_pymod.h"

#include <pythread.h>

namespace {

// set once, with the interpreter lock held
unsigned long M_main_thread = 0;
bool M_watching = false;

int interrupt_check()
{
    if (PyThread_get_thread_ident() != M_main_thread)
        return 0;
    // the waiting call released the lock; taking it back here is what any
    // middleware thread entering Python does
    PyGILState_STATE st = PyGILState_Ensure();
    int raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(st);
    return raised;
}

}  // namespace

void orvpy_watch_interrupts()
{
    if (M_watching)
        return;
    M_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    M_watching = true;
    orv_set_interrupt_check(interrupt_check);
}
