"""Keep the documentation in step with the code.

    python docs/build_docs.py          # rewrite the generated parts
    python docs/build_docs.py --check  # exit status 1 if a generated part is out of date

Two generated parts:

- docs/guide.md: every fenced block that follows a line ``<!-- example: examples/NAME.py -->``
  is the verbatim text of that example script;
- docs/api.md: the text between ``<!-- generated: begin -->`` and ``<!-- generated: end -->``
  is the reference of the Python package, made from its signatures and docstrings (the part above
  it, the compiled module's reference, is written by hand).

Needs ``tessul`` importable (PYTHONPATH=build:python or an installed package).
"""

from __future__ import annotations

import dataclasses
import importlib
import inspect
import os
import re
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
GUIDE = DOCS / "guide.md"
API = DOCS / "api.md"

EXAMPLE_BLOCK = re.compile(r"(<!-- example: (?P<path>[^ ]+) -->\n)```python\n.*?```\n", re.S)
BEGIN, END = "<!-- generated: begin -->\n", "<!-- generated: end -->\n"

# Modules documented, with the public names of each (None: every public name the module defines).
MODULES: list[tuple[str, list[str] | None]] = [
    ("tessul", ["default_input_items", "DEFAULT_MEDIA"]),
    ("tessul.phantom", None),
    ("tessul.beams", None),
    ("tessul.calc", None),
    ("tessul.spectra", None),
    ("tessul.results", None),
    ("tessul.requests", None),
    ("tessul.thinning", None),
    ("tessul.progress", None),
    ("tessul.dose_lines", None),
    ("tessul.plotting", None),
    ("tessul.dicom.ct", None),
    ("tessul.dicom.rtdose", None),
    ("tessul.dicom.rtstruct", None),
    ("tessul.iec", None),
    ("tessul.calibration", None),
    ("tessul.machine", ["load_machine", "machine_from_dict", "machine_path", "MACHINE_FOLDER", "DEFAULT_MACHINE"]),
    ("tessul.machine.model", None),
    ("tessul.machine.geometry", None),
    ("tessul.machine.runs", None),
    ("tessul.measurements", None),
    ("tessul.commission", None),
    ("tessul.linac", None),
    ("tessul.phsp", None),
    ("tessul.distributed", None),
    ("tessul.plan", None),
    ("tessul.dicom.rtplan", None),
    ("tessul.fluence", None),
    ("tessul.recalc", None),
    ("tessul.resample", None),
    ("tessul.dosewater", None),
    ("tessul.gamma", None),
    ("tessul.data", ["build", "MediumSpec", "Sternheimer", "default_medium", "DEFAULT_MEDIUM_NAMES"]),
    ("tessul.data.spectra", None),
]


def sync_examples(text: str) -> str:
    """The guide with every marked example block replaced by its file's text."""

    def repl(m: re.Match[str]) -> str:
        code = (DOCS / m.group("path")).read_text()
        return f"{m.group(1)}```python\n{code.rstrip()}\n```\n"

    return EXAMPLE_BLOCK.sub(repl, text)


RST_ROLE = re.compile(r":(?:func|class|mod|meth|attr|data):`~?([^`]+)`")
RST_TABLE = re.compile(r"^=+( +=+)+$", re.M)


def _doc(obj: object) -> str:
    """The docstring in Markdown: RST literals and cross-reference roles become code spans."""
    raw = obj.__doc__ if inspect.isroutine(obj) or isinstance(obj, property) else inspect.getdoc(obj)
    d = inspect.cleandoc(raw or "").strip()  # own docstrings only: nothing inherited from object
    if RST_TABLE.search(d):  # an RST table reads best as it is written
        return f"```text\n{d}\n```"
    d = RST_ROLE.sub(r"`\1`", d)
    d = d.replace("::\n", ":\n")  # an RST literal block: the indented lines stay a code block
    return d.replace("``", "`")


def _annotation(a: object) -> str:
    return a if isinstance(a, str) else inspect.formatannotation(a)


def _default(value: object, owner: object) -> str:
    text = repr(value)
    if len(text) <= 60:
        return text
    module = sys.modules.get(getattr(owner, "__module__", "") or "")
    for n, v in vars(module).items() if module else ():
        if v is value and not n.startswith("_"):
            return n
    return "..."


