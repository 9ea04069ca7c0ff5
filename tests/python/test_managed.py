"""The four managed functions, and a whole managed transfer played the way the outer Python
layer plays it: plan, upload or download content-addressed blobs through a "service", publish
or materialise, record the base, plan again. The service is a plain directory, and once the
local S3 server."""

from __future__ import annotations

import copy
import json
import stat
from pathlib import Path
from typing import Callable

import pytest

from nimbrook import _core
from support import veskan_writer as vw

KEY = "main"
RID = "nimbrook://team/search-index"

STATUS_KEYS = ["index_key", "local_generation", "remote_generation", "local_document_count",
               "remote_document_count", "local_chunk_count", "remote_chunk_count",
               "artifacts_to_upload", "bytes_to_upload", "ships_base", "in_sync",
               "sidecar_present", "sidecar_corrupt", "base_generation", "classification"]
PLAN_KEYS = STATUS_KEYS + ["local", "remote", "base", "base_is_current"]
SIDE_KEYS = ["snapshot_id", "logical_id", "generation", "has_text", "has_lexical"]
LOCAL_KEYS = SIDE_KEYS + ["body_json", "pointer_document", "artifacts"]
BASE_KEYS = ["snapshot_id", "logical_id", "generation"]
ARTIFACT_KEYS = ["name", "sha256", "size_bytes", "kind", "is_base"]
PULL_KEYS = ["index_key", "generation", "artifacts_written", "artifacts_skipped",
             "bytes_written", "pointer_published", "document_count", "chunk_count"]
FORK_TAIL = (". The two ends hold divergent lineages that reuse the same artifact file name \u2014 "
             "a fork this version cannot resolve against a plain directory/s3 remote, even with a "
             "force flag. Recover by pulling the side you want to keep into a fresh directory, "
             "or pushing it to a fresh remote prefix.")


# ----------------------------------------------------------------------------- oracles


def tree(root: Path) -> dict:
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


def artifact_dicts(body: dict) -> list[dict]:
    """The artifact list a body pins, written out from its sub-manifests."""
    epoch = body["base_epoch"]
    out = []
    for store in vw.STORES:
        sub = body.get(store)
        if not sub:
            continue
        stem = f"{KEY}.gen/g{epoch}.{store}"
        out.append({"name": stem, "sha256": sub["base"]["sha256"],
                    "size_bytes": sub["base"]["file_bytes"], "kind": store, "is_base": True})
        out += [{"name": f"{stem}.{store}-delta/{d['file_name']}", "sha256": d["sha256"],
                 "size_bytes": d["file_bytes"], "kind": store, "is_base": False}
                for d in sub.get("deltas", [])]
    return out


def sidecar(root: Path) -> dict:
    return json.loads((root / f"{KEY}.nimbrook").read_text(encoding="utf-8"))


def extra_doc(tag: str) -> dict:
    return {f"doc-{tag}": vw.Doc(f"{tag} body text", [[tag, "token"], ["second", tag]])}


def stage(staging: Path, source_root: Path, artifacts: list[dict]) -> None:
    """What the outer layer does after downloading: one file per digest."""
    staging.mkdir(parents=True, exist_ok=True)
    for art in artifacts:
        (staging / art["sha256"]).write_bytes((source_root / art["name"]).read_bytes())


# ----------------------------------------------------------------------------- local end checks


MANAGED_CALLS = {
    "managed_plan": lambda d, tmp: _core.managed_plan(d, KEY, RID, "{}"),
    "managed_record_base": lambda d, tmp: _core.managed_record_base(d, KEY, RID, "{}"),
    "managed_pull_requirements": lambda d, tmp: _core.managed_pull_requirements(d, KEY, "{}"),
    "managed_materialize": lambda d, tmp: _core.managed_materialize(d, KEY, RID, "{}",
                                                                    str(tmp / "staging")),
}


