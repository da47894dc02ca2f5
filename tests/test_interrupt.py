"""Ctrl-C within a batch: every calculation, run with a few batches of very many
histories, stops within a second or so of a real SIGINT with KeyboardInterrupt,
returns nothing, and the next call in the same process runs normally."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("_tessul")

# Each child sets up one calculation of two batches of 2e9 histories (hours of
# work), says STARTED, runs it, and reports when KeyboardInterrupt arrived; then
# runs the same calculation with a few hundred histories.
CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import _tessul
    from tessul.defaults import default_input_items
    from tessul.phantom import box_phantom
    from tessul.phsp import write_phsp

    KIND, FOLDER = sys.argv[1], sys.argv[2]
    ITEMS = dict(default_input_items())
    PHANTOM = box_phantom(size=(6, 6, 6), voxel=1.0, density=1.0)
    BEAMS = {
        "i_beam": np.zeros(1, dtype=np.int32),
        "source": np.asfortranarray([[0.0, 0.0, -100.0]]),
        "corner": np.asfortranarray([[-1.0, -1.0, 0.0]]),
        "side1": np.asfortranarray([[2.0, 0.0, 0.0]]),
        "side2": np.asfortranarray([[0.0, 2.0, 0.0]]),
    }
    PHSP = write_phsp(FOLDER + "/beam", type=np.ones(50), energy=np.full(50, 1.0), x=np.zeros(50), y=np.zeros(50),
                      z=np.full(50, -1.0), u=np.zeros(50), v=np.zeros(50), w=np.ones(50), weight=np.ones(50))[0]
    SPECTRUM = {"mono_energy": 1.0}

    def calc(n):
        common = dict(input_items=ITEMS, progress=None, verbosity=0)
        if KIND == "cube":
            opts = dict(ssd=100.0, x_min=-1.0, x_max=1.0, y_min=-1.0, y_max=1.0, n_histories=n, n_batches=2,
                        charge=0, output_dose=True)
            return _tessul.calc_cube(**PHANTOM.args(), options=opts, spectrum=SPECTRUM, **common)
        if KIND == "forward":
            opts = dict(n_histories=n, n_batches=2, output_dose=True, charge=0, gaussian_source=False,
                        source_width=0.0)
            return _tessul.calc_forward(**PHANTOM.args(), **BEAMS, weights=np.ones(1), options=opts,
                                        spectrum=SPECTRUM, collimator=None, **common)
        if KIND == "forward_phsp":
            phsp = dict(path=str(PHSP), order=1, first=0, rotation=[1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0],
                        translation=[0.0, 0.0, 0.0])
            opts = dict(n_histories=n, n_batches=2, output_dose=True)
            return _tessul.calc_forward_phsp(**PHANTOM.args(), phsp=phsp, options=opts, collimator=None, **common)
        if KIND == "dij":
            opts = dict(n_histories=n, n_batches=2, charge=0, rel_dose_threshold=0.0, gaussian_source=False,
                        source_width=0.0, want_variance=False)
            return _tessul.calc_dij(**PHANTOM.args(), **BEAMS, options=opts, spectrum=SPECTRUM, **common)
        source = dict(kind=0, ssd=0.0, field_radius=0.0, spot_sigma=0.0, divergence_sigma=0.0, correlation=0.0)
        opts = dict(charge=0, n_histories=n, n_batches=2, output_dose=True)
        return _tessul.calc_radial(np.linspace(0, 3, 4), np.linspace(0, 6, 7), "WATER", 1.0, source, opts,
                                   spectrum=SPECTRUM, collimator=None, **common)

    print("STARTED", flush=True)
    try:
        calc(2_000_000_000)
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", time.monotonic(), flush=True)
    result = calc(400)
    print("NEXT", float(np.sum(result[0])), bool(np.all(np.isfinite(result[0]))), flush=True)
    """
)


@pytest.mark.parametrize("kind", ["cube", "forward", "forward_phsp", "dij", "radial"])
def test_sigint_inside_a_batch_stops_the_run_within_a_second(tmp_path, kind):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen(
        [sys.executable, str(script), kind, str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ),
    )
    try:
        line = child.stdout.readline()
        assert line.startswith("STARTED"), line + child.stderr.read()
        time.sleep(1.5)  # the set-up takes a fraction of a second: well into the first batch
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    lines = [line.split() for line in out.splitlines()]
    interrupted = [parts for parts in lines if parts[0] == "INTERRUPTED"]
    assert interrupted and not any(parts[0] == "FINISHED" for parts in lines), out
    assert float(interrupted[0][1]) - sent < 3.0
    (next_line,) = [parts for parts in lines if parts[0] == "NEXT"]
    assert float(next_line[1]) > 0 and next_line[2] == "True"


# A calculation in a daemon thread while Ctrl-C ends the main thread: the
# interpreter exits with the run still going.  The run's thread must not take
# the process down with it (it once aborted with "terminate called without an
# active exception" when the exiting interpreter ended it inside the run).
THREAD_CHILD = textwrap.dedent(
    """
    import threading, time
    import _tessul
    from tessul.defaults import default_input_items
    from tessul.phantom import box_phantom

    PHANTOM = box_phantom(size=(6, 6, 6), voxel=1.0, density=1.0)
    OPTIONS = dict(ssd=100.0, x_min=-1.0, x_max=1.0, y_min=-1.0, y_max=1.0, n_histories=2_000_000_000,
                   n_batches=2, charge=0, output_dose=True)

    def work():
        _tessul.calc_cube(**PHANTOM.args(), options=OPTIONS, spectrum={"mono_energy": 1.0},
                          input_items=dict(default_input_items()), progress=None, verbosity=1)

    threading.Thread(target=work, daemon=True).start()
    time.sleep(60)
    """
)


def test_sigint_while_a_thread_calculates_ends_the_process_cleanly(tmp_path):
    script = tmp_path / "thread_child.py"
    script.write_text(THREAD_CHILD)
    child = subprocess.Popen(
        [sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ)
    )
    try:
        seen = ""
        while "monoenergetic source" not in seen:  # the source's set-up line: the run is under way
            line = child.stdout.readline()
            assert line, seen + child.stderr.read()
            seen += line
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err and "terminate called" not in err