def _signature(name: str, obj: object) -> str:
    """``name(a: int = 1, *, b: str) -> T`` with annotations as written in the source."""
    try:
        sig = inspect.signature(obj)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return f"{name}(...)"
    params = []
    star_done = False
    for p in sig.parameters.values():
        if p.kind is p.KEYWORD_ONLY and not star_done:
            params.append("*")
            star_done = True
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text, star_done = "*" + text, True
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + text
        if p.annotation is not p.empty:
            text += f": {_annotation(p.annotation)}"
        if p.default is not p.empty:
            text += (" = " if p.annotation is not p.empty else "=") + _default(p.default, obj)
        params.append(text)
    out = f"{name}({', '.join(params)})"
    if sig.return_annotation is not sig.empty and not inspect.isclass(obj):
        out += f" -> {_annotation(sig.return_annotation)}"
    return out


def _item(head: str, doc: str) -> str:
    """A bullet with a possibly multi-line description, continuation lines indented."""
    if not doc:
        return f"- {head}\n"
    return f"- {head}: " + doc.replace("\n", "\n  ") + "\n"


def _public_names(module: object, names: list[str] | None) -> list[str]:
    if names is not None:
        return names
    declared = getattr(module, "__all__", None)
    out = []
    for n, obj in vars(module).items():
        if n.startswith("_"):
            continue
        if declared is not None and n not in declared:
            continue
        if inspect.isfunction(obj) or inspect.isclass(obj):
            if getattr(obj, "__module__", None) != module.__name__:  # type: ignore[attr-defined]
                continue
        elif declared is None or inspect.ismodule(obj):
            continue
        out.append(n)
    return out


def _constant(name: str, value: object) -> str:
    import tessul  # noqa: PLC0415

    package = os.path.dirname(os.path.abspath(tessul.__file__))
    if isinstance(value, str) and value.startswith(package):
        # A folder of the installed package: the same reference wherever it is installed.
        value = "<tessul package>" + value[len(package) :]
    text = repr(value)
    if len(text) > 200:
        text = text[:200] + " ..."
    return f"- `{name}` = `{text}`\n"


def _function(name: str, obj: object, level: str = "###") -> str:
    doc = _doc(obj)
    return f"{level} `{_signature(name, obj)}`\n\n" + (f"{doc}\n\n" if doc else "")


def _class(name: str, cls: type) -> str:
    out = f"### class `{_signature(name, cls)}`\n\n"
    doc = _doc(cls)
    if doc and not doc.startswith(f"{name}("):  # skip the signature a dataclass puts in __doc__
        out += f"{doc}\n\n"
    if dataclasses.is_dataclass(cls):
        out += "Fields: " + ", ".join(f"`{f.name}`" for f in dataclasses.fields(cls)) + ".\n\n"
    members = []
    for n, obj in vars(cls).items():
        if n.startswith("_") and n not in ("__call__", "__add__", "__len__"):
            continue
        if isinstance(obj, property):
            members.append(_item(f"property `{n}`", _doc(obj)))
        elif isinstance(obj, (staticmethod, classmethod)):
            members.append(_item(f"`{_signature(n, obj.__func__)}`", _doc(obj.__func__)))
        elif inspect.isfunction(obj):
            members.append(_item(f"`{_signature(n, obj)}`", _doc(obj)))
    if members:
        out += "".join(members) + "\n"
    return out


def api_reference() -> str:
    parts = []
    for modname, names in MODULES:
        module = importlib.import_module(modname)
        parts.append(f"## `{modname}`\n\n")
        doc = _doc(module)
        if doc and modname != "tessul":
            parts.append(f"{doc}\n\n")
        constants = []
        for n in _public_names(module, names):
            obj = getattr(module, n)
            if inspect.isclass(obj):
                parts.append(_class(n, obj))
            elif callable(obj):
                parts.append(_function(n, obj))
            else:
                constants.append(_constant(n, obj))
        if constants:
            parts.append("Constants:\n\n" + "".join(constants) + "\n")
    text = "".join(parts)
    return re.sub(r"\n{3,}", "\n\n", text)


def sync_api(text: str) -> str:
    head, sep, rest = text.partition(BEGIN)
    if not sep:
        raise SystemExit(f"{API} has no line {BEGIN.strip()}")
    _, sep, tail = rest.partition(END)
    if not sep:
        raise SystemExit(f"{API} has no line {END.strip()}")
    return head + BEGIN + "\n" + api_reference() + END + tail


def main(argv: list[str]) -> int:
    check = "--check" in argv
    stale = []
    for path, fn in ((GUIDE, sync_examples), (API, sync_api)):
        old = path.read_text()
        new = fn(old)
        if new != old:
            stale.append(path.name)
            if not check:
                path.write_text(new)
    if check and stale:
        print(f"out of date: {', '.join(stale)}; run python docs/build_docs.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
