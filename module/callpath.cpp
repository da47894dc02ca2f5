// The call path into the engine: the failure guard, the message and progress
// bridges, the storing of input items and the process-wide call lock.
//
// An engine failure unwinds as a private C++ exception from the failure
// handler to run_guarded on the calling thread, so the destructors of
// everything the run made on the way run.  The engine state is process-wide,
// so calls from several Python threads are serialised by one lock, which is
// waited for without the interpreter lock.
#include <omp.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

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

// True once the interpreter is exiting.  A thread that asks for the
// interpreter lock then is ended with pthread_exit, whose unwind cannot pass
// the history loops' parallel region nor the binding library's handlers (the
// C++ runtime would abort the process): the hooks do not ask for the lock
// then, and a finished run waits for the process to end.
bool interpreter_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void wait_for_process_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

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

void store_one_item(void* data, RunScope&) {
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
    gHostHooks.plain = write_plain_text;
    gHostHooks.plainUser = nullptr;
}

bool run_guarded(RunBody body, void* data) {
    struct Depth {
        Depth() { ++tlGuardDepth; }
        ~Depth() { --tlGuardDepth; }
    };
    try {
        Depth depth;
        RunScope run;  // left before the handlers below: the run is released first
        body(data, run);
        return true;
    } catch (abi::__forced_unwind&) {
        // The thread is being ended (pthread_exit, as the interpreter does to a
        // thread that asks for its lock while the process exits): the unwind
        // must go on, or the C++ runtime aborts the process.
        throw;
    } catch (const EngineFailure&) {
    } catch (const std::bad_alloc&) {
        record_failure("Tessul:outOfMemory", "The engine could not allocate the memory it needed.");
    } catch (const std::exception& e) {
        record_failure("Tessul:error", e.what());
    } catch (...) {
        record_failure("Tessul:error", nullptr);
    }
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
    if (interpreter_exiting()) return;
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

namespace {
// The host's callable for the plain lines (a strong reference), or null: then
// they go to the process's standard output and error as the engine writes them.
std::atomic<PyObject*> gTextRoute{nullptr};

// Calls route(stream, text) with the interpreter lock held.  Nothing of a
// failed call reaches the engine; a Ctrl-C met on the way stays pending.
void call_text_route(PyObject* route, int32_t stream, const char* text) {
    PendingError saved;
    take_pending_error(saved);
    PyObject* line = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    PyObject* done = line ? PyObject_CallFunction(route, "iO", static_cast<int>(stream), line) : nullptr;
    Py_XDECREF(line);
    Py_XDECREF(done);
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterrupt();
    }
    PyErr_Clear();
    restore_pending_error(saved);
}

nb::object route_engine_text(nb::object route) {
    if (!route.is_none() && !PyCallable_Check(route.ptr()))
        throw nb::type_error("the text route must be callable or None");
    PyObject* fresh = route.is_none() ? nullptr : route.inc_ref().ptr();
    PyObject* old = gTextRoute.exchange(fresh);
    return old == nullptr ? nb::none() : nb::steal(old);
}
}  // namespace

void write_plain_text(int32_t stream, const char* text, void* user) {
    if (gTextRoute.load() == nullptr || interpreter_exiting()) {
        defaultPlainWriter(stream, text, user);
        return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* route = gTextRoute.load();  // read again under the lock: it may have been taken away
    if (route != nullptr) {
        Py_INCREF(route);
        call_text_route(route, stream, text);
        Py_DECREF(route);
    } else {
        defaultPlainWriter(stream, text, user);
    }
    PyGILState_Release(gil);
}

void bind_text_route(nb::module_& m) {
    m.def("route_engine_text", &route_engine_text, nb::arg("route").none(),
          "Sends the engine's plain lines (data files read, variance-reduction summary, transport warnings, the "
          "generator's key) to route(stream, text) instead of the process's standard output (stream 1) and error "
          "(stream 2); None restores those.  Returns the route it replaces.  The text ends with its own line feed.");
}

int report_progress(ProgressState* state, double fraction) {
    if (interpreter_exiting()) return 0;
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
        } else if (result == Py_None) {
            goOn = 1;
        } else {
            // Any answer counts as Python's truth of it (1, np.bool_, "yes"); an
            // object whose truth raises stops the run with that exception.
            const int truth = PyObject_IsTrue(result);
            if (truth < 0) keep_progress_exception(*state);
            goOn = truth > 0 ? 1 : 0;
        }
        Py_XDECREF(result);
    }
    PyGILState_Release(gil);
    return goOn;
}

int poll_interrupt(void* user) {
    ProgressState* state = static_cast<ProgressState*>(user);
    if (interpreter_exiting()) return 1;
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
    PyThreadState* thread = PyEval_SaveThread();
    lock_.lock();
    if (interpreter_exiting()) wait_for_process_end();
    PyEval_RestoreThread(thread);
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

bool EngineCall::run(RunBody body, void* data) {
    // Not a scoped release: taking the lock back may end the thread (above),
    // which must not happen inside a destructor.
    PyThreadState* thread = PyEval_SaveThread();
    const bool ok = run_guarded(body, data);
    if (interpreter_exiting()) wait_for_process_end();
    PyEval_RestoreThread(thread);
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