@pytest.mark.parametrize("function", list(MANAGED_CALLS))
@pytest.mark.parametrize("target", ["s3://bucket/x", "nimbrook://idx", "dir/a://b"])
def test_local_end_must_be_a_directory(tmp_path: Path, function: str, target: str) -> None:
    # "{}" would fail the inventory (no index_key) if anything were read before the check.
    with pytest.raises(RuntimeError) as info:
        MANAGED_CALLS[function](target, tmp_path)
    assert str(info.value) == (f"a managed transfer's local end must be a directory path, "
                               f'got "{target}"')
    assert list(tmp_path.iterdir()) == []


# ----------------------------------------------------------------------------- managed_plan


@pytest.mark.parametrize("include_text, include_lexical", [
    (False, False), (True, False), (False, True), (True, True)])
def test_plan_local_side_describes_the_redacted_view(sample, tmp_path: Path, include_text: bool,
                                                     include_lexical: bool) -> None:
    idx = sample("local")
    before = tree(tmp_path)
    plan = _core.managed_plan(str(idx.root), KEY, RID, include_text=include_text,
                              include_lexical=include_lexical)
    assert tree(tmp_path) == before  # read-only: no sidecar, no temporary files left behind

    view = redacted(idx.body, include_text, include_lexical)
    assert list(plan) == PLAN_KEYS
    local = plan["local"]
    assert list(local) == LOCAL_KEYS
    assert (local["has_text"], local["has_lexical"]) == (include_text, include_lexical)
    assert local["generation"] == idx.generation
    assert json.loads(local["body_json"]) == view
    assert local["body_json"] == vw.compact_json(view)
    assert ('"qztext":null' in local["body_json"]) is not include_text
    assert ('"qzlex":null' in local["body_json"]) is not include_lexical
    # the pointer document is exactly the engine's commit manifest of the view, and its
    # identity agrees with the snapshot id computed from the same body
    assert local["pointer_document"].encode() == vw.commit_manifest_bytes(view)
    assert json.loads(local["pointer_document"])["body_sha256"] == local["snapshot_id"]
    assert local["snapshot_id"] == vw.body_sha256_hex(view)
    assert local["logical_id"] == vw.body_sha256_hex(redacted(idx.body))
    assert [list(a) for a in local["artifacts"]] == [ARTIFACT_KEYS] * len(local["artifacts"])
    assert local["artifacts"] == artifact_dicts(view)
    kinds = {a["kind"] for a in local["artifacts"]}
    assert ("qztext" in kinds, "qzlex" in kinds) == (include_text, include_lexical)
    assert plan["artifacts_to_upload"] == len(local["artifacts"])
    assert plan["bytes_to_upload"] == sum(a["size_bytes"] for a in local["artifacts"])
    assert (plan["remote"], plan["base"], plan["base_is_current"]) == (None, None, False)
    assert plan["classification"] == "local_ahead"


def _local(sample, tmp_path):
    return sample("local").root


def _missing(sample, tmp_path):
    return tmp_path / "does-not-exist"


def _recorded(rid: str) -> Callable:
    def make(sample, tmp_path):
        root = sample("local").root
        _core.managed_record_base(str(root), KEY, rid, vw.compact_json(
            redacted(vw.read_commit_body(root, KEY))))
        return root
    return make


def _corrupt_sidecar(sample, tmp_path):
    root = _recorded(RID)(sample, tmp_path)
    path = root / f"{KEY}.nimbrook"
    path.write_text(path.read_text(encoding="utf-8").replace('"schema_version": 1',
                                                             '"schema_version": 2'))
    return root


def _view(sample, tmp_path):
    return redacted(vw.read_commit_body(tmp_path / "local", KEY))


def _moved(sample, tmp_path):
    other = sample("other")
    other.commit(extra_doc("remote"))
    return redacted(other.body)


