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

HostHooks gHostHooks = {
    defaultMessageSink, defaultFailureHandler, nullptr, nullptr, nullptr, defaultPlainWriter, nullptr};
RunStop gRunStop;
int32_t gVerbosity = 0;
bool gTablesLive = false;
DeferredFailure gDeferredFailure;

void defaultMessageSink(int32_t, const char* text, void*) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

void defaultPlainWriter(int32_t stream, const char* text, void*) {
    std::fputs(text, stream == TSL_STREAM_ERR ? stderr : stdout);
}

void defaultFailureHandler(const char*, const char* text, void*) {
    // The standalone engine has no host to return to: this is the one place
    // where a failure ends the process.
    std::fflush(stdout);
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::exit(1);
}

namespace {
// Length of the well-formed UTF-8 sequence at p (1 to 4), 0 when the bytes
// there are not one (a stray continuation byte, an overlong or cut sequence,
// a surrogate, a code point above U+10FFFF).
int utf8SequenceLength(const unsigned char* p) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    int n;
    unsigned lowest;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    unsigned code = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;  // also stops at the terminating NUL
        code = (code << 6) | (p[k] & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

void tslSafeText(char* text) {
    // Texts that quote a damaged file (a spin data file of random bytes, a
    // header with binary junk) must still reach the host as text: every byte
    // that is not part of well-formed UTF-8, and every control character but
    // tab and line feed, becomes '?'.
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    while (*p != '\0') {
        const int n = utf8SequenceLength(p);
        if (n == 0 || (n == 1 && ((*p < 0x20 && *p != '\t' && *p != '\n') || *p == 0x7F))) {
            *p++ = '?';
        } else {
            p += n;
        }
    }
}

void tslEmit(int32_t stream, int32_t level, const char* text) {
    if (stream == 0) {
        gHostHooks.sink(level, text, gHostHooks.user);
    } else {
        gHostHooks.plain(stream, text, gHostHooks.plainUser);
    }
}

void tslMessage(int32_t level, const char* format, ...) {
    char buffer[MXMESSAGE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    tslSafeText(buffer);
    tslEmit(0, level, buffer);
}

namespace {
void emitPlain(int32_t stream, const char* format, va_list args) {
    char buffer[MXMESSAGE];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    tslEmit(stream, 0, buffer);
}
}  // namespace

void tslPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emitPlain(TSL_STREAM_OUT, format, args);
    va_end(args);
}

void tslPrintError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emitPlain(TSL_STREAM_ERR, format, args);
    va_end(args);
}

void tslFail(const char* identifier, const char* format, ...) {
    char buffer[MXMESSAGE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    tslSafeText(buffer);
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
    tslPrintError("Tessul: the host's failure handler returned, which it must not do. The message was: %s\n", buffer);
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
