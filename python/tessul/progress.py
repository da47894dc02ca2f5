"""Progress adaptors for the ``progress`` argument of the calculations.

The engine calls ``progress(fraction)`` between batches on the calling thread
with a fraction between 0 and 1; returning ``False`` stops the run.
"""

from __future__ import annotations

from collections.abc import Callable
from types import TracebackType
from typing import Any


class Progress:
    """A tqdm progress bar driven by the engine's fractions.

    Pass it as the ``progress`` argument of a calculation, the compiled ones
    included; used as a context manager (``with Progress("dose") as bar:``) it
    closes the bar at the end.

    ``stop_after`` (a fraction) asks the engine to stop once that fraction is
    reached, which is handy for a quick look at a long run.
    """

    def __init__(
        self, description: str = "", stop_after: float | None = None, disable: bool = False, **tqdm_args: Any
    ) -> None:
        self.description = description
        self.stop_after = stop_after
        self.disable = disable
        self.tqdm_args = tqdm_args
        self._bar: Any = None
        self.last = 0.0

    def _ensure(self) -> Any:
        if self._bar is None:
            from tqdm.auto import tqdm  # noqa: PLC0415 - loaded only when a bar is shown

            self._bar = tqdm(
                total=1000,
                desc=self.description,
                disable=self.disable,
                bar_format="{l_bar}{bar}| {elapsed}<{remaining}",
                **self.tqdm_args,
            )
        return self._bar

    def __call__(self, fraction: float) -> bool:
        """Advance the bar to ``fraction``; False (stop) once ``stop_after`` is reached."""
        bar = self._ensure()
        f = min(max(float(fraction), 0.0), 1.0)
        step = int(round(1000 * f)) - bar.n
        if step > 0:
            bar.update(step)
        self.last = f
        return not (self.stop_after is not None and f >= self.stop_after)

    def finish(self) -> None:
        """Move the bar to 100 % and close it: for the caller to call once the
        calculation has returned complete (the engine reports the fraction done
        before each batch of a cube run, so its last report is below 1)."""
        self(1.0)
        self.close()

    def close(self) -> None:
        """Close the bar (a later call opens a new one)."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> Progress:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()


def make_progress(progress: bool | Callable[[float], Any] | None, description: str) -> Any:
    """``True`` gives a :class:`Progress` bar, ``False``/``None`` no callback, a callable itself."""
    if progress is True:
        return Progress(description)
    if progress is False or progress is None:
        return None
    if not callable(progress):
        raise TypeError(f"progress must be a bool, None or a callable, got {type(progress).__name__}")
    return progress
