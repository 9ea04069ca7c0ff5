"""`sync` end to end on real index directories: one table of scenarios, each a setup of the two
ends (and of the sidecar), the outcome it must classify to, and the files it may or may not
touch. A directory remote is used throughout; the S3 remote is covered in test_s3_remote.py."""

from __future__ import annotations

import copy
import json
import stat
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from nimbrook import _core
from support import veskan_writer as vw

KEY = "main"

TRANSFER_KEYS = ["index_key", "generation", "artifacts_written", "artifacts_skipped",
                 "bytes_written", "pointer_published"]
SYNC_TAIL = ["classification", "action", "forced", "sidecar_corrupt"]
NONE_KEYS = ["index_key"] + SYNC_TAIL
PUSH_KEYS = TRANSFER_KEYS + SYNC_TAIL
PULL_KEYS = PUSH_KEYS + ["document_count", "chunk_count"]
KEYS_BY_ACTION = {"none": NONE_KEYS, "push": PUSH_KEYS, "pull": PULL_KEYS}

ADVICE = "re-run with --force-push to keep the local copy or --force-pull to keep the remote copy"
CORRUPT_NOTE = (" (note: the sync sidecar was present but corrupt and was ignored, so the "
                "recorded base could not be trusted)")
FORK_TAIL = (". The two ends hold divergent lineages that reuse the same artifact file name \u2014 "
             "a fork this version cannot resolve against a plain directory/s3 remote, even with a "
             "force flag. Recover by pulling the side you want to keep into a fresh directory, "
             "or pushing it to a fresh remote prefix.")


def refusal(classification: str, corrupt: bool = False) -> str:
    return (f"sync refused: local and remote are {classification}; {ADVICE}"
            + (CORRUPT_NOTE if corrupt else ""))


# ----------------------------------------------------------------------------- oracles


def tree(root: Path) -> dict | None:
    """Every entry under root with its type, size, mtime and inode: any write, rename or new
    temporary file shows up as a difference."""
    if not root.exists():
        return None
    out = {}
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        out[p.relative_to(root).as_posix()] = (stat.S_IFMT(st.st_mode), st.st_size,
                                               st.st_mtime_ns, st.st_ino)
    return out


def redacted(body: dict, include_text: bool = False, include_lexical: bool = False) -> dict:
    out = copy.deepcopy(body)
    if not include_text:
        out["qztext"] = None
    if not include_lexical:
        out["qzlex"] = None
    return out


def pinned(body: dict) -> list[tuple[str, str, int]]:
    """(name, sha256, file_bytes) of every artifact a commit body pins, in store order."""
    epoch = body["base_epoch"]
    out = []
    for store in vw.STORES:
        sub = body.get(store)
        if not sub:
            continue
        stem = f"{KEY}.gen/g{epoch}.{store}"
        out.append((stem, sub["base"]["sha256"], sub["base"]["file_bytes"]))
        out += [(f"{stem}.{store}-delta/{d['file_name']}", d["sha256"], d["file_bytes"])
                for d in sub.get("deltas", [])]
    return out


def pointer_body(root: Path) -> dict:
    return vw.read_commit_body(root, KEY)


def sidecar(root: Path) -> dict:
    return json.loads((root / f"{KEY}.nimbrook").read_text(encoding="utf-8"))


def extra_doc(tag: str) -> dict:
    return {f"doc-{tag}": vw.Doc(f"{tag} body text", [[tag, "token"], ["second", tag]])}


# ----------------------------------------------------------------------------- the two ends


