"""Type stubs of the extension module `nimbrook._core`.

Every function returns plain dicts, lists, str, int, bool and None; the TypedDicts below give
their keys in the order the module inserts them. Failures raise FileNotFoundError (no
committed generation), OSError (file-system errors), RuntimeError (integrity refusals,
pointer conflicts, engine errors, sync refusals, S3 errors), ValueError (both force flags,
unparsable JSON text) and TypeError (arguments of the wrong type).
"""

from typing import Literal, TypeAlias, TypedDict

Classification: TypeAlias = Literal[
    "in_sync", "local_ahead", "remote_ahead", "diverged", "republish", "unknown"
]

class TransferResult(TypedDict):
    """What a push (or the transfer half of a pull or sync) moved."""

    index_key: str
    generation: int
    artifacts_written: int
    artifacts_skipped: int
    bytes_written: int
    pointer_published: bool

class PullResult(TransferResult):
    """A transfer into a local directory plus the counts of the copy as the engine opened it."""

    document_count: int
    chunk_count: int

class VerifyResult(TypedDict):
    index_key: str
    generation: int
    artifacts_verified: int
    bytes_verified: int

class StatusResult(TypedDict):
    """Every key is always present; the optional ones are None when the side they describe
    has no committed generation (or, for base_generation, no trusted sync base)."""

    index_key: str
    local_generation: int | None
    remote_generation: int | None
    local_document_count: int | None
    remote_document_count: int | None
    local_chunk_count: int | None
    remote_chunk_count: int | None
    artifacts_to_upload: int
    bytes_to_upload: int
    ships_base: bool
    in_sync: bool
    sidecar_present: bool
    sidecar_corrupt: bool
    base_generation: int | None
    classification: Classification | None

# A sync result has one of three shapes, told apart by "action": no transfer (5 keys), a push
# (the transfer keys first, 10 keys) or a pull (a push's keys plus the opened counts, 12 keys).
# Checking `result["action"]` narrows SyncResult to the matching shape.

class SyncNoneResult(TypedDict):
    index_key: str
    classification: Classification
    action: Literal["none"]
    forced: Literal[False]
    sidecar_corrupt: bool

class SyncPushResult(TransferResult):
    classification: Classification
    action: Literal["push"]
    forced: bool
    sidecar_corrupt: bool

class SyncPullResult(TransferResult):
    classification: Classification
    action: Literal["pull"]
    forced: bool
    sidecar_corrupt: bool
    document_count: int
    chunk_count: int

SyncResult: TypeAlias = SyncNoneResult | SyncPushResult | SyncPullResult

class ArtifactDict(TypedDict):
    """One artifact of a generation: its name relative to the index directory."""

    name: str
    sha256: str
    size_bytes: int
    kind: str
    is_base: bool

class SideDict(TypedDict):
    """One head (committed generation) as the managed layer sees it."""

    snapshot_id: str
    logical_id: str
    generation: int
    has_text: bool
    has_lexical: bool

class LocalSideDict(SideDict):
    """The local head as a push under the plan's policy would publish it."""

    body_json: str
    pointer_document: str
    artifacts: list[ArtifactDict]

class BaseDict(TypedDict):
    """The trusted sync base."""

    snapshot_id: str
    logical_id: str
    generation: int

class ManagedPlanResult(StatusResult):
    local: LocalSideDict | None
    remote: SideDict | None
    base: BaseDict | None
    base_is_current: bool

def keys(dir: str) -> list[str]:
    """Lists the index keys with a committed generation in a local Veskan directory."""

def status(
    dir: str,
    remote: str,
    key: str,
    include_text: bool = False,
    include_lexical: bool = False,
) -> StatusResult:
    """Compares `dir`'s committed generation against `remote` for a push under the
    given policy flags. Read-only on both ends."""

def push(
    dir: str,
    remote: str,
    key: str,
    include_text: bool = False,
    include_lexical: bool = False,
) -> TransferResult:
    """Pushes `dir`'s committed generation to `remote`. Redacted by default: the
    payload-bearing text/lexical stores ship only with the explicit opt-ins."""

def pull(remote: str, dir: str, key: str) -> PullResult:
    """Restores `key`'s committed generation from `remote` into the local `dir` and
    proves the copy opens."""

def sync(
    dir: str,
    remote: str,
    key: str,
    include_text: bool = False,
    include_lexical: bool = False,
    force_push: bool = False,
    force_pull: bool = False,
) -> SyncResult:
    """Synchronizes `key` between the local `dir` and `remote` with at most one
    fast-forward transfer; diverged/unknown lineage raises RuntimeError unless exactly
    one force flag is set."""

def verify(target: str, key: str) -> VerifyResult:
    """Re-hashes every artifact `key`'s committed generation pins in `target`."""

def managed_plan(
    dir: str,
    key: str,
    remote_id: str,
    remote_body_json: str | None = None,
    include_text: bool = False,
    include_lexical: bool = False,
) -> ManagedPlanResult:
    """The decision context of one managed (`nimbrook://`) index. Read-only."""

def managed_record_base(dir: str, key: str, remote_id: str, body_json: str) -> None:
    """Records `body_json` as the sidecar base for `remote_id`."""

def managed_pull_requirements(dir: str, key: str, body_json: str) -> list[ArtifactDict]:
    """The artifacts a pull of `body_json` must download into staging."""

def managed_materialize(
    dir: str, key: str, remote_id: str, body_json: str, staging_dir: str
) -> PullResult:
    """Restores a managed pull from `staging_dir` (one file per artifact, named by its
    SHA-256) into `dir`, proves the copy opens and records the sync base."""
