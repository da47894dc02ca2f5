"""Tessul: Monte Carlo dose engine for external-beam radiotherapy."""

__version__ = "0.4.0"
