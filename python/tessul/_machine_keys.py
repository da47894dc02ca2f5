"""Reading a machine file's JSON strictly: what the file is, and keys that would be lost.

A JSON parser keeps the last of two equal keys and a loader ignores keys it
does not know; in a machine file either silently changes the dose (a second
"6" beam replacing the first, "SAD" or a misplaced "leaf_transmission" read
as nothing).  :func:`read_machine_json` refuses both, and a file that is not
JSON text at all, naming the file and the key.
"""

from __future__ import annotations

import json
import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

#: Keys a machine file holds at its top level.
MACHINE_KEYS = frozenset({"format", "name", "description", "sad", "beams"})
#: A beam key: a nominal energy in MV, with "FFF" for a flattening-filter-free beam.
_ENERGY_KEY = re.compile(r"^\s*([0-9.eE+-]+)\s*(FFF)?\s*$", re.IGNORECASE)


def _no_duplicates(path: Path) -> Any:
    def hook(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for key, value in pairs:
            if key in out:
                raise ValueError(f"machine file {path} gives the key {key!r} twice in one object")
            out[key] = value
        return out

    return hook


def _beam_identity(key: str) -> tuple[float, bool] | None:
    m = _ENERGY_KEY.match(key)
    if m is None:
        return None
    try:
        return float(m.group(1)), m.group(2) is not None
    except ValueError:
        return None


def check_machine_keys(data: Any, path: str | Path) -> None:
    """Refuses unknown top-level keys and two beam keys of one energy ("6" and "6.0")."""
    if not isinstance(data, dict):
        return  # the loader says what a machine file must be
    unknown = sorted(set(data) - MACHINE_KEYS)
    if unknown:
        raise ValueError(
            f"machine file {path} has unknown top-level keys {', '.join(map(repr, unknown))} "
            f"(a machine file holds {', '.join(sorted(MACHINE_KEYS))}; beam fields go inside a beam)"
        )
    beams = data.get("beams")
    seen: dict[tuple[float, bool], str] = {}
    for key in beams if isinstance(beams, dict) else {}:
        ident = _beam_identity(str(key))
        if ident is None:
            continue
        if ident in seen:
            raise ValueError(f"machine file {path} gives the beams {seen[ident]!r} and {key!r}, one energy twice")
        seen[ident] = str(key)


def read_machine_json(path: str | Path) -> Any:
    """The parsed JSON of the machine file ``path``, refused in one line naming the
    file when it is not JSON text, repeats a key or has unknown or repeated keys."""
    target = Path(path)
    try:
        text = target.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"machine file {target} is not JSON text (it holds binary data)") from None
    try:
        data = json.loads(text, object_pairs_hook=_no_duplicates(target))
    except json.JSONDecodeError as exc:
        raise ValueError(f"machine file {target} is not valid JSON: {exc}") from None
    check_machine_keys(data, target)
    return data


__all__: Sequence[str] = ["MACHINE_KEYS", "check_machine_keys", "read_machine_json"]
