"""The call path into the engine, driven through _tessul._testing.fake_run, a
scripted run body that goes through the same hooks, guard, lock and item
storage as the calculations."""

import os
import re
import subprocess
import sys
import threading
import time

import _tessul
import numpy as np
import pytest

T = _tessul._testing
pytestmark = pytest.mark.fast


def run(actions, items=None, verbosity=0, progress=None):
    return T.fake_run({} if items is None else items, verbosity, progress, actions)


# --- input items --------------------------------------------------------------


def test_items_are_stored_as_their_str():
    class Odd:
        def __str__(self):
            return "odd \u00e9"

    run([], {"global ecut": 0.7, 1: True, "path": Odd(), "n": 10, "f": 1e-20})
    assert T.input_items() == [
        (b"global ecut", b"0.7"),
        (b"1", b"True"),
        (b"path", "odd \u00e9".encode()),
        (b"n", b"10"),
        (b"f", b"1e-20"),
    ]


def test_items_replace_and_fill_up():
    # int key 1 and str key "1" have the same text: the later value replaces the earlier one.
    run([], {1: "a", "1": "b", "long": "v" * 255, "k" * 255: "x"})
    assert T.input_items() == [(b"1", b"b"), (b"long", b"v" * 255), (b"k" * 255, b"x")]
    eighty = {f"key{i}": i for i in range(80)}
    run([], {**eighty, "key3": "again"})
    assert len(T.input_items()) == 80 and T.input_items()[3] == (b"key3", b"again")


@pytest.mark.parametrize(
    "items, text",
    [
        (
            {"pegs file": "/data/" + "p" * 300},
            "Tessul:input:itemTooLong: The value of input item 'pegs file' is 306 bytes long; keys and values hold "
            "at most 255 bytes.",
        ),
        # Two keys that differ only after byte 255 were once the same key.
        (
            {"k" * 255 + "a": 1, "k" * 255 + "b": 2},
            "Tessul:input:itemTooLong: The input item '" + "k" * 48 + "...' has a key of 256 bytes; keys and "
            "values hold at most 255 bytes.",
        ),
    ],
)
def test_a_text_too_long_for_the_table_is_refused_not_cut(items, text):
    with pytest.raises(RuntimeError) as info:
        run([("fail", "Tessul:never", "the body must not run")], items)
    assert str(info.value) == text


def test_the_81st_key_fails_before_the_run():
    items = {f"key{i}": i for i in range(81)}
    with pytest.raises(RuntimeError) as info:
        run([("fail", "Tessul:never", "the body must not run")], items)
    assert str(info.value) == (
        "Tessul:input:tooManyItems: Cannot store input item 'key80': the table holds at most 80 pairs."
    )
    run([], {"after": 1})  # the next call starts afresh
    assert T.input_items() == [(b"after", b"1")]


@pytest.mark.parametrize("bad", ["key", "value"])
def test_failing_str_propagates(bad):
    class Bad:
        def __str__(self):
            raise ZeroDivisionError("no text")

    items = {Bad(): 1} if bad == "key" else {"k": Bad()}
    with pytest.raises(ZeroDivisionError):
        run([("fail", "Tessul:never", "x")], items)
    with pytest.raises(UnicodeEncodeError):
        run([], {"k": "\ud800"})


# --- messages -------------------------------------------------------------------


@pytest.mark.parametrize("verbosity,shown", [(0, "0"), (1, "01"), (2, "012"), (3, "0123"), (-1, "0")])
def test_message_verbosity(capsys, verbosity, shown):
    run([("message", lvl, f"level {lvl}") for lvl in (3, 2, 1, 0, -1)], verbosity=verbosity)
    out = capsys.readouterr().out
    expect = "".join(f"level {lvl}\n" for lvl in (3, 2, 1, 0) if str(lvl) in shown) + "level -1\n"
    assert out == expect
    assert T.verbosity() == verbosity


def test_messages_are_cut_and_reach_a_replaced_stdout(capsys):
    run([("message", 0, "x" * 2000), ("worker_message", 0, "from thread")])
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == "x" * 1023
    assert sorted(lines[1:3]) == ["from thread 0", "from thread 1"]


