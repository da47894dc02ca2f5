"""Configuration items for the shipped default data set."""

from __future__ import annotations

import os

DEFAULT_MEDIA: tuple[str, ...] = (
    "WATER",
    "AIR",
    "LUNG",
    "ADIPOSE",
    "MUSCLE",
    "SOFT_TISSUE",
    "CORTICAL_BONE",
    "PMMA",
    "ALUMINUM",
    "TITANIUM",
)

DATA_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "default") + os.sep


def default_input_items() -> dict[str, str]:
    """A complete `input_items` dict for the default data: data folder (ending in a separator),
    medium and form factor files, cut-offs, photon splitting off, range rejection and Russian
    roulette off, fixed generator seeds."""
    return {
        "data folder": DATA_FOLDER,
        "pegs file": DATA_FOLDER + "tessul.pegs4dat",
        "pgs4form file": DATA_FOLDER + "pgs4form.dat",
        "global ecut": "0.7",
        "global pcut": "0.01",
        "nsplit": "1",
        "esave": "0.0",
        "e_rr": "0.0",
        "f_rr": "0.0",
        "rng seeds": "33 97",
    }
