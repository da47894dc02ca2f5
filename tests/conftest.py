"""Settings shared by the whole test suite."""

import signal

# A shell that starts a command in the background without job control makes
# it ignore SIGINT, and Python then keeps SIGINT ignored: Ctrl-C would never
# become KeyboardInterrupt, in this process or in the ones it starts.  The
# interrupt tests need the interpreter's usual handler, whatever started us.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import numpy as np  # noqa: E402
import pytest  # noqa: E402

# Electron rest energy, MeV (CODATA 2014): the value the engine and the data
# generator use.
RM = 0.5109989461


#: The source dict of calc_radial for a pencil beam along the axis, every spread off, from
#: the front face (ssd 0).  Tests take a fresh copy from the fixture ``pencil``; tables of
#: cases built at import time spread it: ``{**PENCIL, "kind": 1}``.
PENCIL = {"kind": 0, "ssd": 0.0, "field_radius": 0.0, "spot_sigma": 0.0, "divergence_sigma": 0.0, "correlation": 0.0}


@pytest.fixture
def pencil():
    """A fresh copy of :data:`PENCIL`, free to change."""
    return dict(PENCIL)


def calc_items(seeds, **changes):
    """The default input items at the cut-offs the calculation tests run with
    (ecut 0.7 MeV total energy, pcut 10 keV, no photon splitting) and the given
    "rng seeds" text; `changes` replace or add items."""
    from tessul import defaults  # noqa: PLC0415 - the package is needed only by the tests that call this

    items = dict(defaults.default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "nsplit": 1, "rng seeds": seeds})
    items.update(changes)
    return items


def calc_forward(
    phantom_args,
    beam_args,
    weights,
    items,
    spectrum,
    *,
    n_histories,
    n_batches,
    output_dose=True,
    charge=0,
    gaussian_source=False,
    source_width=0.0,
    collimator=None,
    progress=None,
    verbosity=0,
):
    """_tessul.calc_forward with its options dict made from the keywords (values
    passed as they are, unconverted)."""
    import _tessul  # noqa: PLC0415

    options = {
        "n_histories": n_histories,
        "n_batches": n_batches,
        "output_dose": output_dose,
        "charge": charge,
        "gaussian_source": gaussian_source,
        "source_width": source_width,
    }
    return _tessul.calc_forward(
        **phantom_args,
        **beam_args,
        weights=np.asarray(weights, dtype=float),
        options=options,
        input_items=items,
        spectrum=spectrum,
        collimator=collimator,
        progress=progress,
        verbosity=verbosity,
    )