PLAN_CONTEXTS = [
    # id, local dir maker, remote body maker, expected
    pytest.param(_missing, None, dict(classification="in_sync", local=False, remote=False,
                                      base=False, current=False, corrupt=False, in_sync=True),
                 id="no-dir-no-remote"),
    pytest.param(_missing, _moved, dict(classification="remote_ahead", local=False, remote=True,
                                        base=False, current=False, corrupt=False, in_sync=True),
                 id="no-dir-remote-head"),
    pytest.param(_local, None, dict(classification="local_ahead", local=True, remote=False,
                                    base=False, current=False, corrupt=False, in_sync=False),
                 id="local-only"),
    pytest.param(_recorded(RID), _view, dict(classification="in_sync", local=True, remote=True,
                                             base=True, current=True, corrupt=False,
                                             in_sync=True),
                 id="recorded-and-current"),
    pytest.param(_recorded(RID), _moved, dict(classification="remote_ahead", local=True,
                                              remote=True, base=True, current=False,
                                              corrupt=False, in_sync=False),
                 id="remote-moved-since-base"),
    pytest.param(_recorded(RID + "/"), _moved, dict(classification="unknown", local=True,
                                                    remote=True, base=False, current=False,
                                                    corrupt=False, in_sync=False),
                 id="base-recorded-under-another-spelling"),
    pytest.param(_corrupt_sidecar, _moved, dict(classification="unknown", local=True,
                                                remote=True, base=False, current=False,
                                                corrupt=True, in_sync=False),
                 id="corrupt-sidecar"),
]


@pytest.mark.parametrize("make_dir, make_remote, expect", PLAN_CONTEXTS)
def test_plan_decision_context(sample, tmp_path: Path, make_dir, make_remote,
                               expect: dict) -> None:
    root = make_dir(sample, tmp_path)
    remote = make_remote(sample, tmp_path) if make_remote else None
    args = (str(root), KEY, RID) + ((json.dumps(remote),) if remote is not None else ())
    before = tree(tmp_path)
    plan = _core.managed_plan(*args)
    assert tree(tmp_path) == before

    assert list(plan) == PLAN_KEYS
    assert plan["classification"] == expect["classification"]
    assert plan["in_sync"] is expect["in_sync"]
    assert (plan["local"] is not None) is expect["local"]
    assert (plan["remote"] is not None) is expect["remote"]
    assert (plan["base"] is not None) is expect["base"]
    assert plan["sidecar_present"] is expect["base"]
    assert plan["sidecar_corrupt"] is expect["corrupt"]
    assert plan["base_is_current"] is expect["current"]
    if remote is not None:
        assert list(plan["remote"]) == SIDE_KEYS
        assert plan["remote"]["snapshot_id"] == vw.body_sha256_hex(remote)
        assert plan["remote"]["generation"] == plan["remote_generation"] == remote["generation"]
    else:
        assert plan["remote_generation"] is None
    if expect["base"]:
        assert list(plan["base"]) == BASE_KEYS
        assert plan["base_generation"] == plan["base"]["generation"]
        assert plan["base"]["snapshot_id"] == sidecar(root)["base"]["snapshot_id"]
    else:
        assert plan["base_generation"] is None
    if not expect["local"]:
        assert plan["local_generation"] is None and plan["artifacts_to_upload"] == 0
        assert not root.exists()


# ----------------------------------------------------------------------------- JSON arguments


JSON_ERRORS = [
    pytest.param(lambda d, t: _core.managed_plan(d, KEY, RID, ""), "remote body",
                 id="plan-empty-remote-body"),
    pytest.param(lambda d, t: _core.managed_plan(d, KEY, RID, "{} {}"), "remote body",
                 id="plan-two-values"),
    pytest.param(lambda d, t: _core.managed_record_base(d, KEY, RID, "{"), "body",
                 id="record-base-lone-brace"),
    pytest.param(lambda d, t: _core.managed_record_base(d, KEY, RID, '{"index_key":"main"} x'),
                 "body", id="record-base-trailing-text"),
    pytest.param(lambda d, t: _core.managed_pull_requirements(d, KEY, "[1,"), "body",
                 id="pull-requirements"),
    pytest.param(lambda d, t: _core.managed_materialize(d, KEY, RID, "nul", str(t)), "body",
                 id="materialize"),
]


