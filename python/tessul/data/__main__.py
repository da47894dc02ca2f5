"""Command line: ``python -m tessul.data build --out DIR [options]``."""

from __future__ import annotations

import argparse
import json
import sys

from . import (
    DEFAULT_AE,
    DEFAULT_AP,
    DEFAULT_MEDIUM_NAMES,
    DEFAULT_MEKE,
    DEFAULT_UE,
    DEFAULT_UP,
    MediumSpec,
    Sternheimer,
    build,
    default_medium,
)
from .media import MIN_I_VALUE


def parse_medium(text: str) -> MediumSpec:
    """A custom medium from "NAME,rho=DENSITY,El=fraction,...[,I=eV][,atoms][,gas]".

    Fractions are mass fractions, or atoms per molecule with the flag "atoms"; I is the mean
    excitation energy in eV (default: Bragg additivity)."""
    parts = [p.strip() for p in text.split(",") if p.strip()]
    if len(parts) < 3:
        raise argparse.ArgumentTypeError(f"medium {text!r}: need NAME,rho=...,El=fraction")
    name = parts[0]
    density = None
    i_value = None
    by_atoms = gas = False
    comp = []
    for p in parts[1:]:
        if p == "atoms":
            by_atoms = True
        elif p == "gas":
            gas = True
        elif "=" in p:
            key, val = p.split("=", 1)
            try:
                number = float(val)
            except ValueError:
                raise argparse.ArgumentTypeError(f"medium {text!r}: {val!r} is not a number") from None
            if key == "rho":
                density = number
            elif key == "I":
                i_value = number
            else:
                comp.append((key, number))
        else:
            raise argparse.ArgumentTypeError(f"medium {text!r}: cannot read {p!r}")
    if density is None or not comp:
        raise argparse.ArgumentTypeError(f"medium {text!r}: need rho= and at least one element")
    try:
        spec = MediumSpec(name, density, tuple(comp), by_atoms, i_value, None, gas)
        spec.elements()  # unknown symbols and elements beyond the data fail here
    except ValueError as exc:
        hint = ""
        if i_value is not None and i_value < MIN_I_VALUE:
            hint = " ('I=' sets the mean excitation energy in eV, not iodine, which lies beyond Z = 50)"
        raise argparse.ArgumentTypeError(f"{exc}{hint}") from None
    return spec


def media_from_json(path: str) -> list[MediumSpec]:
    """Media from a JSON list of objects: name, density, composition {El: fraction}, and optionally
    by_atoms, i_value (eV), gas, sternheimer [cbar, x0, x1, a, m, delta0]."""
    with open(path, encoding="utf-8") as fh:
        items = json.load(fh)
    out = []
    for it in items:
        st = it.get("sternheimer")
        out.append(
            MediumSpec(
                it["name"],
                float(it["density"]),
                tuple((k, float(v)) for k, v in it["composition"].items()),
                bool(it.get("by_atoms", False)),
                it.get("i_value"),
                Sternheimer(*st) if st else None,
                bool(it.get("gas", False)),
            )
        )
    return out


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m tessul.data", description="Generate Tessul interaction data.")
    sub = ap.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="write a complete data folder")
    b.add_argument("--out", required=True, help="output folder")
    b.add_argument(
        "--media",
        default=",".join(DEFAULT_MEDIUM_NAMES),
        help="comma-separated default media to include ('' for none); default: all",
    )
    b.add_argument(
        "--medium",
        action="append",
        type=parse_medium,
        default=[],
        metavar="SPEC",
        help="custom medium 'NAME,rho=1.05,H=0.1,O=0.9[,I=75][,atoms][,gas]' (repeatable)",
    )
    b.add_argument("--media-json", help="JSON file with a list of custom media")
    b.add_argument("--ae", type=float, default=DEFAULT_AE, help="electron threshold, total energy (MeV)")
    b.add_argument("--ap", type=float, default=DEFAULT_AP, help="photon threshold (MeV)")
    b.add_argument("--ue", type=float, default=DEFAULT_UE, help="upper electron total energy (MeV)")
    b.add_argument("--up", type=float, default=DEFAULT_UP, help="upper photon energy (MeV)")
    b.add_argument("--meke", type=int, default=DEFAULT_MEKE, help="charged-particle energy bins (<= 500)")
    b.add_argument("--no-photon", action="store_true", help="skip the photon and form factor files")
    b.add_argument("--no-scattering", action="store_true", help="skip msnew.data and spinms.data")
    args = ap.parse_args(argv)
    try:
        media = [default_medium(n.strip()) for n in args.media.split(",") if n.strip()]
        media += args.medium
        if args.media_json:
            from_json = media_from_json(args.media_json)
            for m in from_json:
                m.elements()  # unknown symbols and elements beyond the data
            media += from_json
    except KeyError as exc:
        ap.error(f"no default medium or JSON key {exc.args[0]!r} (default media: {', '.join(DEFAULT_MEDIUM_NAMES)})")
    except (ValueError, OSError) as exc:
        ap.error(str(exc))
    if not media:
        ap.error("no media to write")
    paths = build(
        args.out,
        media,
        args.ae,
        args.ap,
        args.ue,
        args.up,
        args.meke,
        photon=not args.no_photon,
        scattering=not args.no_scattering,
    )
    for p in paths:
        print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