class World:
    """A local index directory, a directory remote, and the writers that fill them."""

    def __init__(self, tmp_path: Path, sample: Callable) -> None:
        self.tmp = tmp_path
        self.sample = sample
        self.local = tmp_path / "local"
        self.remote = tmp_path / "remote"
        self.idx: vw.VeskanIndex | None = None
        self.other: vw.VeskanIndex | None = None
        self.remote_body_before: dict | None = None
        self.sidecar_inode_before: int | None = None

    def new_local(self) -> vw.VeskanIndex:
        self.idx = self.sample("local")
        return self.idx

    def clone(self, name: str = "other", **kw) -> vw.VeskanIndex:
        """Another client's copy: same seed, so it starts byte-identical to the local index."""
        self.other = self.sample(name, **kw)
        return self.other

    def sync(self, **kw) -> dict:
        return _core.sync(str(self.local), str(self.remote), KEY, **kw)

    def publish_other(self, **kw) -> dict:
        return _core.push(str(self.other.root), str(self.remote), KEY, **kw)

    def snapshot(self) -> tuple:
        return tree(self.local), tree(self.remote)

    def remember_before_sync(self) -> tuple:
        if (self.remote / f"{KEY}.commit.json").exists():
            self.remote_body_before = pointer_body(self.remote)
        path = self.local / f"{KEY}.nimbrook"
        self.sidecar_inode_before = path.stat().st_ino if path.exists() else None
        return self.snapshot()


# ----------------------------------------------------------------------------- setups


def setup_new_local(w: World) -> None:
    w.new_local()


def setup_remote_head_empty_local(w: World) -> None:
    w.clone()
    w.publish_other(include_text=True, include_lexical=True)
    w.local.mkdir()


def setup_neither(w: World) -> None:
    w.local.mkdir()


def setup_in_sync(w: World) -> None:
    """Local index synced once with default flags: the remote holds it without text."""
    w.new_local()
    w.sync()


def setup_local_ahead(w: World) -> None:
    setup_in_sync(w)
    w.idx.commit(extra_doc("local"))


def setup_remote_ahead(w: World) -> None:
    setup_in_sync(w)
    w.clone().commit(extra_doc("remote"))
    w.publish_other()


def setup_diverged(w: World) -> None:
    # Both ends move on from the recorded base. The other client rebases (new g5.* base files)
    # while the local one appends delta segments, so the two lineages share no artifact name.
    setup_in_sync(w)
    w.clone().commit(extra_doc("remote"), new_base=True)
    w.publish_other()
    w.idx.commit(extra_doc("local"))


def setup_different_heads_no_sidecar(w: World) -> None:
    w.new_local()
    w.clone().commit(extra_doc("remote"), new_base=True)
    w.publish_other()


def corrupt_sidecar(w: World) -> None:
    path = w.local / f"{KEY}.nimbrook"
    data = json.loads(path.read_text(encoding="utf-8"))
    data["updated_unix"] += 1  # checksum no longer matches
    path.write_text(json.dumps(data, indent=2), encoding="utf-8")


def setup_diverged_corrupt_sidecar(w: World) -> None:
    setup_diverged(w)
    corrupt_sidecar(w)


def setup_remote_with_text(w: World) -> None:
    w.new_local()
    w.clone()
    w.publish_other(include_text=True)


def setup_fork(w: World) -> None:
    # Same generation numbers and artifact names, different content on each end.
    w.new_local()
    w.clone(seed=1)
    w.publish_other()


def setup_sidecar_for_other_remote(w: World) -> None:
    w.new_local()
    _core.sync(str(w.local), str(w.tmp / "elsewhere"), KEY)
    # The same heads would be remote_ahead against a remote the base was recorded for.
    w.clone().commit(extra_doc("remote"))
    w.publish_other()


# ----------------------------------------------------------------------------- effect checks


def check_first_push(w: World, out: dict) -> None:
    view = redacted(w.idx.body)
    assert pointer_body(w.remote) == view
    assert out["generation"] == w.idx.generation
    assert out["artifacts_written"] == len(pinned(view))
    assert out["artifacts_skipped"] == 0
    assert out["bytes_written"] == sum(size for _, _, size in pinned(view))
    assert out["pointer_published"] is True
    assert not list(w.remote.rglob("*.qztext")) and not list(w.remote.rglob("*.qzlex"))
    state = sidecar(w.local)
    assert state["remote"] == str(w.remote.resolve())
    assert state["base"]["generation"] == w.idx.generation
    assert state["base"]["snapshot_id"] == vw.body_sha256_hex(view)
    assert state["base"]["text_id"] is None and state["base"]["lexical_id"] is None
    # the second sync finds both ends agreeing with the base and touches nothing
    before = w.snapshot()
    again = w.sync()
    assert list(again) == NONE_KEYS
    assert (again["classification"], again["action"], again["forced"]) == ("in_sync", "none",
                                                                           False)
    assert w.snapshot() == before


