"""Access to operations of the native core that a later build may not have yet."""

from __future__ import annotations

from typing import Any

from . import errors


def operation(impl: Any, name: str, feature: str) -> Any:
    """The core operation ``name`` of ``impl``, or NotSupportedError when the core in this
    build does not provide it yet (ERR_FEATURE_NOT_AVAILABLE naming ``feature``)."""
    op = getattr(impl, name, None)
    if op is None:
        errors.raise_error(errors.ERR_FEATURE_NOT_AVAILABLE, feature=feature)
    return op


def has_operation(cls: type, name: str) -> bool:
    return callable(getattr(cls, name, None))
