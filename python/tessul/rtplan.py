"""The RT Plan reader under its former name: it lives in :mod:`tessul.dicom.rtplan`."""

from collections.abc import Sequence

from .dicom.rtplan import OPEN_JAW_MM, RT_PLAN_STORAGE, Beam, ControlPoint, Plan, read_rt_plan

__all__: Sequence[str] = ["OPEN_JAW_MM", "RT_PLAN_STORAGE", "Beam", "ControlPoint", "Plan", "read_rt_plan"]