@pytest.mark.parametrize("call, label", JSON_ERRORS)
def test_unparsable_json_is_a_value_error_before_any_access(tmp_path: Path, call,
                                                            label: str) -> None:
    target = tmp_path / "dir"
    with pytest.raises(ValueError) as info:
        call(str(target), tmp_path)
    prefix = f"{label} is not valid JSON: "
    assert str(info.value).startswith(prefix)
    assert len(str(info.value)) > len(prefix)
    assert list(tmp_path.iterdir()) == []


NON_OBJECT_BODIES = [
    pytest.param(lambda d, t: _core.managed_record_base(d, KEY, RID, "[1, 2]"),
                 "CorruptStore: commit manifest body must be a JSON object",
                 id="record-base-array"),
    pytest.param(lambda d, t: _core.managed_record_base(d, KEY, RID, '"text"'),
                 "CorruptStore: commit manifest body must be a JSON object",
                 id="record-base-string"),
    pytest.param(lambda d, t: _core.managed_pull_requirements(d, KEY, "[1, 2]"),
                 'commit manifest body index_key "" does not match requested key "main"',
                 id="pull-requirements-array"),
    pytest.param(lambda d, t: _core.managed_materialize(d, KEY, RID, "[]", str(t)),
                 'commit manifest body index_key "" does not match requested key "main"',
                 id="materialize-array"),
    pytest.param(lambda d, t: _core.managed_plan(d, KEY, RID, "7"),
                 'commit manifest body index_key "" does not match requested key "main"',
                 id="plan-scalar-remote"),
]


@pytest.mark.parametrize("call, message", NON_OBJECT_BODIES)
def test_non_object_body_passes_the_binding_and_fails_in_the_core(tmp_path: Path, call,
                                                                  message: str) -> None:
    target = tmp_path / "dir"
    with pytest.raises(RuntimeError) as info:
        call(str(target), tmp_path)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


# ----------------------------------------------------------------------------- record base


def test_record_base_stores_the_identity_verbatim(sample) -> None:
    idx = sample("local")
    rid = "nimbrook://Team/Idx//"  # an s3-style identity would lose the trailing slashes
    body = idx.body
    assert _core.managed_record_base(str(idx.root), KEY, rid, json.dumps(body)) is None

    state = sidecar(idx.root)
    assert state["remote"] == rid
    assert state["index_key"] == KEY
    assert state["base"] == {
        "generation": idx.generation,
        "lexical_id": vw.sha256_hex(vw.compact_json(body["qzlex"])),
        "logical_id": vw.body_sha256_hex(redacted(body)),
        "snapshot_id": vw.body_sha256_hex(body),
        "text_id": vw.sha256_hex(vw.compact_json(body["qztext"])),
    }
    payload = {k: v for k, v in state.items() if k != "sha256"}
    assert state["sha256"] == vw.sha256_hex(vw.compact_json(payload))
    # trusted only under exactly that string
    assert _core.managed_plan(str(idx.root), KEY, rid)["sidecar_present"] is True
    assert _core.managed_plan(str(idx.root), KEY, rid.rstrip("/"))["sidecar_present"] is False


# ----------------------------------------------------------------------------- pull requirements


def test_pull_requirements(sample, tmp_path: Path) -> None:
    local = sample("local")
    ahead = sample("ahead")
    ahead.commit(extra_doc("new"))
    new_deltas = [a for a in artifact_dicts(ahead.body) if a not in artifact_dicts(local.body)]
    assert len(new_deltas) == 5  # one segment per journaled store

    cases = [
        (tmp_path / "empty", ahead.body, artifact_dicts(ahead.body)),
        (local.root, local.body, []),
        (local.root, ahead.body, new_deltas),
        # the local head is read unredacted: a text-less pull body needs nothing new
        (local.root, redacted(local.body), []),
    ]
    for root, body, expected in cases:
        before = tree(tmp_path)
        assert _core.managed_pull_requirements(str(root), KEY, json.dumps(body)) == expected
        assert tree(tmp_path) == before


