// _tessul._testing functions of the engine run context and the call path:
// the Philox block and per-history streams, the item table, and a scripted
// fake run that goes through the same call path as the calculations.
#include <omp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "binding.h"
#include "testing.h"

namespace {

enum class Step {
    Message,
    WorkerMessage,
    Fail,
    WorkerFail,
    WorkerTslFail,
    WorkerThrow,
    Progress,
    Seeds,
    Alloc,
    Live,
    Sleep,
    Sigint
};

struct Action {
    Step step;
    int32_t level;
    double number;
    std::string a, b;
};

struct FakeRun {
    std::vector<Action> actions;
    ProgressState* progress;
    std::vector<int> progressResults;
    int32_t seeds[2];
    bool seedsRead;
    int maxActive;
};

std::atomic<int> gActiveBodies{0};

Action parse_action(nb::handle item) {
    nb::tuple t = nb::cast<nb::tuple>(item);
    const std::string kind = nb::cast<std::string>(t[0]);
    Action a{Step::Message, 0, 0.0, {}, {}};
    if (kind == "message" || kind == "worker_message") {
        a.step = kind == "message" ? Step::Message : Step::WorkerMessage;
        a.level = nb::cast<int32_t>(t[1]);
        a.a = nb::cast<std::string>(t[2]);
    } else if (kind == "fail" || kind == "worker_fail" || kind == "worker_tsl_fail") {
        a.step = kind == "fail" ? Step::Fail : kind == "worker_fail" ? Step::WorkerFail : Step::WorkerTslFail;
        a.a = nb::cast<std::string>(t[1]);
        a.b = nb::cast<std::string>(t[2]);
    } else if (kind == "worker_throw") {
        a.step = Step::WorkerThrow;
        a.a = nb::cast<std::string>(t[1]);
    } else if (kind == "progress") {
        a.step = Step::Progress;
        a.number = nb::cast<double>(t[1]);
    } else if (kind == "seeds") {
        a.step = Step::Seeds;
    } else if (kind == "alloc") {
        a.step = Step::Alloc;
        a.number = nb::cast<double>(t[1]);
    } else if (kind == "live") {
        a.step = Step::Live;
    } else if (kind == "sleep") {
        a.step = Step::Sleep;
        a.number = nb::cast<double>(t[1]);
    } else if (kind == "sigint") {
        a.step = Step::Sigint;
    } else {
        throw nb::value_error(("unknown fake run step '" + kind + "'").c_str());
    }
    return a;
}

// A history loop as the drivers run it (64 histories on two threads, each
// under the drivers' guard), whose history 5 does `fault` on whichever thread
// takes it.
template <typename Fault>
void faultyHistoryLoop(Fault&& fault) {
    tslClearDeferred();
#pragma omp parallel num_threads(2)
    {
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < 64; ++i) {
            if (tslRunAborted()) continue;
            tslGuardHistory([&] {
                if (i == 5) fault();
            });
        }
    }
    tslRaiseDeferred();
}

// C++ exceptions that are no engine failure: memory, a library's error, and
// a thrown value of no exception class.
[[noreturn]] void throwKind(const std::string& kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "runtime_error") throw std::runtime_error("a library's error");
    throw 42;
}

