"""Long-running host behaviour: a real Ctrl-C (SIGINT) stops a calculation at
the next batch with KeyboardInterrupt and the process calls on; many calls
that alternate failures and successes leave memory flat; two Python threads
calling at once are serialised and both get their own, correct result."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

_tessul = pytest.importorskip("_tessul")
pytest.importorskip("tessul.defaults")


SANITIZED = os.environ.get("TESSUL_SANITIZED") == "1"

# The calculations as a child process makes them: small phantom, 1 MeV photons.
CHILD_COMMON = textwrap.dedent(
    """
    import os, sys, time
    import numpy as np
    import _tessul
    from tessul import defaults
    from tessul.phantom import box_phantom

    ITEMS = dict(defaults.default_input_items())
    PHANTOM = box_phantom(size=(6, 6, 6), voxel=1.0, density=1.0)
    BEAMS = {
        "i_beam": np.zeros(1, dtype=np.int32),
        "source": np.asfortranarray([[0.0, 0.0, -100.0]]),
        "corner": np.asfortranarray([[-1.0, -1.0, 0.0]]),
        "side1": np.asfortranarray([[2.0, 0.0, 0.0]]),
        "side2": np.asfortranarray([[0.0, 2.0, 0.0]]),
    }

    def calc(kind, n, batches, progress=None, **change):
        items = dict(ITEMS, **change.pop("items", {}))
        for key in change.pop("drop", ()):
            del items[key]
        spectrum = change.pop("spectrum", {"mono_energy": 1.0})
        phantom = dict(PHANTOM.args(), **change.pop("phantom", {}))
        weights = change.pop("weights", np.ones(1))
        common = dict(input_items=items, progress=progress, verbosity=0)
        if kind == "forward":
            opts = dict(n_histories=n, n_batches=batches, output_dose=True, charge=0, gaussian_source=False,
                        source_width=0.0)
            return _tessul.calc_forward(**phantom, **BEAMS, weights=weights, options=opts, spectrum=spectrum,
                                        collimator=None, **common)
        if kind == "cube":
            opts = dict(ssd=100.0, x_min=-1.0, x_max=1.0, y_min=-1.0, y_max=1.0, n_histories=n, n_batches=batches,
                        charge=0, output_dose=True)
            return _tessul.calc_cube(**phantom, options=opts, spectrum=spectrum, **common)
        source = dict(kind=0, ssd=0.0, field_radius=0.0, spot_sigma=0.0, divergence_sigma=0.0, correlation=0.0)
        opts = dict(charge=0, n_histories=n, n_batches=batches, output_dose=True)
        return _tessul.calc_radial(np.linspace(0, 3, 4), np.linspace(0, 6, 7), "WATER", 1.0, source, opts,
                                   spectrum=spectrum, collimator=None, **common)
    """
)


def run_child(tmp_path, body, name):
    script = tmp_path / f"{name}.py"
    script.write_text(CHILD_COMMON + textwrap.dedent(body))
    return subprocess.Popen(
        [sys.executable, str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ),
    )


def marked_lines(text, mark):
    return [line.split() for line in text.splitlines() if line.startswith(mark)]


@pytest.mark.parametrize("kind, with_callable", [("forward", True), ("cube", True), ("radial", False)])
def test_sigint_stops_at_the_next_batch_and_the_next_call_runs(tmp_path, kind, with_callable):
    body = f"""
    seen = []
    def progress(fraction):
        seen.append(fraction)
        if len(seen) == 1:
            print("RUNNING", flush=True)
    print("STARTED", flush=True)
    try:
        # Far more batches than can run before the signal comes.
        calc("{kind}", 20_000_000, 2000, progress if {with_callable} else None)
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", len(seen), time.monotonic(), flush=True)
    result = calc("{kind}", 400, 2)
    print("NEXT", float(np.sum(result[0])), bool(np.all(np.isfinite(result[0]))), flush=True)
    """
    child = run_child(tmp_path, body, f"interrupt_{kind}")
    try:
        wait_for = "RUNNING" if with_callable else "STARTED"
        while True:
            line = child.stdout.readline()
            assert line, "the child ended before its run began: " + child.stderr.read()
            if line.startswith(wait_for):
                break
        if not with_callable:
            time.sleep(1.5)  # into the batches (the set-up takes a fraction of a second)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    interrupted = marked_lines(out, "INTERRUPTED")
    assert interrupted and not marked_lines(out, "FINISHED"), out
    calls, when = int(interrupted[0][1]), float(interrupted[0][2])
    if with_callable:
        # The first batch had ended when the signal was sent; the run stopped at
        # one of the next batch boundaries, far from its 2000 batches.
        assert 1 <= calls <= 5
    assert when - sent < 30
    (next_line,) = marked_lines(out, "NEXT")
    assert float(next_line[1]) > 0 and next_line[2] == "True"


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's quarantine holds freed memory: RSS says nothing there")
def test_alternating_failures_and_successes_leave_memory_flat(tmp_path):
    body = """
    PAGE = os.sysconf("SC_PAGE_SIZE")
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE
    bad_density = np.array(PHANTOM.density, dtype=float, order="F")
    bad_density[2, 2, 2] = float("nan")
    failures = [
        dict(phantom=dict(density=bad_density)),                     # geometry, after the data are read
        dict(items={"pegs file": "/nonexistent/tessul.pegs4dat"}),   # data reader
        dict(weights=np.array([float("inf")])),                      # source, after all set-up
        dict(spectrum={"mono_energy": -1.0}),                        # source
        dict(spectrum={"file": "/nonexistent/beam.spectrum"}),       # spectrum reader
        dict(drop=["nsplit"]),                                       # variance-reduction settings
    ]
    def one(i):
        if i % 2 == 0:
            assert np.sum(calc("forward", 200, 2)[0]) > 0
            return
        try:
            calc("forward", 200, 2, **failures[(i // 2) % len(failures)])
        except RuntimeError:
            return
        raise AssertionError("call %d did not fail" % i)
    for i in range(40):  # warm-up: allocator pools, first imports
        one(i)
    before = rss()
    start = time.monotonic()
    for i in range(200):
        one(i)
    print("RSS", before, rss(), time.monotonic() - start, flush=True)
    """
    child = run_child(tmp_path, body, "rss")
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    (line,) = marked_lines(out, "RSS")
    before, after = int(line[1]), int(line[2])
    print(f"RSS before {before // 1024} KiB, after 200 calls {after // 1024} KiB ({float(line[3]):.1f} s)")
    # One leaked set of media tables is several MB; allocator noise is well below.
    assert after - before < 4 * 2**20


def threaded_forward(seeds, log):
    # The child processes' calculation, run in this process.
    namespace = {}
    exec(CHILD_COMMON, namespace)

    def progress(fraction):
        log.append((seeds, time.monotonic()))

    return namespace["calc"]("forward", 4000, 4, progress, items={"rng seeds": seeds})


def test_two_threads_are_serialised_and_both_results_correct():
    seeds = ["3 5", "7 11"]
    log, results, errors = [], {}, []

    def worker(s):
        try:
            results[s] = threaded_forward(s, log)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors and all(not t.is_alive() for t in threads)
    # Serialised: the batches of one call all come before those of the other.
    order = [s for s, _ in log]
    first = order[0]
    assert order == [first] * 4 + [s for s in seeds if s != first] * 4
    # Correct: each equals the same call made alone (up to the order of the
    # atomic additions of the history loop's threads).
    for s in seeds:
        alone = threaded_forward(s, [])
        np.testing.assert_allclose(results[s][0], alone[0], rtol=1e-12, atol=0)
        assert results[s][2:] == pytest.approx(alone[2:], rel=1e-12)
    assert not np.array_equal(results[seeds[0]][0], results[seeds[1]][0])