# ----------------------------------------------------------------------------- materialize


def test_materialize_restores_from_blobs_named_by_digest(tmp_path: Path) -> None:
    # Three commits without multi-vector payloads write byte-identical qzmv segments: two
    # artifacts with one digest, served from one staging file.
    src = vw.VeskanIndex(tmp_path / "source", KEY)
    for tag in ("a", "b", "c"):
        src.commit({f"doc-{tag}": vw.Doc(f"{tag} text", [[tag, "x"], ["y", tag]])})
    arts = artifact_dicts(src.body)
    shared = [a for a in arts if a["kind"] == "qzmv" and not a["is_base"]]
    assert len(shared) == 2 and shared[0]["sha256"] == shared[1]["sha256"]

    dest, staging = tmp_path / "dest", tmp_path / "staging"
    body_json = json.dumps(src.body)
    needed = _core.managed_pull_requirements(str(dest), KEY, body_json)
    assert needed == arts
    stage(staging, src.root, needed)
    assert len(list(staging.iterdir())) == len(arts) - 1

    out = _core.managed_materialize(str(dest), KEY, RID, body_json, str(staging))
    assert list(out) == PULL_KEYS
    assert (out["artifacts_written"], out["artifacts_skipped"]) == (len(arts), 0)
    assert out["pointer_published"] is True
    assert (out["document_count"], out["chunk_count"]) == (3, 6)
    for a in shared:
        assert (dest / a["name"]).read_bytes() == (src.root / a["name"]).read_bytes()
    assert (dest / f"{KEY}.commit.json").read_bytes() == src.commit_path.read_bytes()
    assert (dest / f"{KEY}.gen" / "g1.qzmv.qzmv-delta" / "manifest.json").exists()
    assert sidecar(dest)["remote"] == RID
    assert _core.verify(str(dest), KEY)["artifacts_verified"] == len(arts)

    # again: nothing to copy, the pointer already holds the body, the checks still run
    state_before = sidecar(dest)
    again = _core.managed_materialize(str(dest), KEY, RID, body_json, str(staging))
    assert (again["artifacts_written"], again["pointer_published"]) == (0, False)
    assert again["artifacts_skipped"] == len(arts)
    assert (again["document_count"], again["chunk_count"]) == (3, 6)
    assert sidecar(dest)["base"] == state_before["base"]


def _drop_last_blob(staging: Path, needed: list[dict]) -> tuple[type, str, str]:
    victim = needed[-1]
    (staging / victim["sha256"]).unlink()
    return (FileNotFoundError,
            f'artifact "blob for artifact \\"{victim["name"]}\\" was not downloaded into the '
            f'staging directory" not found', victim["name"])


def _wrong_content(staging: Path, needed: list[dict]) -> tuple[type, str, str]:
    victim = needed[1]
    bogus = b"not the artifact you are looking for"
    (staging / victim["sha256"]).write_bytes(bogus)
    return (RuntimeError,
            f'artifact "{victim["name"]}" failed checksum: expected {victim["sha256"]}, '
            f"computed {vw.sha256_hex(bogus)}", victim["name"])


@pytest.mark.parametrize("damage", [_drop_last_blob, _wrong_content],
                         ids=["missing-blob", "blob-content-mismatch"])
def test_materialize_refuses_incomplete_staging(sample, tmp_path: Path, damage) -> None:
    local = sample("local")
    _core.managed_record_base(str(local.root), KEY, RID, json.dumps(local.body))
    ahead = sample("ahead")
    ahead.commit(extra_doc("new"))
    body_json = json.dumps(ahead.body)
    needed = _core.managed_pull_requirements(str(local.root), KEY, body_json)
    staging = tmp_path / "staging"
    stage(staging, ahead.root, needed)
    exc_type, message, victim = damage(staging, needed)
    pointer = local.commit_path.read_bytes()
    state = (local.root / f"{KEY}.nimbrook").read_bytes()

    with pytest.raises(Exception) as info:
        _core.managed_materialize(str(local.root), KEY, RID, body_json, str(staging))
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert local.commit_path.read_bytes() == pointer
    assert (local.root / f"{KEY}.nimbrook").read_bytes() == state
    assert not (local.root / victim).exists()


