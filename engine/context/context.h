// Engine run context: configuration items, the message and failure channel
// between engine and host, the failure and stop flags the history loops read,
// and the counter-based random number generator.  The shared constants are in
// constants.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

#include "context/constants.h"

constexpr int MAX_MEDIA = 9;  // most media one calculation may use

// ---------------------------------------------------------------------------
// Input items
// ---------------------------------------------------------------------------
constexpr int MXINPUTITEMS = 80;  // capacity of the item table, pairs
constexpr int MXITEMTEXT = 256;   // key and value width, bytes with the NUL

struct InputItemTable {
    char key[MXINPUTITEMS][MXITEMTEXT];
    char value[MXINPUTITEMS][MXITEMTEXT];
    int32_t count;
};
extern InputItemTable gInputItems;

void clearInputItems();
// Stores one pair (key and value cut to 255 bytes); an existing key is replaced.
// Fails with "Tessul:input:tooManyItems" when the table is full.
void setInputItem(const char* key, const char* value);

// The one item-reading convention every reader follows: exact, case-sensitive
// search from the first pair; the first match wins.  Each returns false when
// the key is absent and leaves `out` untouched then.
const char* findInputItem(const char* key);  // value text or nullptr
// A given item whose text (less white space at either end) is not a finite
// number fails with "Tessul:input:notANumber"; one that is not a whole number
// in the int range with "Tessul:input:notAnInteger".
bool readItemDouble(const char* key, double& out);
bool readItemInt(const char* key, int& out);
bool readItemPath(const char* key, char out[MXITEMTEXT]);
// The item's word: its value without the white space around it (inner white
// space is kept, so "fa st" is no word the engine knows).  False when absent.
bool readItemWord(const char* key, char out[MXITEMTEXT]);  // every white-space character removed

// Removes every white-space character (blank, \t, \n, \v, \f, \r) in place.
void stripWhiteSpace(char* text);

// ---------------------------------------------------------------------------
// Host hooks, messages, failures
// ---------------------------------------------------------------------------
using MessageSink = void (*)(int32_t level, const char* text, void* user);
using FailureHandler = void (*)(const char* identifier, const char* text, void* user);
// Asked by the history loops, on the calling thread, whether the host wants the
// run stopped (for example because the user pressed Ctrl-C); nonzero to stop.
using InterruptPoll = int (*)(void* user);

// Where the engine's plain lines go (the data readers' lines, the
// variance-reduction summary, the transport's warnings, the generator's key):
// stream TSL_STREAM_OUT or TSL_STREAM_ERR, the text with its own line feeds.
using PlainWriter = void (*)(int32_t stream, const char* text, void* user);
enum TslStream : int32_t { TSL_STREAM_OUT = 1, TSL_STREAM_ERR = 2 };

struct HostHooks {
    MessageSink sink;
    FailureHandler handler;
    void* user;
    InterruptPoll poll;  // may be null: no host to ask
    void* pollUser;      // handed to poll
    PlainWriter plain;   // the plain lines; the default writes them to the process's streams
    void* plainUser;     // handed to plain
};
extern HostHooks gHostHooks;

extern int32_t gVerbosity;  // message level limit of the current run (set by the host)
extern bool gTablesLive;    // set once a run's set-up steps have all run

constexpr int MXMESSAGE = 1024;  // message buffer, bytes with the NUL

void defaultMessageSink(int32_t level, const char* text, void* user);
void defaultPlainWriter(int32_t stream, const char* text, void* user);
void defaultFailureHandler(const char* identifier, const char* text, void* user);

// Replaces, in place, every byte that is not part of well-formed UTF-8 and
// every control character except tab and line feed by '?'.
void tslSafeText(char* text);

