"""Tessul: Monte Carlo dose engine for external-beam radiotherapy."""

from __future__ import annotations

from typing import Any

__version__ = "0.4.0"

__all__ = ["DEFAULT_MEDIA", "default_input_items"]


def __getattr__(name: str) -> Any:
    # the defaults are resolved on first use so that importing tessul stays cheap
    if name in ("DEFAULT_MEDIA", "default_input_items"):
        from . import defaults  # noqa: PLC0415

        return getattr(defaults, name)
    raise AttributeError(f"module 'tessul' has no attribute {name!r}")