def test_materialize_explains_a_fork_collision(sample, tmp_path: Path) -> None:
    local = sample("local")
    fork = sample("fork", seed=1)  # same artifact names, other content
    body_json = json.dumps(fork.body)
    needed = _core.managed_pull_requirements(str(local.root), KEY, body_json)
    assert needed == artifact_dicts(fork.body)
    stage(tmp_path / "staging", fork.root, needed)
    before = tree(local.root)

    with pytest.raises(RuntimeError) as info:
        _core.managed_materialize(str(local.root), KEY, RID, body_json, str(tmp_path / "staging"))
    name, stored, incoming = (f"{KEY}.gen/g1.json", local.body["json"]["base"]["sha256"],
                              fork.body["json"]["base"]["sha256"])
    assert str(info.value) == (
        f'artifact "{name}" already exists with different content (stored {stored}, incoming '
        f"{incoming}); refusing to overwrite an immutable artifact" + FORK_TAIL)
    assert tree(local.root) == before


# ----------------------------------------------------------------------------- end to end


class DirService:
    """A managed service stand-in: content-addressed blobs and one pointer document."""

    def __init__(self, root: Path) -> None:
        self.root = root
        (root / "blobs").mkdir(parents=True)

    def has_blob(self, sha: str) -> bool:
        return (self.root / "blobs" / sha).exists()

    def put_blob(self, sha: str, data: bytes) -> None:
        (self.root / "blobs" / sha).write_bytes(data)

    def get_blob(self, sha: str) -> bytes:
        return (self.root / "blobs" / sha).read_bytes()

    def put_pointer(self, data: bytes) -> None:
        (self.root / f"{KEY}.pointer").write_bytes(data)

    def get_pointer(self) -> bytes | None:
        path = self.root / f"{KEY}.pointer"
        return path.read_bytes() if path.exists() else None


class S3Service:
    def __init__(self, client, bucket: str) -> None:
        self.client, self.bucket = client, bucket

    def has_blob(self, sha: str) -> bool:
        listed = self.client.list_objects_v2(Bucket=self.bucket, Prefix=f"blobs/{sha}")
        return listed.get("KeyCount", 0) > 0

    def put_blob(self, sha: str, data: bytes) -> None:
        self.client.put_object(Bucket=self.bucket, Key=f"blobs/{sha}", Body=data)

    def get_blob(self, sha: str) -> bytes:
        return self.client.get_object(Bucket=self.bucket, Key=f"blobs/{sha}")["Body"].read()

    def put_pointer(self, data: bytes) -> None:
        self.client.put_object(Bucket=self.bucket, Key=f"pointers/{KEY}", Body=data)

    def get_pointer(self) -> bytes | None:
        try:
            return self.client.get_object(Bucket=self.bucket,
                                          Key=f"pointers/{KEY}")["Body"].read()
        except self.client.exceptions.NoSuchKey:
            return None


@pytest.fixture(params=["directory", "s3"])
def service(request, tmp_path: Path):
    if request.param == "directory":
        return DirService(tmp_path / "service")
    return S3Service(request.getfixturevalue("s3_client"), request.getfixturevalue("s3_bucket"))


FULL = {"include_text": True, "include_lexical": True}


def remote_body_json(service) -> str | None:
    pointer = service.get_pointer()
    return None if pointer is None else json.dumps(json.loads(pointer)["body"])


def plan(root: Path, service) -> dict:
    return _core.managed_plan(str(root), KEY, RID, remote_body_json(service), **FULL)