def test_broken_stdout_is_ignored(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    monkeypatch.setattr(sys, "stdout", Broken())
    assert run([("message", 0, "lost"), ("progress", 0.5)]) == ([1], None, 1)
    monkeypatch.delattr(sys, "stdout")
    assert run([("message", 0, "lost")]) == ([], None, 1)


# --- failures --------------------------------------------------------------------


def test_engine_failure_text_and_recovery():
    with pytest.raises(RuntimeError) as info:
        run([("live",), ("fail", "Tessul:initVrt", "Can not find 'nsplit' key on input file.")])
    assert str(info.value) == "Tessul:initVrt: Can not find 'nsplit' key on input file."
    assert not T.tables_live()  # the guard released the tables
    # recorded by the worker itself, and raised by tslFail called inside a history
    for step in ("worker_fail", "worker_tsl_fail"):
        with pytest.raises(RuntimeError, match=r"^Tessul:w:x: on a worker$"):
            run([(step, "Tessul:w:x", "on a worker")])
        assert run([("message", 5, "quiet")]) == ([], None, 1)


# What once ended the interpreter from the testing submodule: a C++ exception
# inside a history loop, a thread count the OpenMP runtime cannot start, a
# region outside the score arrays, a table index before the tables exist or
# beyond them.  Each in its own process (a regression ends
# that process, not the suite), each followed by calls that show the engine usable.
ENDED_THE_PROCESS = {
    "bad_alloc in a history": (
        "T.fake_run({}, 0, None, [('worker_throw', 'bad_alloc')])",
        "RuntimeError",
        r"^Tessul:outOfMemory: The engine could not allocate the memory it needed\.$",
    ),
    "library error in a history": (
        "T.fake_run({}, 0, None, [('worker_throw', 'runtime_error')])",
        "RuntimeError",
        r"^Tessul:error: a library's error$",
    ),
    "thrown value in a history": (
        "T.fake_run({}, 0, None, [('worker_throw', 'int')])",
        "RuntimeError",
        r"^Tessul:error: A history ended in an exception that names no failure\.$",
    ),
    "history_draws, -1 threads": (
        "T.history_draws(1, 2, 0, 4, 3, -1)",
        "ValueError",
        r"^the thread count must be 1 to 256, got -1$",
    ),
    "history_draws, 100000 threads": ("T.history_draws(1, 2, 0, 4, 3, 100000)", "ValueError", r"got 100000$"),
    "history_draws, -4 histories": ("T.history_draws(1, 2, 0, -4, 3, 1)", "ValueError", r"zero or positive"),
    "scoring_run, region above": (
        "T.scoring_run(3, [[(1, 1.0, 1.0), (10**9, 1.0, 1.0)]], 1)",
        "ValueError",
        r"^deposit region 1000000000 is outside 0 to n_regions = 3$",
    ),
    "scoring_run, negative region": ("T.scoring_run(3, [[(-5, 1.0, 1.0)]], 2)", "ValueError", r"region -5 is outside"),
    "scoring_run, no regions": ("T.scoring_run(-1, [[(0, 1.0, 1.0)]], 1)", "ValueError", r"^n_regions must be"),
    "scoring_run, 0 threads": ("T.scoring_run(3, [[(1, 1.0, 1.0)]], 0)", "ValueError", r"got 0$"),
    "transport_run_beam, 10**5 threads": (
        "T.transport_run_beam([], 0, 1.0, (0, 0, 0), (0, 0, 1), 1, 10**5)",
        "ValueError",
        r"^the thread count must be 1 to 256",
    ),
    "set_threads 10**6": ("T.set_threads(10**6)", "ValueError", r"got 1000000$"),
    # unit hooks that index the engine's tables: before they exist, or beyond them
    "transport_run, more rows than the stack": (
        "T.transport_run('photon', np.zeros((10001, 11)))",
        "ValueError",
        r"^the particles must be 1 to MXSTACK rows of 11 fields$",
    ),
    "transport_run_deep, np beyond the stack": (
        "T.transport_run_deep('photon', np.zeros((1, 11)), 10000)",
        "ValueError",
        r"^np must be 0 to MXSTACK - 1",
    ),
    "geom_dist_to_nearest, no phantom": (
        "T.geom_dist_to_nearest(0, 0, 0, 1)",
        "ValueError",
        r"^no phantom is installed",
    ),
    "geom_enter, no phantom": ("T.geom_enter(0, 0, -1, 0, 0, 1)", "ValueError", r"^no phantom is installed"),
    "geom_locate, no phantom": ("T.geom_locate(*[np.zeros(1)] * 3)", "ValueError", r"^no phantom is installed"),
    "geom_dist_to_boundary, region beyond the cells": (
        "x = np.array([0.0, 1.0]); T.geom_init_voxel(x, x, x, np.ones(1, np.int32), np.ones(1), ['M'])\n"
        "T.geom_dist_to_boundary(0.5, 0.5, 0.5, 0, 0, 1, 10**6, 1.0)",
        "ValueError",
        r"^region 1000000 is outside 0 to the phantom's 1 cells$",
    ),
    "stopping power, no tables": (
        "T.transport_stopping_power(0, -1, 1.0)",
        "ValueError",
        r"^the charged-particle tables are not built",
    ),
    "msc steps, no tables": ("T.transport_msc_steps(0, -1, 1.0, 0.1, 0.1, 1.0, 3)", "ValueError", r"not built"),
    "energy loss, medium beyond the tables": (
        "T.data_set_items(tessul.default_input_items()); T.data_set_media(['WATER']); T.data_init_media()\n"
        "T.transport_energy_loss(1, -1, 1.0, 0.1, 1.0)",
        "ValueError",
        r"^medium 1 is outside the 1 media whose tables are built$",
    ),
    "single scatter, charge 0": (
        "T.data_set_items(tessul.default_input_items()); T.data_set_media(['WATER']); T.data_init_media()\n"
        "T.transport_single_scatter(0, 0, 1.0, 3)",
        "ValueError",
        r"^charge must be -1 or 1, got 0$",
    ),
}

CHILD = """
import sys, _tessul, numpy as np, tessul
T = _tessul._testing
try:
    exec(sys.argv[1])
    print("no error")
except Exception as e:
    print(type(e).__name__, e, sep="\\n")
assert T.fake_run({}, 0, None, [("live",)]) == ([], None, 1)
assert len(T.history_draws(1, 2, 0, 4, 3, 2)) == 12
print("usable")
"""


@pytest.mark.parametrize("code, error, pattern", ENDED_THE_PROCESS.values(), ids=ENDED_THE_PROCESS.keys())
def test_nothing_in_the_testing_submodule_ends_the_process(code, error, pattern):
    child = subprocess.run([sys.executable, "-c", CHILD, code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    kind, message, usable = child.stdout.strip().split("\n")[-3:]
    assert (kind, usable) == (error, "usable"), child.stdout
    assert re.search(pattern, message), message


def test_rng_seeds_are_read_on_the_calling_thread():
    assert run([("seeds",)], {"rng seeds": "  -1 7 "})[1] == (-1, 7)
    with pytest.raises(
        RuntimeError, match=re.escape("Tessul:input:missingRngSeeds: Can not find 'rng seeds' key on input file.")
    ):
        run([("seeds",)], {"rng seed": "1 2"})


@pytest.mark.parametrize(
    "text, seeds",
    [
        ("5\t6\n", (5, 6)),
        ("+5 -0", (5, 0)),
        ("-2147483648 2147483647", (-(2**31), 2**31 - 1)),
        # unsigned words, as the Python helpers accept them: the same key as the signed twin
        ("4294967295 2147483648", (-1, -(2**31))),
        # refused; the first rows were always refused
        ("12", None),
        ("", None),
        ("   ", None),
        ("5.5 6", None),
        ("5,6", None),
        ("0x10 1", None),
        # ... these once gave the seeds of their beginning, or wrapped out-of-range numbers
        ("5 6 junk", None),
        ("-1 7 trailing", None),
        ("5 6 7", None),
        ("5 6.0", None),
        ("4294967296 1", None),
        ("1 -2147483649", None),
        ("99999999999999999999 1", None),
    ],
)
def test_rng_seeds_are_two_whole_32_bit_numbers(text, seeds):
    if seeds is not None:
        assert run([("seeds",)], {"rng seeds": text})[1] == seeds
        return
    with pytest.raises(
        RuntimeError, match="^" + re.escape("Tessul:input:badRngSeeds: Could not parse two integers from 'rng seeds'.")
    ):
        run([("seeds",)], {"rng seeds": text})


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_repeated_failing_calls_leak_nothing():
    def failing(progress):
        with pytest.raises(RuntimeError):
            run([("alloc", 4e6), ("live",), ("progress", 0.5), ("fail", "Tessul:x:y", "boom")], progress=progress)

    def callable_that_raises(fraction):
        raise ValueError("progress")

    for _ in range(5):
        failing(callable_that_raises)
    before, refs = rss_bytes(), sys.getrefcount(callable_that_raises)
    for _ in range(200):  # 800 MB if the body's memory were not released
        failing(callable_that_raises)
    assert rss_bytes() - before < 50e6
    assert sys.getrefcount(callable_that_raises) == refs


# --- progress --------------------------------------------------------------------


def test_progress_fractions_and_answers():
    seen = []
    answers = iter([None, True, False, None])

    def progress(fraction):
        seen.append(fraction)
        return next(answers)

    fractions = [0.0, 0.25, 0.5, 1.0]
    assert run([("progress", f) for f in fractions], progress=progress)[0] == [1, 1, 0, 1]
    assert seen == fractions and all(type(f) is float for f in seen)
    assert run([("progress", 0.5)], progress=None)[0] == [1]


@pytest.mark.parametrize(
    "answer, goes_on",
    [(1, 1), (0, 0), ("yes", 1), ("", 0), (1.0, 1), (np.bool_(True), 1), (np.bool_(False), 0), ([], 0)],
)
def test_progress_answer_of_another_type_counts_as_its_truth(answer, goes_on):
    assert run([("progress", 0.5)], progress=lambda f: answer)[0] == [goes_on]


def test_progress_answer_whose_truth_raises_stops_with_that_exception():
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        run([("progress", 0.5), ("message", 0, "the run goes on to its end")], progress=lambda f: Undecided())


def test_progress_exception_is_raised_and_engine_failure_wins():
    def progress(fraction):
        raise ValueError(f"at {fraction}")

    with pytest.raises(ValueError, match="at 0.5"):
        run([("progress", 0.5), ("message", 0, "the run goes on to its end")], progress=progress)
    with pytest.raises(RuntimeError, match="^Tessul:x:y: later$"):
        run([("progress", 0.5), ("fail", "Tessul:x:y", "later")], progress=progress)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("progress", [None, lambda f: True])
def test_ctrl_c_takes_effect_at_the_next_batch_boundary(progress):
    with pytest.raises(KeyboardInterrupt):
        run([("sigint",), ("message", 0, "still running"), ("progress", 0.5)], progress=progress)
    assert run([("progress", 0.5)]) == ([1], None, 1)


def test_progress_callable_cannot_start_another_calculation():
    def progress(fraction):
        run([])

    with pytest.raises(RuntimeError, match="another one runs on the same thread"):
        run([("progress", 0.5)], progress=progress)
    assert run([]) == ([], None, 1)


# --- threads ---------------------------------------------------------------------


def test_calls_from_two_threads_are_serialised_and_release_the_interpreter():
    results, ticks = [], []

    def worker(i):
        results.append(run([("sleep", 0.2)], {"thread": i}))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):  # this thread keeps running meanwhile
        ticks.append(1)
        time.sleep(0.01)
    for t in threads:
        t.join()
    assert [r[2] for r in results] == [1, 1]  # never two bodies at once
    assert len(ticks) > 10


# --- result arrays ------------------------------------------------------------------


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_result_arrays_own_their_vectors():
    before = rss_bytes()
    a = T.history_draws(1, 2, 0, 1000, 10000, 2)  # 80 MB made into an array without a copy
    assert a.dtype == np.float64 and a.shape == (10**7,) and a.flags.writeable and not a.flags.owndata
    grown = rss_bytes() - before
    assert 70e6 < grown < 110e6
    view = a[::1000]
    del a
    assert rss_bytes() - before > 0.9 * grown  # a view keeps the vector alive
    del view
    assert rss_bytes() - before < 0.1 * grown
