"""The failure identifiers listed in docs/api.md are exactly those the module can raise."""

import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.fast

ROOT = Path(__file__).resolve().parent.parent
LITERAL = re.compile(r'"(Tessul:[A-Za-z]+(?::[A-Za-z]+)?)"')
COMPOSED = re.compile(r'"Tessul:%s:([A-Za-z]+)"')  # an area filled in at run time


def source_lines():
    # The engine and the binding layer; the private testing submodule raises nothing of its own.
    for path in sorted([*ROOT.glob("engine/**/*.cpp"), *ROOT.glob("engine/**/*.h"), *ROOT.glob("module/*.cpp")]):
        if path.name.startswith("testing"):
            continue
        for line in path.read_text().splitlines():
            if not line.strip().startswith("//"):
                yield line


def documented():
    text = (ROOT / "docs" / "api.md").read_text()
    section = text.split("## Failure identifiers", 1)[1].split("\n## ", 1)[0].split("\n# ", 1)[0]
    ids = set()
    for row in section.splitlines():
        if row.startswith("| `Tessul:"):
            ids.update(re.findall(r"`(Tessul:[A-Za-z:]+)`", row.split(" | ")[0]))
    return ids


def test_every_identifier_in_the_sources_is_documented_and_no_other():
    literal, composed = set(), set()
    for line in source_lines():
        literal.update(LITERAL.findall(line))
        composed.update(COMPOSED.findall(line))
    docs = documented()
    assert literal - docs == set(), "raised but not in docs/api.md"
    for reason in composed:
        assert any(d.endswith(":" + reason) for d in docs), f"Tessul:<area>:{reason} not in docs/api.md"
    stale = {d for d in docs - literal if d.rsplit(":", 1)[-1] not in composed}
    assert stale == set(), "in docs/api.md but raised nowhere"