// A run body that does what its script says, the way a driver would: messages,
// failures on the calling thread or on a worker, progress reports between
// "batches", memory held until the body ends.
void fake_body(void* data, RunScope&) {
    FakeRun& run = *static_cast<FakeRun*>(data);
    const int active = ++gActiveBodies;
    struct Leave {
        ~Leave() { --gActiveBodies; }
    } leave;
    run.maxActive = active;
    std::vector<std::vector<char>> held;
    for (const Action& a : run.actions) {
        switch (a.step) {
            case Step::Message:
                tslMessage(a.level, "%s", a.a.c_str());
                break;
            case Step::WorkerMessage:
#pragma omp parallel num_threads(2)
                tslMessage(a.level, "%s %d", a.a.c_str(), omp_get_thread_num());
                break;
            case Step::Fail:
                tslFail(a.a.c_str(), "%s", a.b.c_str());
            case Step::WorkerFail:
                tslClearDeferred();
#pragma omp parallel num_threads(2)
                {
                    if (omp_get_thread_num() == omp_get_num_threads() - 1)
                        tslDeferFailure(a.a.c_str(), "%s", a.b.c_str());
                }
                tslRaiseDeferred();
                break;
            case Step::WorkerTslFail:
                faultyHistoryLoop([&] { tslFail(a.a.c_str(), "%s", a.b.c_str()); });
                break;
            case Step::WorkerThrow:
                faultyHistoryLoop([&] { throwKind(a.a); });
                break;
            case Step::Progress:
                run.progressResults.push_back(report_progress(run.progress, a.number));
                break;
            case Step::Seeds:
                readRngSeeds(run.seeds);
                run.seedsRead = true;
                break;
            case Step::Alloc:
                held.emplace_back(static_cast<size_t>(a.number), 1);
                break;
            case Step::Live:
                gTablesLive = true;
                break;
            case Step::Sleep:
                std::this_thread::sleep_for(std::chrono::duration<double>(a.number));
                break;
            case Step::Sigint:
                std::raise(SIGINT);
                break;
        }
        run.maxActive = std::max(run.maxActive, gActiveBodies.load());
    }
}

nb::tuple fake_run(nb::dict inputItems, int32_t verbosity, nb::object progress, nb::list actions) {
    FakeRun run{};
    for (nb::handle item : actions) run.actions.push_back(parse_action(item));
    EngineCall call(verbosity, inputItems, progress);
    run.progress = &call.progress;
    call.finish(call.run(fake_body, &run));
    nb::list results;
    for (int r : run.progressResults) results.append(r);
    nb::object seeds = run.seedsRead ? nb::object(nb::make_tuple(run.seeds[0], run.seeds[1])) : nb::none();
    return nb::make_tuple(results, seeds, run.maxActive);
}

nb::tuple philox_block(std::vector<uint32_t> counter, std::vector<uint32_t> key) {
    if (counter.size() != 4 || key.size() != 2) throw nb::value_error("counter needs 4 words and key 2");
    uint32_t out[4];
    philoxBlock(counter.data(), key.data(), out);
    return nb::make_tuple(out[0], out[1], out[2], out[3]);
}

// Draws n numbers of each history's stream, the histories shared out over the
// given number of threads with dynamic scheduling as the drivers do, each under
// the drivers' guard.  stream: "standard", "fast" or "fast portable".
nb::object history_draws(int32_t seed0, int32_t seed1, uint64_t firstHistory, int32_t histories, int32_t n,
                         int32_t threads, const std::string& streamName) {
    checkTestThreads(threads);
    if (histories < 0 || n < 0) throw nb::value_error("histories and n must be zero or positive");
    RngStream stream = RNG_STREAM_STANDARD;
    if (streamName == "fast")
        stream = RNG_STREAM_FAST;
    else if (streamName == "fast portable")
        stream = RNG_STREAM_FAST_PORTABLE;
    else if (streamName != "standard")
        throw nb::value_error("stream must be 'standard', 'fast' or 'fast portable'");
    std::vector<double> draws(static_cast<size_t>(histories) * static_cast<size_t>(n));
    const int32_t seeds[2] = {seed0, seed1};
    {
        nb::gil_scoped_release unlocked;
        tslClearDeferred();
#pragma omp parallel num_threads(threads)
        {
            RngState rng;
            initRngState(rng, seeds, false, stream);
#pragma omp for schedule(dynamic, 1)
            for (int32_t i = 0; i < histories; ++i) {
                if (tslRunAborted()) continue;
                tslGuardHistory([&] {
                    setRngHistory(rng, firstHistory + static_cast<uint64_t>(i));
                    for (int32_t k = 0; k < n; ++k) draws[static_cast<size_t>(i) * n + k] = rngUniform(rng);
                });
            }
        }
    }
    tslRaiseDeferred();
    return make_result_array(draws);
}

