"""Fetching the sample plan: the pip command fits the environment, and a failure says why."""

import subprocess

import pytest

from tessul import sampleplan

pytestmark = pytest.mark.fast


@pytest.mark.parametrize(("has_wheel", "isolated"), [(False, True), (True, False)])
def test_the_download_builds_metadata_where_it_can_and_names_pips_reason(tmp_path, monkeypatch, has_wheel, isolated):
    """A fresh virtual environment has setuptools but no wheel: pip must then read the sdist's
    metadata in its own isolated build environment."""
    find_spec = sampleplan.importlib.util.find_spec
    monkeypatch.setattr(
        sampleplan.importlib.util, "find_spec", lambda name: find_spec("os") if has_wheel or name != "wheel" else None
    )
    seen = []

    def fake_run(cmd, **kw):
        seen.append(cmd)
        return subprocess.CompletedProcess(cmd, 1, "", "ERROR: No matching distribution found")

    monkeypatch.setattr(sampleplan.subprocess, "run", fake_run)
    with pytest.raises(OSError, match="failed \\(exit 1\\): ERROR: No matching distribution found"):
        sampleplan.fetch_sample_plan(tmp_path)
    assert ("--no-build-isolation" not in seen[0]) is isolated


def test_a_download_that_hangs_is_an_os_error(tmp_path, monkeypatch):
    def slow(cmd, **kw):
        raise subprocess.TimeoutExpired(cmd, kw["timeout"])

    monkeypatch.setattr(sampleplan.subprocess, "run", slow)
    with pytest.raises(OSError, match="longer than 5 s"):
        sampleplan.fetch_sample_plan(tmp_path, timeout=5.0)
