"""Same seeds, same histories: the dose does not depend on the number of threads."""

import os
import subprocess
import sys

import numpy as np

RUN = """
import sys, numpy as np
from tessul.calc import dose_cube, mono
from tessul.phantom import water_phantom
r = dose_cube(water_phantom(size=10.0, voxel=1.0), mono(2.0), field_size=(4.0, 4.0),
              n_histories=10_000, n_batches=4, input_items={"rng seeds": sys.argv[2]})
np.save(sys.argv[1], r.dose)
"""


def run(threads, seeds, out):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))  # read when the engine first starts threads
    subprocess.run([sys.executable, "-c", RUN, out, seeds], env=env, check=True, stdout=subprocess.DEVNULL)
    return np.load(out)


one = run(1, "33 97", "one_thread.npy")
two = run(2, "33 97", "two_threads.npy")
other = run(2, "12 34", "other_seeds.npy")
print("1 vs 2 threads, same seeds: largest difference", np.max(np.abs(one - two)) / one.max(), "of the maximum")
print("other seeds: largest difference", np.max(np.abs(one - other)) / one.max(), "of the maximum")
# Same histories; only the order of the atomic additions into the voxels differs (last bits).
assert np.allclose(one, two, rtol=1e-12, atol=0)
assert not np.allclose(one, other, rtol=1e-3, atol=0)