nb::list input_items() {
    nb::list out;
    for (int i = 0; i < gInputItems.count; ++i)
        out.append(nb::make_tuple(nb::bytes(gInputItems.key[i]), nb::bytes(gInputItems.value[i])));
    return out;
}

// Read inside the call path's guard: a value that is not a number fails with
// its identifier instead of unwinding through the binding layer.
nb::object read_item(const std::string& key, const std::string& kind) {
    struct Read {
        const char* key;
        int kind;  // 0 double, 1 int, 2 path
        bool found;
        double d;
        int i;
        char path[MXITEMTEXT];
    } r{key.c_str(), kind == "double" ? 0 : kind == "int" ? 1 : 2, false, 0.0, 0, {}};
    auto body = [](void* p, RunScope&) {
        Read& q = *static_cast<Read*>(p);
        q.found = q.kind == 0   ? readItemDouble(q.key, q.d)
                  : q.kind == 1 ? readItemInt(q.key, q.i)
                                : readItemPath(q.key, q.path);
    };
    if (!run_guarded(body, &r)) raise_last_failure();
    if (!r.found) return nb::none();
    if (r.kind == 0) return nb::float_(r.d);
    if (r.kind == 1) return nb::int_(r.i);
    return nb::bytes(r.path);
}

// tslFail outside any guard, with the module's failure handler, or with a
// failure handler that wrongly returns.
void raw_fail(const std::string& identifier, const std::string& text, bool returningHandler) {
    if (returningHandler) gHostHooks.handler = [](const char*, const char*, void*) {};
    tslFail(identifier.c_str(), "%s", text.c_str());
}

// The collimator record the binding layer builds from a dict (or None).
nb::tuple collimator_args(nb::object collimator) {
    CollimatorArgs c;
    parse_collimator(collimator, c);
    return nb::make_tuple(c.present, c.nx, c.ny, c.values, nb::make_tuple(c.z, c.x0, c.y0, c.dx, c.dy, c.outside),
                          c.roulette);
}

// A plain text written as the engine writes it, by each of `threads` threads
// of a parallel region without the interpreter lock (as the history loops do).
void emit_plain(int32_t stream, const std::string& text, int32_t threads) {
    nb::gil_scoped_release unlocked;
#pragma omp parallel num_threads(threads)
    tslEmit(stream, 0, text.c_str());
}

}  // namespace

void bind_testing_context(nb::module_& m) {
    m.def("fake_run", &fake_run, nb::arg("input_items"), nb::arg("verbosity"), nb::arg("progress").none(),
          nb::arg("actions"),
          "Run a scripted body through the calculation call path; returns (progress results, rng seeds or None, "
          "most bodies seen running at once).");
    m.def("philox_block", &philox_block, nb::arg("counter"), nb::arg("key"));
    m.def("history_draws", &history_draws, nb::arg("seed0"), nb::arg("seed1"), nb::arg("first_history"),
          nb::arg("histories"), nb::arg("n"), nb::arg("threads"), nb::arg("stream") = "standard",
          "The first n draws of each history's stream ('standard', 'fast' or 'fast portable'), flat, history by "
          "history.");
    m.def("input_items", &input_items, "The item table's pairs as bytes.");
    m.def("read_item", &read_item, nb::arg("key"), nb::arg("kind"),
          "An item read by the engine's convention: kind 'double', 'int' or 'path'; None when absent.");
    m.def("raw_fail", &raw_fail, nb::arg("identifier"), nb::arg("text"), nb::arg("returning_handler"),
          "tslFail without a guard: only for a fresh process whose hooks are still the engine's defaults.");
    m.def("collimator_args", &collimator_args, nb::arg("collimator").none(),
          "(present, nx, ny, cell values, (z, x0, y0, dx, dy, outside), roulette) of a parsed collimator.");
    m.def("emit_plain", &emit_plain, nb::arg("stream"), nb::arg("text"), nb::arg("threads") = 1,
          "Writes a plain text (stream 1 standard output, 2 standard error) through the engine's road, from "
          "`threads` threads.");
    m.def("tables_live", []() { return gTablesLive; });
    m.def("verbosity", []() { return gVerbosity; });
}