def check_pull_into_empty(w: World, out: dict) -> None:
    assert (w.local / f"{KEY}.commit.json").read_bytes() == \
        (w.remote / f"{KEY}.commit.json").read_bytes()
    assert out["document_count"] == w.other.expected_document_count
    assert out["chunk_count"] == w.other.expected_chunk_count
    assert out["artifacts_written"] == len(pinned(w.other.body))
    manifest = w.local / f"{KEY}.gen" / "g1.json.json-delta" / "manifest.json"
    assert json.loads(manifest.read_text(encoding="utf-8")) == w.other.body["json"]
    assert _core.verify(str(w.local), KEY)["artifacts_verified"] == len(pinned(w.other.body))
    assert sidecar(w.local)["base"]["snapshot_id"] == vw.body_sha256_hex(w.other.body)


def check_nothing_anywhere(w: World, out: dict) -> None:
    assert list(w.local.iterdir()) == []
    assert not w.remote.exists()


def check_local_ahead(w: World, out: dict) -> None:
    old = {name for name, _, _ in pinned(w.remote_body_before)}
    new = pinned(redacted(w.idx.body))
    sent = [a for a in new if a[0] not in old]
    assert len(sent) == 3  # one delta segment each of json, qzim and qzmv; text/lexical redacted
    assert out["artifacts_written"] == len(sent)
    assert out["artifacts_skipped"] == len(new) - len(sent)
    assert out["bytes_written"] == sum(size for _, _, size in sent)
    assert pointer_body(w.remote) == redacted(w.idx.body)
    assert sidecar(w.local)["base"]["generation"] == w.idx.generation


def check_remote_ahead(w: World, out: dict) -> None:
    assert pointer_body(w.local) == redacted(w.other.body)
    assert out["generation"] == w.other.generation
    assert out["document_count"] == w.other.expected_document_count
    assert out["chunk_count"] == w.other.expected_chunk_count
    assert sidecar(w.local)["base"]["generation"] == w.other.generation


def check_forced_push(w: World, out: dict) -> None:
    assert pointer_body(w.remote) == redacted(w.idx.body)
    assert sidecar(w.local)["base"]["snapshot_id"] == vw.body_sha256_hex(redacted(w.idx.body))


def check_forced_pull(w: World, out: dict) -> None:
    check_remote_ahead(w, out)
    assert _core.verify(str(w.local), KEY)["generation"] == w.other.generation


def check_forced_push_over_corrupt_sidecar(w: World, out: dict) -> None:
    check_forced_push(w, out)
    status = _core.status(str(w.local), str(w.remote), KEY)
    assert (status["sidecar_present"], status["sidecar_corrupt"]) == (True, False)


def check_republish(w: World, out: dict) -> None:
    text_artifacts = [a for a in pinned(w.idx.body) if ".qztext" in a[0]]
    assert out["artifacts_written"] == len(text_artifacts) == 4
    remote = pointer_body(w.remote)
    assert remote["qztext"] == w.idx.body["qztext"] and remote["qzlex"] is None
    for name, sha, _ in text_artifacts:
        assert vw.sha256_hex((w.remote / name).read_bytes()) == sha
    assert sidecar(w.local)["base"]["text_id"] is not None
    again = w.sync(include_text=True)
    assert (again["classification"], again["action"]) == ("in_sync", "none")


def check_base_refreshed_once(w: World, out: dict) -> None:
    remote_body = pointer_body(w.remote)
    assert remote_body["qztext"] is not None
    base = sidecar(w.local)["base"]
    assert base["snapshot_id"] == vw.body_sha256_hex(remote_body)
    assert base["text_id"] == vw.sha256_hex(vw.compact_json(remote_body["qztext"]))
    before = w.snapshot()
    again = w.sync()
    assert (again["classification"], again["action"]) == ("in_sync", "none")
    assert w.snapshot() == before


