"""Machine files: reading and checking the JSON file of a machine (docs/machine.md)."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .._files import write_atomically
from .._machine_keys import read_machine_json
from .model import MACHINE_FORMAT, BeamModel, Machine

#: Folder of the shipped machine files.
MACHINE_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "machines")
#: The machine :func:`load_machine` reads when given no name.
DEFAULT_MACHINE = "default"

_BEAM_FIELDS = {
    "spectrum",
    "spot_sigma",
    "collimator_distance",
    "extra_focal",
    "leaf_transmission",
    "dlg",
    "jaw_transmission",
    "gy_per_mu",
    "fluence_per_mu",
    "gy_per_mu_uncertainty",
    "reference",
    "commissioning",
}
_EXTRA_FOCAL_FIELDS = {"distance", "sigma", "fraction"}
#: Fields a format-2 beam model may hold beyond those of format 1 (docs/machine.md).
_COMMISSIONED_FIELDS = {"mlc_distance", "jaw_distance", "spot_sigma_x", "spot_sigma_y", "off_axis"}
#: The machine-file layouts this code reads.
READ_FORMATS = (1, MACHINE_FORMAT)


def _number(value: Any, where: str, low: float = 0.0, high: float = math.inf, low_open: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(float(value)):
        raise ValueError(f"{where} must be a finite number, got {value!r}")
    v = float(value)
    if v < low or v > high or (low_open and v <= low):
        bound = f"above {low:g}" if low_open else f"at least {low:g}"
        raise ValueError(
            f"{where} must be {bound}" + ("" if high == math.inf else f" and at most {high:g}") + f", got {v:g}"
        )
    return v


def _spectrum(value: Any, where: str, folder: str) -> dict[str, Any]:
    """A spectrum given as a file name (beside the machine file, else in the default data
    folder) or inline as {"energy", "fluence", "e_min", "mode"}."""
    from ..defaults import DATA_FOLDER  # noqa: PLC0415
    from ..spectra import histogram, spectrum_file  # noqa: PLC0415

    if isinstance(value, str):
        for base in (folder, DATA_FOLDER):
            path = os.path.join(base, value)
            if os.path.isfile(path):
                return spectrum_file(path)
        raise ValueError(f"{where}: spectrum file {value!r} is neither beside the machine file nor in {DATA_FOLDER}")
    if isinstance(value, Mapping) and {"energy", "fluence"} <= set(value):
        try:
            return histogram(
                value["energy"], value["fluence"], float(value.get("e_min", 0.0)), bool(value.get("mode", 0))
            )
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{where}: {exc}") from None
    raise ValueError(f"{where} must be a spectrum file name or {{'energy': [...], 'fluence': [...]}}")


def _extra_focal(value: Any, where: str) -> dict[str, float] | None:
    if value is None:
        return None
    if not isinstance(value, Mapping) or set(value) != _EXTRA_FOCAL_FIELDS:
        raise ValueError(f"{where} must be null or hold exactly {sorted(_EXTRA_FOCAL_FIELDS)}")
    return {
        "distance": _number(value["distance"], f"{where}.distance", low_open=True),
        "sigma": _number(value["sigma"], f"{where}.sigma", low_open=True),
        "fraction": _number(value["fraction"], f"{where}.fraction", 0.0, 0.5),
    }


def _off_axis(value: Any, where: str) -> dict[str, list[float]] | None:
    if value is None:
        return None
    if not isinstance(value, Mapping) or set(value) != {"radius_cm", "factor"}:
        raise ValueError(f"{where} must be null or hold exactly ['factor', 'radius_cm']")
    r, f = value["radius_cm"], value["factor"]
    if not isinstance(r, list) or not isinstance(f, list) or len(r) != len(f) or len(r) < 1:
        raise ValueError(f"{where}: radius_cm and factor must be lists of the same, non-zero length")
    radius = [_number(v, f"{where}.radius_cm", 0.0) for v in r]
    if any(b <= a for a, b in zip(radius, radius[1:], strict=False)):
        raise ValueError(f"{where}.radius_cm must ascend")
    return {"radius_cm": radius, "factor": [_number(v, f"{where}.factor", 0.0, 5.0) for v in f]}


def _commissioned(raw: Mapping[str, Any], where: str, sad: float, form: int) -> dict[str, Any]:
    """The format-2 fields of a beam model (absent: as in format 1)."""
    extra = _COMMISSIONED_FIELDS & set(raw)
    if extra and form < 2:
        raise ValueError(f"{where}: the fields {sorted(extra)} need format 2")
    out: dict[str, Any] = {"off_axis": _off_axis(raw.get("off_axis"), f"{where}.off_axis")}
    for name in ("mlc_distance", "jaw_distance"):
        if raw.get(name) is not None:
            out[name] = _number(raw[name], f"{where}.{name}", low_open=True, high=sad)
    for name in ("spot_sigma_x", "spot_sigma_y"):
        if raw.get(name) is not None:
            out[name] = _number(raw[name], f"{where}.{name}", 0.0, 1.0)
    return out


def _beam_model(
    energy: float, raw: Any, sad: float, machine: str, folder: str, fff: bool = False, form: int = MACHINE_FORMAT
) -> BeamModel:
    where = f"{machine}: beam {energy:g} MV" + (" FFF" if fff else "")
    if not isinstance(raw, Mapping):
        raise ValueError(f"{where} must be an object")
    unknown = set(raw) - _BEAM_FIELDS - _COMMISSIONED_FIELDS
    missing = _BEAM_FIELDS - {"commissioning", "extra_focal"} - set(raw)
    if unknown:
        raise ValueError(f"{where} has unknown fields {sorted(unknown)}")
    if missing:
        raise ValueError(f"{where} lacks the fields {sorted(missing)}")
    coll = _number(raw["collimator_distance"], f"{where}.collimator_distance", low_open=True, high=sad)
    ef = _extra_focal(raw.get("extra_focal"), f"{where}.extra_focal")
    if ef is not None and not ef["distance"] < coll:
        raise ValueError(f"{where}.extra_focal.distance must lie above the collimator ({coll:g} cm)")
    if not isinstance(raw["reference"], str) or not raw["reference"].strip():
        raise ValueError(f"{where}.reference must describe the reference conditions")
    return BeamModel(
        nominal_energy_mv=energy,
        spectrum=_spectrum(raw["spectrum"], f"{where}.spectrum", folder),
        spot_sigma=_number(raw["spot_sigma"], f"{where}.spot_sigma", 0.0, 1.0),
        extra_focal=ef,
        leaf_transmission=_number(raw["leaf_transmission"], f"{where}.leaf_transmission", 0.0, 0.2),
        dlg=_number(raw["dlg"], f"{where}.dlg", 0.0, 1.0),
        jaw_transmission=_number(raw["jaw_transmission"], f"{where}.jaw_transmission", 0.0, 0.2),
        gy_per_mu=_number(raw["gy_per_mu"], f"{where}.gy_per_mu", low_open=True),
        gy_per_mu_uncertainty=_number(raw["gy_per_mu_uncertainty"], f"{where}.gy_per_mu_uncertainty"),
        reference=raw["reference"],
        sad=sad,
        collimator_distance=coll,
        fluence_per_mu=_number(raw["fluence_per_mu"], f"{where}.fluence_per_mu"),
        machine=machine,
        commissioning=dict(raw.get("commissioning") or {}),
        fff=fff,
        **_commissioned(raw, where, sad, form),
    )


def _beam_key(key: str, name: str) -> tuple[float, bool]:
    """The nominal energy and whether the beam is flattening-filter free, from a key such as
    "6", "10" or "6FFF"."""
    text = str(key).strip()
    fff = text.upper().endswith("FFF")
    try:
        energy = float(text[:-3] if fff else text)
    except ValueError:
        raise ValueError(f"{name}: beam key {key!r} is not a nominal energy in MV (such as 6, 10 or 6FFF)") from None
    _number(energy, f"{name}: beam {key!r}", low_open=True)
    return energy, fff


def machine_from_dict(data: Any, path: str = "") -> Machine:
    """A :class:`Machine` from the parsed JSON of a machine file (``path`` names it in errors
    and locates spectrum files given by name)."""
    label = path or "machine"
    if not isinstance(data, Mapping):
        raise ValueError(f"{label}: a machine file holds one JSON object")
    form = data.get("format")
    if isinstance(form, bool) or form not in READ_FORMATS:
        raise ValueError(f"{label}: format must be one of {', '.join(map(str, READ_FORMATS))}, got {form!r}")
    name = data.get("name")
    if not isinstance(name, str) or not name:
        raise ValueError(f"{label}: name must be a non-empty string")
    sad = _number(data.get("sad"), f"{name}.sad", low_open=True)
    beams_raw = data.get("beams")
    if not isinstance(beams_raw, Mapping) or not beams_raw:
        raise ValueError(f"{name}: beams must map nominal energies (MV) to beam models")
    folder = os.path.dirname(os.path.abspath(path)) if path else MACHINE_FOLDER
    beams: dict[float, BeamModel] = {}
    fff_beams: dict[float, BeamModel] = {}
    for key, raw in beams_raw.items():
        energy, fff = _beam_key(key, name)
        if fff and form < 2:
            raise ValueError(f"{name}: the FFF beam {key!r} needs format 2")
        (fff_beams if fff else beams)[energy] = _beam_model(energy, raw, sad, name, folder, fff, form)
    return Machine(name=name, description=str(data.get("description", "")), beams=beams, path=path, fff_beams=fff_beams)


def _spectrum_json(spectrum: Mapping[str, Any], folder: str) -> Any:
    """A spectrum as a machine file holds it: a file name (relative to ``folder`` when it lies
    there) or the inline histogram."""
    if "file" in spectrum:
        path = os.path.abspath(str(spectrum["file"]))
        return os.path.basename(path) if os.path.dirname(path) == os.path.abspath(folder) else path
    return {
        "energy": [float(v) for v in spectrum["energy"]],
        "fluence": [float(v) for v in spectrum["fluence"]],
        "e_min": float(spectrum.get("e_min", 0.0)),
        "mode": int(spectrum.get("mode", 0)),
    }


def beam_to_dict(model: BeamModel, folder: str = "") -> dict[str, Any]:
    """The JSON object of one beam model in a format-2 machine file."""
    out: dict[str, Any] = {
        "spectrum": _spectrum_json(model.spectrum, folder or os.getcwd()),
        "spot_sigma": model.spot_sigma,
        "collimator_distance": model.collimator_distance,
        "extra_focal": None if model.extra_focal is None else dict(model.extra_focal),
        "leaf_transmission": model.leaf_transmission,
        "dlg": model.dlg,
        "jaw_transmission": model.jaw_transmission,
        "gy_per_mu": model.gy_per_mu,
        "fluence_per_mu": model.fluence_per_mu,
        "gy_per_mu_uncertainty": model.gy_per_mu_uncertainty,
        "reference": model.reference,
    }
    for name in ("mlc_distance", "jaw_distance", "spot_sigma_x", "spot_sigma_y", "off_axis"):
        if getattr(model, name) is not None:
            out[name] = getattr(model, name)
    if model.commissioning:
        out["commissioning"] = model.commissioning
    return out


def save_machine(machine: Machine, path: str | os.PathLike[str]) -> None:
    """Writes ``machine`` as a format-2 machine file (atomically: a temporary file beside it,
    then renamed)."""
    target = os.path.abspath(os.fspath(path))
    folder = os.path.dirname(target)
    models = [*machine.beams.values(), *machine.fff_beams.values()]
    if not models:
        raise ValueError(f"machine {machine.name!r} has no beam to write")
    data = {
        "format": MACHINE_FORMAT,
        "name": machine.name,
        "description": machine.description,
        "sad": models[0].sad,
        "beams": {m.key: beam_to_dict(m, folder) for m in models},
    }
    write_atomically(target, lambda tmp: Path(tmp).write_text(json.dumps(data, indent=1) + "\n", encoding="utf-8"))


def machine_path(name_or_path: str | os.PathLike[str] | None = None) -> str:
    """The file of a machine: a path to a JSON file, or the name of a shipped machine
    (None and "default": the default machine)."""
    if name_or_path is None:
        name_or_path = DEFAULT_MACHINE
    text = os.fspath(name_or_path)
    if os.path.isfile(text):
        return text
    shipped = os.path.join(MACHINE_FOLDER, text + ".json")
    if os.sep not in text and os.path.isfile(shipped):
        return shipped
    have = sorted(p.stem for p in Path(MACHINE_FOLDER).glob("*.json"))
    raise FileNotFoundError(f"no machine file {text!r} (shipped machines: {', '.join(have)})")


def load_machine(name_or_path: str | os.PathLike[str] | None = None) -> Machine:
    """Reads and checks a machine file: None or "default" for the shipped default machine, the
    name of another shipped machine, or the path of a JSON file (docs/machine.md)."""
    path = machine_path(name_or_path)
    return machine_from_dict(read_machine_json(path), path)
