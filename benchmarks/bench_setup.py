"""Interaction-data set-up figures.

Prints the wall time of initMediaData (PEGS4 reader, photon, Rayleigh,
bremsstrahlung/pair, spin and multiple-scattering tables) for 1 and for 9 of
the default media, best of a few runs, and the cost per extra medium.
Target: under 1 s for 9 media.

The engine's progress lines go to standard output; they are sent to
/dev/null during the timed runs.

Run: PYTHONPATH=build:python python3 benchmarks/bench_setup.py
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import _tessul._testing as t

import tessul

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "data" / "engine"))
from datafiles import write_spin  # noqa: E402

REPEATS = 3
FILES = ("tessul.pegs4dat", "pgs4form.dat", "msnew.data", "spinms.data") + tuple(
    f"xcom_{p}.data" for p in ("photo", "rayleigh", "pair", "triplet")
)


def data_items():
    items = tessul.default_input_items()
    folder = Path(items["data folder"])
    if (folder / "spinms.data").exists():
        return items, ""
    # No shipped spin file yet: a screened-Rutherford stand-in of the same size.
    stand_in = Path(tempfile.mkdtemp())
    for f in FILES:
        if f != "spinms.data":
            (stand_in / f).symlink_to(folder / f)
    write_spin(stand_in / "spinms.data", nz=50)
    return dict(items, **{"data folder": str(stand_in) + "/"}), " (stand-in spin file)"


def media_names(items):
    lines = Path(items["pegs file"]).read_text().splitlines()
    return [ln[8:].split()[0].split(",")[0] for ln in lines if ln.startswith(" MEDIUM=")]


def setup_seconds(items, names):
    times = []
    saved = os.dup(1)
    try:
        for _ in range(REPEATS):
            t.data_set_items(items)
            t.data_set_media(names)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.close(null)
            start = time.perf_counter()
            t.data_init_media()
            times.append(time.perf_counter() - start)
            os.dup2(saved, 1)
            t.data_free()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    return min(times)


def main():
    items, note = data_items()
    names = media_names(items)[:9]
    one = setup_seconds(items, names[:1])
    nine = setup_seconds(items, names)
    print(f"initMediaData, default data{note}, best of {REPEATS}:")
    print(f"  1 medium  ({names[0]}): {one * 1e3:8.1f} ms")
    print(f"  {len(names)} media ({', '.join(names)}): {nine * 1e3:8.1f} ms  (target < 1000 ms)")
    print(f"  per extra medium: {(nine - one) / max(1, len(names) - 1) * 1e3:8.1f} ms; ratio 9/1 = {nine / one:.2f}")


if __name__ == "__main__":
    main()