// Formats into a 1024-byte buffer (longer texts are cut), makes it safe text
// (tslSafeText) and hands it to the sink.  Callable from any thread.
void tslMessage(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The one road of everything the engine writes: a leveled message (stream 0)
// goes to the sink, a plain text (TSL_STREAM_OUT, TSL_STREAM_ERR) to the plain
// writer.  The hooks decide where it lands; nothing else in the engine writes.
void tslEmit(int32_t stream, int32_t level, const char* text);

// A plain line, formatted printf-style (up to 1024 bytes), to the process's
// standard output (tslPrint) or standard error (tslPrintError) unless the host
// routes it elsewhere.  Not filtered by level.  Callable from any thread.
void tslPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tslPrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats and hands identifier and text to the failure handler; never returns.
// Meant for the thread that started the run, outside parallel regions.  Should
// the handler return all the same, the failure still never ends the process:
// inside a parallel region it is recorded as the run's deferred failure and the
// current history ends with TslWorkerFailure (tslGuardHistory catches it);
// elsewhere the text goes to standard error and TslHandlerReturned is thrown,
// which the host's guard (or, without one, the C++ runtime) receives.
[[noreturn]] void tslFail(const char* identifier, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct TslWorkerFailure {};
struct TslHandlerReturned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Failures met on worker threads
// ---------------------------------------------------------------------------
// A failure cannot be raised inside a parallel region (the host's handler
// returns control to the thread that started the run).  A worker that meets one
// records it here; the history loops stop taking new histories once the flag is
// set, every thread drains, and the calling thread raises the recorded failure
// with tslRaiseDeferred() after the region.  The first failure recorded wins.
struct DeferredFailure {
    std::atomic<int> set;
    char identifier[128];
    char text[MXMESSAGE];
};
extern DeferredFailure gDeferredFailure;

void tslClearDeferred();  // calling thread, before a parallel region
void tslDeferFailure(const char* identifier, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline bool tslRunAborted() {
    return gDeferredFailure.set.load(std::memory_order_relaxed) != 0;
}
void tslRaiseDeferred();  // calling thread, after a parallel region: tslFail if a failure was recorded

// ---------------------------------------------------------------------------
// Stopping a run between histories
// ---------------------------------------------------------------------------
// The host's poll hook is asked at most every POLL_INTERVAL_MS milliseconds by
// the calling thread (thread 0 of the team) between two of its histories; when
// it asks for a stop, every thread stops taking histories and the driver
// returns as stopped after the parallel region.
constexpr int POLL_INTERVAL_MS = 50;

struct RunStop {
    std::atomic<int> requested;  // set once the host asked for a stop
    int64_t nextPollNs;          // steady-clock time of the next poll; calling thread only
};
extern RunStop gRunStop;

void tslClearStop();  // calling thread, before the first batch
// Calling thread inside a parallel region: asks the host's poll hook once the
// interval has passed since the last poll (cheap otherwise).
void tslPollHost();
inline bool tslStopRequested() {
    return gRunStop.requested.load(std::memory_order_relaxed) != 0;
}
// True once a history loop should take no further histories: a failure was
// recorded or the host asked for a stop.
inline bool tslHistoriesHalted() {
    return tslRunAborted() || tslStopRequested();
}

// Runs one history of a parallel history loop.  Nothing raised inside it may
// leave the parallel region (the OpenMP runtime would end the process): a
// failure raised by tslFail has been recorded already, and any other C++
// exception (memory that cannot be allocated, a library's error) is recorded
// here, under "Tessul:outOfMemory" or "Tessul:error".  The history ends, the
// loop drains and the calling thread raises the first record after the region.
template <typename History>
inline void tslGuardHistory(History&& history) noexcept {
    try {
        history();
    } catch (const TslWorkerFailure&) {
    } catch (const std::bad_alloc&) {
        tslDeferFailure("Tessul:outOfMemory", "The engine could not allocate the memory it needed.");
    } catch (const std::exception& e) {
        tslDeferFailure("Tessul:error", "%s", e.what());
    } catch (...) {
        tslDeferFailure("Tessul:error", "A history ended in an exception that names no failure.");
    }
}

// ---------------------------------------------------------------------------
// Random numbers: Philox4x32-10, one stream per history
// ---------------------------------------------------------------------------
constexpr int RNG_BUFFER = 16;  // draws made per refill: four Philox blocks, or two steps of the fast stream

// Which stream a thread's generator gives.  The standard stream is the Philox
// blocks themselves.  The fast transport mode's stream is cheaper: per history,
// four xoshiro256++ generators seeded from the history's first Philox block;
// its portable variant computes the same numbers without vector instructions
// (a check of the vector code).
enum RngStream : int32_t { RNG_STREAM_STANDARD = 0, RNG_STREAM_FAST = 1, RNG_STREAM_FAST_PORTABLE = 2 };

struct RngState {
    uint32_t key[2];
    uint32_t counter[4];  // [0],[1] draws made within the history in fours (low first); [2],[3] history index
    int32_t next;         // next unused buffer entry; RNG_BUFFER = used up
    int32_t stream;       // an RngStream
    double buffer[RNG_BUFFER];
    uint64_t fastState[4][4];  // fast stream: word j of generator l in [j][l]
};

// The Philox4x32-10 bijection (Salmon et al., SC'11), ten rounds.
void philoxBlock(const uint32_t counter[4], const uint32_t key[2], uint32_t out[4]);

// Reads the "rng seeds" item on the calling thread: two whole decimal numbers
// separated by white space and nothing else, each signed or unsigned 32-bit
// (-2147483648 to 4294967295; a value above 2147483647 gives the same key word
// as its two's-complement signed twin).
// Fails with "Tessul:input:missingRngSeeds" or "Tessul:input:badRngSeeds".
void readRngSeeds(int32_t seeds[2]);
// Sets up one thread's generator from seeds already read, for the given
// stream; the thread with team number 0 passes announce = true and writes the
// key line to standard error.
void initRngState(RngState& rng, const int32_t seeds[2], bool announce, RngStream stream = RNG_STREAM_STANDARD);

// Points the generator at the stream of history h (in the fast stream, the
// next draw seeds the history's generators afresh).
inline void setRngHistory(RngState& rng, uint64_t h) {
    rng.counter[0] = 0;
    rng.counter[1] = 0;
    rng.counter[2] = static_cast<uint32_t>(h);
    rng.counter[3] = static_cast<uint32_t>(h >> 32);
    rng.next = RNG_BUFFER;
}

void rngRefill(RngState& rng);

// Next uniform draw of the thread's stream, in the open interval (0, 1).  The
// standard stream: (u + 0.5) 2^-32 for the 32-bit words of consecutive Philox
// blocks; the fast stream: the same for the two 32-bit halves of each output.
inline double rngUniform(RngState& rng) {
    if (rng.next >= RNG_BUFFER) rngRefill(rng);
    return rng.buffer[rng.next++];
}

// Draws taken from the stream since the history began.
inline uint64_t rngDrawsUsed(const RngState& rng) {
    const uint64_t fours = rng.counter[0] | (static_cast<uint64_t>(rng.counter[1]) << 32);
    return 4 * fours - static_cast<uint64_t>(RNG_BUFFER - rng.next);
}

// ---------------------------------------------------------------------------
// Run options as the engine receives them (built by the binding layer from the
// call's options dict; each calculation fills the fields it reads).
// ---------------------------------------------------------------------------
struct RunOptions {
    int32_t n_histories;
    int32_t n_batches;
    int32_t charge;
    bool output_dose;
    double rel_dose_threshold;
    int32_t gaussian_source;
    double source_width;
    bool want_variance;
};
