"""The helpers are quiet: the engine's set-up lines (data file paths and the like) are shown only
with verbosity 1 or more, and then through sys.stdout, so redirect_stdout catches them."""

import contextlib

from tessul.calc import dose_cube, mono
from tessul.phantom import water_phantom

phantom = water_phantom(size=10.0, voxel=1.0)
result = dose_cube(phantom, mono(1.25), field_size=(4.0, 4.0), n_histories=5_000, n_batches=5)  # prints nothing

with open("engine.log", "w") as log, contextlib.redirect_stdout(log):
    dose_cube(phantom, mono(1.25), field_size=(4.0, 4.0), n_histories=5_000, n_batches=5, verbosity=1)
log = open("engine.log").read()
print(f"dose maximum {result.dose.max():.3e} Gy per history; {len(log.splitlines())} engine lines in engine.log")
assert "Interaction data initialized successfully" in log
