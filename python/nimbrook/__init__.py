"""nimbrook: ship the committed generation of a Veskan index between a local directory and a
remote (another directory or an S3 bucket/prefix), keep both ends in step, and verify what
moved."""

from nimbrook._core import (  # noqa: F401
    keys,
    status,
    push,
    pull,
    sync,
    verify,
    managed_plan,
    managed_record_base,
    managed_pull_requirements,
    managed_materialize,
)

__all__ = [
    "keys",
    "status",
    "push",
    "pull",
    "sync",
    "verify",
    "managed_plan",
    "managed_record_base",
    "managed_pull_requirements",
    "managed_materialize",
]
