// The one history loop every driver runs its batches with, and the history of
// a source-driven calculation.
#pragma once

#include <omp.h>

#include <atomic>
#include <cstdint>

#include "drivers/scoring.h"

struct Source;
struct Collimator;

// Counts a history loop adds up over its threads.
struct HistoryCounts {
    uint64_t entered = 0;  // histories whose particle entered the phantom
    uint64_t stopped = 0;  // histories whose particle the collimator stopped
};

// Runs histories first ... first + count - 1 on the OpenMP team, one at a time:
// each thread takes the next history not yet taken (a shared counter).  Each
// runs on its own random stream (that of its index h, so the results do not
// depend on the thread count) under tslGuardHistory, as history(ts, h, i,
// counts) with the thread's state, the history index, its number i within the
// loop and the thread's counts.  Before every POLL_HISTORIES-th history the
// calling thread (thread 0 of the team) polls the host, which calls into the
// host at most every POLL_INTERVAL_MS, and every
// thread leaves the loop once the run is halted (a recorded failure or a stop
// asked for by the host), without walking through the histories left; the
// driver looks at both after the loop.
constexpr uint32_t POLL_HISTORIES = 16;

template <typename History>
HistoryCounts runHistories(uint64_t first, int32_t count, History&& history) {
    uint64_t entered = 0;
    uint64_t stopped = 0;
    std::atomic<int64_t> next{0};  // 64 bits: every thread counts once past `count`
#pragma omp parallel reduction(+ : entered, stopped)
    {
        ThreadState& ts = currentThreadState();
        HistoryCounts mine;
        const bool polls = omp_get_thread_num() == 0;
        uint32_t sincePoll = 0;
        for (;;) {
            // A fast history takes about a microsecond; the poll's clock read
            // alone takes a few per cent of that.
            if (polls && ++sincePoll >= POLL_HISTORIES) {
                sincePoll = 0;
                tslPollHost();
            }
            if (tslHistoriesHalted()) break;
            const int64_t taken = next.fetch_add(1, std::memory_order_relaxed);
            if (taken >= count) break;
            const int32_t i = static_cast<int32_t>(taken);
            const uint64_t h = first + static_cast<uint64_t>(i);
            tslGuardHistory([&] {
                setRngHistory(ts.rng, h);
                history(ts, h, i, mine);
            });
        }
        entered += mine.entered;
        stopped += mine.stopped;
    }
    return HistoryCounts{entered, stopped};
}

// One history of a source: sample the primary, collimate it (collimator may be
// null), move it into the phantom, count its energy as incident and follow it
// and everything it makes until the stack is empty.
void runSourceHistory(const Source& source, const Collimator* collimator, ThreadState& ts, uint64_t h, int32_t i,
                      HistoryCounts& counts);