def check_forced_push_same_view(w: World, out: dict) -> None:
    assert (out["artifacts_written"], out["bytes_written"]) == (0, 0)
    assert out["pointer_published"] is False
    assert out["artifacts_skipped"] == len(pinned(redacted(w.idx.body)))
    assert (w.local / f"{KEY}.nimbrook").stat().st_ino != w.sidecar_inode_before


# ----------------------------------------------------------------------------- the table


@dataclass(frozen=True)
class Case:
    setup: Callable[[World], None]
    kwargs: dict = field(default_factory=dict)
    outcome: tuple | None = None  # (classification, action, forced, sidecar_corrupt)
    error: Callable[[World], tuple[type, str]] | None = None
    check: Callable[[World, dict], None] | None = None
    remote_untouched: bool = False


def fork_error(direction: str) -> Callable[[World], tuple[type, str]]:
    def build(w: World) -> tuple[type, str]:
        name = f"{KEY}.gen/g1.json"  # the first artifact in inventory order
        local_sha = w.idx.body["json"]["base"]["sha256"]
        remote_sha = w.other.body["json"]["base"]["sha256"]
        stored, incoming = ((remote_sha, local_sha) if direction == "push"
                            else (local_sha, remote_sha))
        message = (f'artifact "{name}" already exists with different content (stored {stored}, '
                   f"incoming {incoming}); refusing to overwrite an immutable artifact")
        return RuntimeError, message + FORK_TAIL
    return build


def refused(classification: str, corrupt: bool = False):
    return lambda w: (RuntimeError, refusal(classification, corrupt))


CASES = [
    pytest.param(Case(setup_new_local, outcome=("local_ahead", "push", False, False),
                      check=check_first_push), id="new-local-empty-remote-pushes"),
    pytest.param(Case(setup_remote_head_empty_local, outcome=("remote_ahead", "pull", False, False),
                      check=check_pull_into_empty, remote_untouched=True),
                 id="empty-local-remote-head-pulls"),
    pytest.param(Case(setup_neither, outcome=("in_sync", "none", False, False),
                      check=check_nothing_anywhere), id="neither-end-has-the-key"),
    pytest.param(Case(setup_local_ahead, outcome=("local_ahead", "push", False, False),
                      check=check_local_ahead), id="local-ahead"),
    pytest.param(Case(setup_remote_ahead, outcome=("remote_ahead", "pull", False, False),
                      check=check_remote_ahead, remote_untouched=True), id="remote-ahead"),
    pytest.param(Case(setup_diverged, error=refused("diverged")), id="diverged-refused"),
    pytest.param(Case(setup_diverged, {"force_push": True},
                      outcome=("diverged", "push", True, False), check=check_forced_push),
                 id="diverged-force-push"),
    pytest.param(Case(setup_diverged, {"force_pull": True},
                      outcome=("diverged", "pull", True, False), check=check_forced_pull,
                      remote_untouched=True), id="diverged-force-pull"),
    pytest.param(Case(setup_different_heads_no_sidecar, error=refused("unknown")),
                 id="different-heads-no-sidecar-refused"),
    pytest.param(Case(setup_diverged_corrupt_sidecar, error=refused("unknown", corrupt=True)),
                 id="corrupt-sidecar-refusal-carries-note"),
    pytest.param(Case(setup_diverged_corrupt_sidecar, {"force_push": True},
                      outcome=("unknown", "push", True, True),
                      check=check_forced_push_over_corrupt_sidecar),
                 id="corrupt-sidecar-forced-push-reports-it"),
    pytest.param(Case(setup_in_sync, {"include_text": True},
                      outcome=("republish", "push", False, False), check=check_republish),
                 id="republish-adds-text-store"),
    pytest.param(Case(setup_remote_with_text, outcome=("in_sync", "none", False, False),
                      check=check_base_refreshed_once, remote_untouched=True),
                 id="remote-has-text-local-view-without"),
    pytest.param(Case(setup_new_local, {"force_pull": True},
                      error=lambda w: (FileNotFoundError,
                                       'artifact "no committed generation to pull for index key '
                                       '\\"main\\"" not found')),
                 id="force-pull-empty-remote"),
    pytest.param(Case(setup_fork, {"force_push": True}, error=fork_error("push")),
                 id="fork-collision-force-push"),
    pytest.param(Case(setup_fork, {"force_pull": True}, error=fork_error("pull")),
                 id="fork-collision-force-pull"),
    pytest.param(Case(setup_sidecar_for_other_remote, error=refused("unknown")),
                 id="sidecar-of-another-remote-not-trusted"),
    pytest.param(Case(setup_in_sync, {"force_push": True}, outcome=("in_sync", "push", True, False),
                      check=check_forced_push_same_view, remote_untouched=True),
                 id="force-push-same-view-publishes-nothing"),
]