def managed_push(root: Path, service) -> tuple[dict, int]:
    """Upload the blobs the service lacks, publish the pointer document, record the base."""
    p = plan(root, service)
    uploaded = 0
    for art in p["local"]["artifacts"]:
        if not service.has_blob(art["sha256"]):
            service.put_blob(art["sha256"], (root / art["name"]).read_bytes())
            uploaded += 1
    service.put_pointer(p["local"]["pointer_document"].encode("utf-8"))
    assert _core.managed_record_base(str(root), KEY, RID, p["local"]["body_json"]) is None
    return p, uploaded


def managed_pull(root: Path, staging: Path, service) -> tuple[list, dict]:
    body_json = remote_body_json(service)
    needed = _core.managed_pull_requirements(str(root), KEY, body_json)
    staging.mkdir()
    for art in needed:
        (staging / art["sha256"]).write_bytes(service.get_blob(art["sha256"]))
    return needed, _core.managed_materialize(str(root), KEY, RID, body_json, str(staging))


def assert_agreed(p: dict) -> None:
    assert (p["classification"], p["in_sync"], p["base_is_current"]) == ("in_sync", True, True)
    assert (p["artifacts_to_upload"], p["sidecar_present"]) == (0, True)
    assert p["base"]["snapshot_id"] == p["remote"]["snapshot_id"] == p["local"]["snapshot_id"]


def test_managed_transfer_end_to_end(sample, tmp_path: Path, service) -> None:
    publisher = sample("publisher")
    consumer = tmp_path / "consumer"

    # 1. the publisher's first push through the plan
    first, uploaded = managed_push(publisher.root, service)
    assert first["classification"] == "local_ahead" and first["remote"] is None
    assert uploaded == len(first["local"]["artifacts"]) == len(artifact_dicts(publisher.body))
    assert service.get_pointer() == publisher.commit_path.read_bytes()
    assert_agreed(plan(publisher.root, service))

    # 2. a fresh directory pulls it: plan, download, materialise, plan again
    p = plan(consumer, service)
    assert (p["classification"], p["local"]) == ("remote_ahead", None)
    assert p["remote"]["generation"] == publisher.generation
    needed, out = managed_pull(consumer, tmp_path / "staging1", service)
    assert needed == artifact_dicts(publisher.body)
    assert list(out) == PULL_KEYS
    assert out["document_count"] == publisher.expected_document_count
    assert out["chunk_count"] == publisher.expected_chunk_count
    assert (consumer / f"{KEY}.commit.json").read_bytes() == service.get_pointer()
    assert_agreed(plan(consumer, service))

    # 3. the consumer commits a new generation and pushes it through the plan
    writer = sample("writer")  # the publisher's history, replayed into the consumer's directory
    writer.root = consumer
    writer.commit(extra_doc("consumer"))
    p = plan(consumer, service)
    assert p["classification"] == "local_ahead" and p["base_is_current"] is True
    assert p["artifacts_to_upload"] == 5 and p["ships_base"] is False
    held = {a["sha256"] for a in artifact_dicts(publisher.body)}
    _, uploaded = managed_push(consumer, service)
    # only the new delta segments travel, and a segment whose bytes the service already holds
    # under its digest is not sent again
    assert uploaded == len({a["sha256"] for a in p["local"]["artifacts"]} - held) > 0
    assert service.get_pointer() == (consumer / f"{KEY}.commit.json").read_bytes()
    assert_agreed(plan(consumer, service))

    # 4. the publisher is now behind and fetches only what it lacks
    p = plan(publisher.root, service)
    assert p["classification"] == "remote_ahead" and p["base_is_current"] is False
    needed, out = managed_pull(publisher.root, tmp_path / "staging2", service)
    assert [a["is_base"] for a in needed] == [False] * 5
    assert out["artifacts_written"] == 5 and out["pointer_published"] is True
    assert out["document_count"] == writer.expected_document_count
    assert publisher.commit_path.read_bytes() == service.get_pointer()
    assert_agreed(plan(publisher.root, service))
