// Messages to the host, failures, and the hand-over of worker-thread failures.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "context.h"

HostHooks gHostHooks = {defaultMessageSink, defaultFailureHandler, nullptr, nullptr, nullptr};
RunStop gRunStop;
int32_t gVerbosity = 0;
bool gTablesLive = false;
DeferredFailure gDeferredFailure;

void defaultMessageSink(int32_t, const char* text, void*) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

void defaultFailureHandler(const char*, const char* text, void*) {
    // The standalone engine has no host to return to: this is the one place
    // where a failure ends the process.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::exit(1);
}

void tslMessage(int32_t level, const char* format, ...) {
    char buffer[MXMESSAGE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    gHostHooks.sink(level, buffer, gHostHooks.user);
}

void tslFail(const char* identifier, const char* format, ...) {
    char buffer[MXMESSAGE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    gHostHooks.handler(identifier, buffer, gHostHooks.user);
#ifdef _OPENMP
    if (omp_get_level() > 0) {
        // No exception may leave a parallel region: record the failure for the
        // calling thread and end this history (tslGuardHistory).
        tslDeferFailure(identifier, "%s", buffer);
        throw TslWorkerFailure{};
    }
#endif
    std::fflush(stdout);
    std::fprintf(stderr, "Tessul: the host's failure handler returned, which it must not do. The message was: %s\n",
                 buffer);
    throw TslHandlerReturned(std::string(identifier) + ": " + buffer);
}

void tslClearDeferred() {
    gDeferredFailure.identifier[0] = '\0';
    gDeferredFailure.text[0] = '\0';
    gDeferredFailure.set.store(0, std::memory_order_release);
}

void tslDeferFailure(const char* identifier, const char* format, ...) {
    int expected = 0;
    // Claim the record with a transient state 2 so that the texts are complete
    // before the flag reads 1 to the calling thread.
    if (!gDeferredFailure.set.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
    std::snprintf(gDeferredFailure.identifier, sizeof gDeferredFailure.identifier, "%s", identifier);
    va_list args;
    va_start(args, format);
    std::vsnprintf(gDeferredFailure.text, sizeof gDeferredFailure.text, format, args);
    va_end(args);
    gDeferredFailure.set.store(1, std::memory_order_release);
}

namespace {
int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void tslClearStop() {
    gRunStop.requested.store(0, std::memory_order_relaxed);
    gRunStop.nextPollNs = steadyNanoseconds() + int64_t{POLL_INTERVAL_MS} * 1000000;
}

void tslPollHost() {
    if (gHostHooks.poll == nullptr) return;
    const int64_t now = steadyNanoseconds();
    if (now < gRunStop.nextPollNs) return;
    gRunStop.nextPollNs = now + int64_t{POLL_INTERVAL_MS} * 1000000;
    if (gHostHooks.poll(gHostHooks.pollUser) != 0) gRunStop.requested.store(1, std::memory_order_relaxed);
}

void tslRaiseDeferred() {
    if (gDeferredFailure.set.load(std::memory_order_acquire) == 0) return;
    char identifier[128];
    std::snprintf(identifier, sizeof identifier, "%s", gDeferredFailure.identifier);
    tslFail(identifier, "%s", gDeferredFailure.text);
}

// Each subsystem owns the release of its own tables; the weak versions here
// serve while a subsystem has none.
__attribute__((weak)) void freeDataTables() {}
__attribute__((weak)) void freeGeometryTables() {}

void freeEngineTables() {
    gTablesLive = false;
    freeDataTables();
    freeGeometryTables();
}
