// The call path into the engine: the failure guard, the message and progress
// bridges, the storing of input items and the process-wide call lock.
//
// An engine failure unwinds as a private C++ exception from the failure
// handler to run_guarded on the calling thread, so the destructors of
// everything the run made on the way run.  The engine state is process-wide,
// so calls from several Python threads are serialised by one lock, which is
// waited for without the interpreter lock.
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "binding.h"

namespace {

// Thrown by the failure handler, caught only by run_guarded.
struct EngineFailure {};

// Depth of run_guarded on this thread: outside it the failure handler raises
// an ordinary C++ exception that the binding library turns into RuntimeError.
thread_local int tlGuardDepth = 0;

// Identifier and text of the last engine failure; kept until the next one.
char gFailureIdentifier[MXMESSAGE] = "";
char gFailureText[MXMESSAGE] = "";

std::mutex gCallLock;
// Set while the calling thread holds gCallLock: a calculation started from
// inside another one (from its progress callable) would wait for itself.
thread_local bool tlInCall = false;

void record_failure(const char* identifier, const char* text) {
    std::snprintf(gFailureIdentifier, sizeof gFailureIdentifier, "%s", identifier ? identifier : "Tessul:error");
    std::snprintf(gFailureText, sizeof gFailureText, "%s", text ? text : "unknown error");
}

// Moves the pending Python exception into the state and marks it interrupted.
void keep_progress_exception(ProgressState& s) {
    clear_pending_error(s.error);
    take_pending_error(s.error);
    s.interrupted = true;
}

struct ItemPair {
    const char* key;
    const char* value;
};

void store_one_item(void* data) {
    const ItemPair* pair = static_cast<const ItemPair*>(data);
    setInputItem(pair->key, pair->value);
}

// UTF-8 text of str(object); raises what str() or the encoding raised.
nb::str str_of(nb::handle object, const char*& text) {
    PyObject* s = PyObject_Str(object.ptr());
    if (s == nullptr) throw nb::python_error();
    nb::str result = nb::steal<nb::str>(s);
    text = PyUnicode_AsUTF8(s);
    if (text == nullptr) throw nb::python_error();
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Python exceptions held aside
// ---------------------------------------------------------------------------
#if PY_VERSION_HEX >= 0x030C0000
void take_pending_error(PendingError& e) {
    e.exception = PyErr_GetRaisedException();
}
void restore_pending_error(PendingError& e) {
    PyErr_SetRaisedException(e.exception);
    e.exception = nullptr;
}
void clear_pending_error(PendingError& e) {
    Py_CLEAR(e.exception);
}
#else
void take_pending_error(PendingError& e) {
    PyErr_Fetch(&e.type, &e.value, &e.trace);
}
void restore_pending_error(PendingError& e) {
    PyErr_Restore(e.type, e.value, e.trace);
    e.type = e.value = e.trace = nullptr;
}
void clear_pending_error(PendingError& e) {
    Py_CLEAR(e.type);
    Py_CLEAR(e.value);
    Py_CLEAR(e.trace);
}
#endif

// ---------------------------------------------------------------------------
// Failure guard
// ---------------------------------------------------------------------------
void raise_engine_failure(const char* identifier, const char* text, void*) {
    record_failure(identifier, text);
    // An exception cannot leave a parallel region; returning here makes tslFail
    // record the failure for the calling thread and end only the history.
    if (omp_get_level() > 0) return;
    if (tlGuardDepth == 0) throw std::runtime_error(std::string(gFailureIdentifier) + ": " + gFailureText);
    throw EngineFailure{};
}

void install_module_hooks() {
    // The module's handler from the start: the engine pieces that the private
    // test functions call outside a calculation fail with RuntimeError, never
    // through the standalone engine's exit.
    gHostHooks.handler = raise_engine_failure;
    gHostHooks.user = nullptr;
}

bool run_guarded(void (*body)(void*), void* data) {
    struct Depth {
        Depth() { ++tlGuardDepth; }
        ~Depth() { --tlGuardDepth; }
    };
    try {
        Depth depth;
        body(data);
        return true;
    } catch (const EngineFailure&) {
    } catch (const std::bad_alloc&) {
        record_failure("Tessul:outOfMemory", "The engine could not allocate the memory it needed.");
    } catch (const std::exception& e) {
        record_failure("Tessul:error", e.what());
    } catch (...) {
        record_failure("Tessul:error", nullptr);
    }
    if (gTablesLive) freeEngineTables();
    return false;
}

void raise_last_failure() {
    std::string text = std::string(gFailureIdentifier) + ": " + gFailureText;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Messages and progress
// ---------------------------------------------------------------------------
void write_engine_message(int32_t level, const char* text, void*) {
    if (level > 0 && gVerbosity < level) return;  // dropped before taking the interpreter lock
    PyGILState_STATE gil = PyGILState_Ensure();
    PendingError saved;
    take_pending_error(saved);
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out != nullptr && out != Py_None) {
        PyObject* line = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
        PyObject* written = line ? PyObject_CallMethod(out, "write", "O", line) : nullptr;
        Py_XDECREF(line);
        if (written != nullptr) {
            Py_DECREF(written);
            Py_XDECREF(PyObject_CallMethod(out, "write", "s", "\n"));
        }
    }
    // Nothing of a failed write reaches the engine.  Writing runs Python code,
    // which may run a pending Ctrl-C handler: the interrupt is set pending
    // again so that the next batch boundary still sees it.
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterrupt();
    }
    PyErr_Clear();
    restore_pending_error(saved);
    PyGILState_Release(gil);
}

int report_progress(ProgressState* state, double fraction) {
    PyGILState_STATE gil = PyGILState_Ensure();
    int goOn = 0;
    if (PyErr_CheckSignals() != 0) {
        keep_progress_exception(*state);
    } else if (state->callable == nullptr) {
        goOn = 1;
    } else {
        PyObject* arg = PyFloat_FromDouble(fraction);
        PyObject* result = arg ? PyObject_CallOneArg(state->callable, arg) : nullptr;
        Py_XDECREF(arg);
        if (result == nullptr) {
            keep_progress_exception(*state);
        } else if (result == Py_None || result == Py_True) {
            goOn = 1;
        } else if (result != Py_False) {
            PyErr_SetString(PyExc_RuntimeError, nb::cast_error().what());
            keep_progress_exception(*state);
        }
        Py_XDECREF(result);
    }
    PyGILState_Release(gil);
    return goOn;
}

int poll_interrupt(void* user) {
    ProgressState* state = static_cast<ProgressState*>(user);
    PyGILState_STATE gil = PyGILState_Ensure();
    int stop = 0;
    if (PyErr_CheckSignals() != 0) {
        keep_progress_exception(*state);
        stop = 1;
    }
    PyGILState_Release(gil);
    return stop;
}

int progress_hook(double fraction, void* user) {
    return report_progress(static_cast<ProgressState*>(user), fraction);
}

int cube_batch_hook(uint32_t done, uint32_t batches, int64_t, void* user) {
    return report_progress(static_cast<ProgressState*>(user), static_cast<double>(done) / batches);
}

// ---------------------------------------------------------------------------
// Input items
// ---------------------------------------------------------------------------
void store_input_items(const nb::dict& items) {
    clearInputItems();
    // A snapshot of the pairs, so that a __str__ that changes the dict cannot
    // disturb the iteration.
    PyObject* pairs = PyDict_Items(items.ptr());
    if (pairs == nullptr) throw nb::python_error();
    nb::list list = nb::steal<nb::list>(pairs);
    for (nb::handle pair : list) {
        ItemPair texts{};
        nb::str key = str_of(PyTuple_GET_ITEM(pair.ptr(), 0), texts.key);
        nb::str value = str_of(PyTuple_GET_ITEM(pair.ptr(), 1), texts.value);
        // A full table is an engine failure; it is raised here, before any run.
        if (!run_guarded(store_one_item, &texts)) raise_last_failure();
    }
}

// ---------------------------------------------------------------------------
// One calculation
// ---------------------------------------------------------------------------
EngineCall::EngineCall(int32_t verbosity, const nb::dict& inputItems, const nb::handle& progressCallable)
    : progress{nullptr, false, PendingError{}}, lock_(gCallLock, std::defer_lock) {
    if (tlInCall) {
        PyErr_SetString(PyExc_RuntimeError,
                        "a Tessul calculation cannot be started while another one runs on the same thread");
        throw nb::python_error();
    }
    {
        nb::gil_scoped_release unlocked;
        lock_.lock();
    }
    tlInCall = true;
    gHostHooks.sink = write_engine_message;
    gHostHooks.handler = raise_engine_failure;
    gHostHooks.user = nullptr;
    gHostHooks.poll = poll_interrupt;
    gHostHooks.pollUser = &progress;
    gVerbosity = verbosity;
    try {
        store_input_items(inputItems);
    } catch (...) {
        gHostHooks.poll = nullptr;
        tlInCall = false;  // the destructor does not run for a constructor that throws
        throw;
    }
    if (!progressCallable.is_none()) {
        progress.callable = progressCallable.ptr();
        Py_INCREF(progress.callable);
    }
}

EngineCall::~EngineCall() {
    // The poll hook points at this call's progress state.
    gHostHooks.poll = nullptr;
    gHostHooks.pollUser = nullptr;
    clear_pending_error(progress.error);
    Py_CLEAR(progress.callable);
    tlInCall = false;
}

bool EngineCall::run(void (*body)(void*), void* data, void (*after)(void*)) {
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        ok = run_guarded(body, data);
        if (after != nullptr) after(data);
    }
    return ok;
}

void EngineCall::finish(bool ok) {
    if (!ok) {
        clear_pending_error(progress.error);  // an engine failure takes precedence
        raise_last_failure();
    }
    if (progress.interrupted) {
        restore_pending_error(progress.error);
        throw nb::python_error();
    }
}
