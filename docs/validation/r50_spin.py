"""R50 of a 10 MeV broad beam on water with the default data and with spin-free elastic
scattering, on correlated runs (same seeds, same slabs), so that the difference is not buried
in the runs' noise.  Writes r50_spin.json.

    PYTHONPATH=build:python python3 docs/validation/r50_spin.py [n_histories]
"""

import sys
import tempfile

from vcommon import (
    electron_figures,
    output_folder,
    r50_reference,
    rp_reference,
    save_json,
    slab_depth_dose,
    spin_free_folder,
)

OUT = output_folder()
N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
folder = spin_free_folder(tempfile.mkdtemp() + "/nospin")
out = {"n": N, "reference_R50": r50_reference(10.0), "reference_Rp": rp_reference(10.0)}
for name, data in (("default (spin)", None), ("spin-free", folder)):
    z, d = slab_depth_dose(10.0, N, 6.0, 0.1, folder=data, **{"rng seeds": "77 5"})
    out[name] = electron_figures(z, d)
    print(name, {k: round(v, 4) for k, v in out[name].items()}, flush=True)
out["R50 change without spin"] = out["spin-free"]["R50"] / out["default (spin)"]["R50"] - 1
save_json(OUT, "r50_spin.json", out)
