"""The documentation's examples run, and the generated documentation is up to date.

Every example script of docs/examples runs as its own process in a scratch folder (so the files it
writes stay there); the guide shows each of them verbatim, and the API reference matches the code's
signatures and docstrings (docs/build_docs.py --check).
"""

import doctest
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"
EXAMPLES = sorted((DOCS / "examples").glob("*.py"))


def _env():
    """The environment of this test run, with the folders holding _tessul and tessul on the path."""
    import _tessul

    import tessul

    paths = [str(Path(_tessul.__file__).parent), str(Path(tessul.__file__).parent.parent)]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.setdefault("MPLBACKEND", "Agg")
    env["TESSUL_EXAMPLE_QUICK"] = "1"  # examples that offer a quick version run that
    return env


def _build_docs():
    spec = importlib.util.spec_from_file_location("build_docs", DOCS / "build_docs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("script", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_example_runs(script, tmp_path):
    run = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=_env(), capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, f"{script.name} failed:\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}"


@pytest.mark.fast
def test_guide_shows_every_example_and_nothing_unrun():
    guide = (DOCS / "guide.md").read_text()
    blocks = re.findall(r"(?:<!-- example: ([^ ]+) -->\n)?```python\n", guide)
    assert blocks, "the guide has no Python examples"
    unmarked = [i for i, path in enumerate(blocks) if not path]
    assert not unmarked, "Python blocks of the guide that are not example scripts (and so are not run)"
    shown = {DOCS / path for path in blocks}
    assert shown == set(EXAMPLES), "every example script appears in the guide, and only those"


@pytest.mark.fast
def test_generated_docs_are_up_to_date():
    assert _build_docs().main(["--check"]) == 0, "run: python docs/build_docs.py"


def test_api_reference_examples_run(tmp_path, monkeypatch):
    """Interactive examples (>>> lines) that docstrings carry into the API reference run too,
    each module's section in that module's namespace (their printed output is not compared)."""
    text = (DOCS / "api.md").read_text()
    monkeypatch.chdir(tmp_path)
    ran = 0
    for name, section in re.findall(r"^## `([\w.]+)`\n(.*?)(?=^## `|\Z)", text, re.S | re.M):
        namespace = dict(vars(importlib.import_module(name)))
        for example in doctest.DocTestParser().get_examples(section):
            exec(compile(example.source, f"api.md ({name})", "exec"), namespace)
            ran += 1
    assert ran > 0
