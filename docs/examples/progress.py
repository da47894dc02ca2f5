"""Progress bars, progress callables, and stopping a run early."""

from tessul.beams import rectangular_field
from tessul.calc import forward, mono
from tessul.phantom import water_phantom
from tessul.progress import Progress

phantom = water_phantom(size=10.0, voxel=1.0)
field = rectangular_field(field_size=4.0, beamlet_size=2.0, isocenter=(0.0, 0.0, 5.0))
weights = [1.0] * len(field)

# progress=True shows a tqdm bar.
forward(phantom, field, weights, mono(2.0), n_histories=8_000, n_batches=8, progress=True)

# Any callable works: it gets the fraction done after each batch; returning False stops the run.
seen = []


def record(fraction):
    seen.append(fraction)
    return fraction < 0.5  # stop once half the batches ran


stopped = forward(phantom, field, weights, mono(2.0), n_histories=8_000, n_batches=8, progress=record)
print("fractions seen:", seen, "completed:", stopped.completed)
assert seen == [0.125, 0.25, 0.375, 0.5] and not stopped.completed and stopped.dose.max() == 0.0

# A Progress bar can stop the run too, and is a context manager for the raw functions.
with Progress("quick look", stop_after=0.25) as bar:
    quick = forward(phantom, field, weights, mono(2.0), n_histories=8_000, n_batches=8, progress=bar)
print("stopped after", bar.last, "completed:", quick.completed)