@pytest.fixture
def world(tmp_path: Path, sample) -> World:
    return World(tmp_path, sample)


@pytest.mark.parametrize("case", CASES)
def test_sync_scenario(world: World, case: Case) -> None:
    case.setup(world)
    before = world.remember_before_sync()

    if case.error is not None:
        exc_type, message = case.error(world)
        with pytest.raises(Exception) as info:
            world.sync(**case.kwargs)
        assert type(info.value) is exc_type
        assert str(info.value) == message
        # refusals and failed transfers leave both ends exactly as they were
        assert world.snapshot() == before
        return

    out = world.sync(**case.kwargs)
    classification, action, forced, corrupt = case.outcome
    assert list(out) == KEYS_BY_ACTION[action]
    assert out["index_key"] == KEY
    assert (out["classification"], out["action"], out["forced"], out["sidecar_corrupt"]) == \
        (classification, action, forced, corrupt)
    if case.remote_untouched:
        assert tree(world.remote) == before[1]
    case.check(world, out)


# ----------------------------------------------------------------------------- binding checks


@pytest.mark.parametrize("local, remote", [
    pytest.param("{tmp}/missing/dir", "{tmp}/missing/remote", id="nonexistent-paths"),
    pytest.param("s3://b/x", "{tmp}/remote", id="url-local-end"),
    pytest.param("{tmp}/local", "gs://bucket/x", id="unsupported-remote-scheme"),
    pytest.param("{tmp}/local", "s3://", id="remote-without-bucket"),
])
def test_both_force_flags_rejected_before_anything(tmp_path: Path, local: str,
                                                   remote: str) -> None:
    local, remote = local.format(tmp=tmp_path), remote.format(tmp=tmp_path)
    with pytest.raises(ValueError) as info:
        _core.sync(local, remote, KEY, force_push=True, force_pull=True)
    assert str(info.value) == "force_push and force_pull are mutually exclusive"
    assert list(tmp_path.iterdir()) == []


def test_both_force_flags_leave_real_ends_untouched(world: World) -> None:
    setup_diverged(world)
    before = world.snapshot()
    with pytest.raises(ValueError):
        world.sync(force_push=True, force_pull=True)
    assert world.snapshot() == before


@pytest.mark.parametrize("remote", ["{tmp}/remote", "s3://no-such-bucket/p", "gs://x/y"])
def test_local_end_given_as_url(tmp_path: Path, remote: str) -> None:
    with pytest.raises(RuntimeError) as info:
        _core.sync("s3://b/x", remote.format(tmp=tmp_path), KEY)
    assert type(info.value) is RuntimeError
    assert str(info.value) == 'sync\'s local end must be a directory path, got "s3://b/x"'
    assert list(tmp_path.iterdir()) == []



def test_pull_that_does_not_open_keeps_the_previous_base(world: World) -> None:
    setup_in_sync(world)
    other = world.clone()
    other.commit(extra_doc("remote"))
    # digests re-sealed, so the copy passes every checksum and fails only in the engine reader
    other.replace_artifact("json", -1, b"not a journal segment")
    world.publish_other()
    state = (world.local / f"{KEY}.nimbrook").read_bytes()

    with pytest.raises(RuntimeError) as info:
        world.sync()
    assert str(info.value).startswith("CorruptStore: ")
    assert (world.local / f"{KEY}.nimbrook").read_bytes() == state
    # nothing is rolled back: the pulled generation is published locally
    assert pointer_body(world.local) == pointer_body(world.remote)
