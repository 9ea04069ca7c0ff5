"""push, pull, verify and status between real directories written by the engine-format writer:
what travels under each policy, what each end holds afterwards, the sync sidecar, the failure
texts, and what a failure leaves behind."""
import copy
import hashlib
import json
import os
import shutil
import time

import pytest

import nimbrook._core as core
from support import veskan_writer as vw

KEY = "main"


# --------------------------------------------------------------------------- independent models

def sha256(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode("utf-8")).hexdigest()


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def redact(body, include_text=False, include_lexical=False):
    body = copy.deepcopy(body)
    if not include_text:
        body["qztext"] = None
    if not include_lexical:
        body["qzlex"] = None
    return body


def pinned(body):
    """[(name, sha256, size, store, is_base)] of every artifact a body pins, in transfer order."""
    key, epoch = body["index_key"], body.get("base_epoch", 0)
    out = []
    for store in vw.STORES:
        sub = body.get(store)
        if sub is None:
            continue
        base = f"{key}.gen/g{epoch}.{store}"
        out.append((base, sub["base"]["sha256"], sub["base"]["file_bytes"], store, True))
        for delta in sub.get("deltas", []):
            out.append((f"{base}{vw.DELTA_SUFFIX[store]}/{delta['file_name']}", delta["sha256"],
                        delta["file_bytes"], store, False))
    return out


def missing_from(source_body, dest_body):
    have = {(name, digest) for name, digest, *_ in pinned(dest_body)} if dest_body else set()
    return [a for a in pinned(source_body) if (a[0], a[1]) not in have]


def snap_ref(body):
    def store_id(store):
        return None if body.get(store) is None else sha256(vw.compact_json(body[store]))
    return {"generation": body["generation"], "lexical_id": store_id("qzlex"),
            "logical_id": vw.body_sha256_hex(redact(body)),
            "snapshot_id": vw.body_sha256_hex(body), "text_id": store_id("qztext")}


def tree(root):
    """Everything under root: directories, file bytes with their modification times, links."""
    out = {}
    if not os.path.lexists(root):
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), os.stat(path).st_mtime_ns)
    return out


def files(root):
    return {rel for rel, entry in tree(root).items() if entry[0] == "file"}


def sidecar_path(d, key=KEY):
    return d / f"{key}.nimbrook"


def read_sidecar(d, key=KEY):
    """The sidecar's content, after checking its format and checksum independently."""
    raw = sidecar_path(d, key).read_bytes().decode("utf-8")
    doc = json.loads(raw)
    assert raw == vw.pretty_json(doc)
    payload = {k: v for k, v in doc.items() if k != "sha256"}
    assert sorted(payload) == ["base", "index_key", "remote", "schema_version", "updated_unix"]
    assert doc["sha256"] == sha256(vw.compact_json(payload))
    assert doc["schema_version"] == 1 and doc["index_key"] == key
    return doc


def write_sidecar(d, doc, key=KEY):
    payload = {k: v for k, v in doc.items() if k != "sha256"}
    doc = {**payload, "sha256": sha256(vw.compact_json(payload))}
    sidecar_path(d, key).write_text(vw.pretty_json(doc), encoding="utf-8")


def journal_manifests(d, body, key=KEY):
    epoch = body.get("base_epoch", 0)
    return {f"{key}.gen/g{epoch}.{store}{vw.DELTA_SUFFIX[store]}/manifest.json":
            vw.pretty_json(body[store]).encode("utf-8")
            for store in vw.JOURNALED_STORES if body.get(store) is not None}


def not_found(sentence):
    return f"artifact {quoted(sentence)} not found"


def new_doc(n):
    return vw.Doc(f"later document {n} é", [f"alpha beta {n}", f"gamma delta {n} epsilon"],
                  {"n": n}, multivec=bytes(range(32)))


@pytest.fixture
def local(tmp_path):
    """A committed index with every store: a base commit and two delta commits."""
    return vw.make_sample(tmp_path / "local", KEY, docs=8, commits=2)


# --------------------------------------------------------------------------- push

@pytest.mark.parametrize("flags", [
    {},
    {"include_text": False, "include_lexical": False},
    {"include_text": True},
    {"include_lexical": True},
    {"include_text": True, "include_lexical": True},
], ids=["omitted", "both-false", "text", "lexical", "both"])
def test_push_ships_what_the_policy_keeps(local, tmp_path, flags):
    remote = tmp_path / "remote"
    before = tree(local.root)
    result = core.push(str(local.root), str(remote), KEY, **flags)

    body = redact(local.body, flags.get("include_text", False),
                  flags.get("include_lexical", False))
    shipped = pinned(body)
    assert result == {"index_key": KEY, "generation": local.generation,
                      "artifacts_written": len(shipped), "artifacts_skipped": 0,
                      "bytes_written": sum(a[2] for a in shipped), "pointer_published": True}
    # The remote holds exactly the kept artifacts and a pointer that is the commit manifest of
    # the redacted body, byte for byte; no journal manifests travel.
    assert files(remote) == {a[0] for a in shipped} | {f"{KEY}.commit.json"}
    for name, digest, size, _, _ in shipped:
        data = (remote / name).read_bytes()
        assert data == (local.root / name).read_bytes()
        assert (sha256(data), len(data)) == (digest, size)
    assert (remote / f"{KEY}.commit.json").read_bytes() == vw.commit_manifest_bytes(body)

    # The local side only gains its sidecar, which records the published body.
    after = tree(local.root)
    assert set(after) - set(before) == {f"{KEY}.nimbrook"}
    assert {k: after[k] for k in before} == before
    sidecar = read_sidecar(local.root)
    assert sidecar["remote"] == os.path.realpath(remote)
    assert sidecar["base"] == snap_ref(body)


def test_second_push_skips_everything_and_refreshes_the_sidecar(local, tmp_path):
    remote = tmp_path / "remote"
    first = core.push(str(local.root), str(remote), KEY)
    remote_before = tree(remote)
    old = read_sidecar(local.root)
    write_sidecar(local.root, {**old, "updated_unix": 1})

    started = int(time.time())
    second = core.push(str(local.root), str(remote), KEY)
    assert second == {**first, "artifacts_written": 0, "bytes_written": 0,
                      "artifacts_skipped": first["artifacts_written"],
                      "pointer_published": False}
    assert tree(remote) == remote_before
    refreshed = read_sidecar(local.root)
    assert refreshed["base"] == old["base"] and refreshed["remote"] == old["remote"]
    assert refreshed["updated_unix"] >= started


def test_push_of_a_later_generation_sends_only_the_new_artifacts(local, tmp_path):
    remote = tmp_path / "remote"
    core.push(str(local.root), str(remote), KEY)
    old_body = redact(local.body)
    local.commit({"doc-later": new_doc(1)}, ["doc-000001"])
    new_body = redact(local.body)
    fresh = missing_from(new_body, old_body)
    assert fresh and all(not a[4] for a in fresh)  # only delta segments

    result = core.push(str(local.root), str(remote), KEY)
    assert result == {"index_key": KEY, "generation": local.generation,
                      "artifacts_written": len(fresh),
                      "artifacts_skipped": len(pinned(new_body)) - len(fresh),
                      "bytes_written": sum(a[2] for a in fresh), "pointer_published": True}
    assert vw.read_commit_body(remote, KEY) == new_body
    assert read_sidecar(local.root)["base"] == snap_ref(new_body)


@pytest.mark.parametrize("layout", ["missing", "empty", "other-key"])
def test_push_of_a_key_the_directory_lacks(tmp_path, layout):
    src = tmp_path / "src"
    if layout == "empty":
        src.mkdir()
    elif layout == "other-key":
        vw.make_sample(src, "other", docs=4, commits=0)
    remote = tmp_path / "remote"
    before = tree(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        core.push(str(src), str(remote), "k")
    assert str(info.value) == not_found('no committed generation to export for index key "k"')
    assert tree(tmp_path) == before  # no remote directory, no sidecar


def test_push_of_a_missing_key_leaves_an_existing_remote_alone(local, tmp_path):
    remote = tmp_path / "remote"
    core.push(str(local.root), str(remote), KEY)
    (tmp_path / "empty").mkdir()
    before = tree(tmp_path)
    with pytest.raises(FileNotFoundError):
        core.push(str(tmp_path / "empty"), str(remote), KEY)
    assert tree(tmp_path) == before


def test_failed_push_publishes_no_pointer_and_records_no_sidecar(local, tmp_path):
    remote = tmp_path / "remote"
    # An artifact late in the transfer order already exists at the remote with other bytes.
    clash = f"{KEY}.gen/g{local.base_epoch}.qzann"
    (remote / clash).parent.mkdir(parents=True)
    (remote / clash).write_bytes(b"someone else's bytes")
    with pytest.raises(RuntimeError) as info:
        core.push(str(local.root), str(remote), KEY)
    assert "refusing to overwrite an immutable artifact" in str(info.value)
    assert not (remote / f"{KEY}.commit.json").exists()
    assert not sidecar_path(local.root).exists()
    # Artifacts copied before the refusal stay, unreferenced.
    first = pinned(redact(local.body))[0][0]
    assert (remote / first).read_bytes() == (local.root / first).read_bytes()
    assert (remote / clash).read_bytes() == b"someone else's bytes"


# --------------------------------------------------------------------------- pull

@pytest.fixture
def remote(tmp_path):
    """A directory remote holding every store of a generation, without journal manifests (a
    pull must rebuild them from the body, not copy them)."""
    idx = vw.make_sample(tmp_path / "remote", KEY, docs=8, commits=2, compress_text=True)
    for manifest in idx.gen_dir.rglob("manifest.json"):
        manifest.unlink()
    return idx


@pytest.mark.parametrize("dest_exists", [False, True])
def test_pull_into_an_empty_directory(remote, tmp_path, dest_exists):
    dest = tmp_path / "dest"
    if dest_exists:
        dest.mkdir()
    remote_before = tree(remote.root)
    result = core.pull(str(remote.root), str(dest), KEY)

    body = remote.body
    artifacts = pinned(body)
    assert result == {"index_key": KEY, "generation": remote.generation,
                      "artifacts_written": len(artifacts), "artifacts_skipped": 0,
                      "bytes_written": sum(a[2] for a in artifacts), "pointer_published": True,
                      "document_count": remote.expected_document_count,
                      "chunk_count": remote.expected_chunk_count}
    assert list(result)[-2:] == ["document_count", "chunk_count"]
    manifests = journal_manifests(dest, body)
    assert len(manifests) == 5  # every journaled store; the ANN store gets none
    assert files(dest) == ({a[0] for a in artifacts} | set(manifests)
                           | {f"{KEY}.commit.json", f"{KEY}.nimbrook"})
    for name, *_ in artifacts:
        assert (dest / name).read_bytes() == (remote.root / name).read_bytes()
    for name, text in manifests.items():
        assert (dest / name).read_bytes() == text
    assert (dest / f"{KEY}.commit.json").read_bytes() == \
        (remote.root / f"{KEY}.commit.json").read_bytes()
    sidecar = read_sidecar(dest)
    assert sidecar["remote"] == os.path.realpath(remote.root)
    assert sidecar["base"] == snap_ref(body)
    assert sidecar["base"]["text_id"] is not None
    assert tree(remote.root) == remote_before


def test_pull_of_a_redacted_remote(local, tmp_path):
    remote, dest = tmp_path / "remote", tmp_path / "dest"
    core.push(str(local.root), str(remote), KEY)
    result = core.pull(str(remote), str(dest), KEY)
    body = redact(local.body)
    assert result["artifacts_written"] == len(pinned(body))
    assert (result["document_count"], result["chunk_count"]) == \
        (local.expected_document_count, local.expected_chunk_count)
    assert not any(".qztext" in name or ".qzlex" in name for name in files(dest))
    assert vw.read_commit_body(dest, KEY) == body
    assert set(journal_manifests(dest, body)) <= files(dest)
    assert read_sidecar(dest)["base"] == snap_ref(body)


def test_second_pull_copies_nothing_and_restores_journal_manifests(remote, tmp_path):
    dest = tmp_path / "dest"
    first = core.pull(str(remote.root), str(dest), KEY)
    lost = next(iter(journal_manifests(dest, remote.body)))
    expected = (dest / lost).read_bytes()
    (dest / lost).unlink()
    second = core.pull(str(remote.root), str(dest), KEY)
    assert second == {**first, "artifacts_written": 0, "bytes_written": 0,
                      "artifacts_skipped": first["artifacts_written"],
                      "pointer_published": False}
    assert (dest / lost).read_bytes() == expected


def test_pull_of_a_later_generation(remote, tmp_path):
    dest = tmp_path / "dest"
    core.pull(str(remote.root), str(dest), KEY)
    old_body = copy.deepcopy(remote.body)
    remote.commit({"doc-later": new_doc(2)}, ["doc-000002"])
    fresh = missing_from(remote.body, old_body)
    result = core.pull(str(remote.root), str(dest), KEY)
    assert result == {"index_key": KEY, "generation": remote.generation,
                      "artifacts_written": len(fresh),
                      "artifacts_skipped": len(pinned(remote.body)) - len(fresh),
                      "bytes_written": sum(a[2] for a in fresh), "pointer_published": True,
                      "document_count": remote.expected_document_count,
                      "chunk_count": remote.expected_chunk_count}
    for name, text in journal_manifests(dest, remote.body).items():
        assert (dest / name).read_bytes() == text
    assert read_sidecar(dest)["base"] == snap_ref(remote.body)


def test_pull_takes_the_remote_as_first_argument(local, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    core.pull(str(local.root), str(other), KEY)
    assert vw.read_commit_body(other, KEY) == local.body
    # The other way round there is nothing to pull, and the directory given second is the
    # destination: it is left as it was.
    before = tree(local.root)
    with pytest.raises(FileNotFoundError):
        core.pull(str(tmp_path / "nothing"), str(local.root), KEY)
    assert tree(local.root) == before


@pytest.mark.parametrize("layout", ["missing", "empty", "other-key"])
def test_pull_of_a_key_the_remote_lacks(tmp_path, layout):
    src = tmp_path / "remote"
    if layout == "empty":
        src.mkdir()
    elif layout == "other-key":
        vw.make_sample(src, "other", docs=4, commits=0)
    before = tree(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        core.pull(str(src), str(tmp_path / "dest"), "k")
    assert str(info.value) == not_found('no committed generation to export for index key "k"')
    assert tree(tmp_path) == before


# The newest segment of one store re-encoded so that its recorded digest matches the damaged
# file: every transfer check passes and only the engine reader can refuse it.
DAMAGES = [
    ("json", {"body_sha256": "0" * 64}, "state journal segment body failed checksum"),
    ("qzim", {"spec_overrides": {"upsert_codes": {"sha256": "0" * 64}}},
     "Quazel delta array upsert_codes failed checksum"),
    ("qztext", {"overrides": {"body.upserted": {}}}, "document text segment failed checksum"),
    ("qzlex", {"body_sha256": ""}, "lexical index segment failed checksum"),
    ("qzmv", {"schema_version": -1}, "unsupported multi-vector segment schema version"),
]


@pytest.mark.parametrize("store,damage,message", DAMAGES, ids=[d[0] for d in DAMAGES])
def test_pull_of_a_generation_that_does_not_open(remote, tmp_path, store, damage, message):
    dest = tmp_path / "dest"
    core.pull(str(remote.root), str(dest), KEY)
    sidecar_before = sidecar_path(dest).read_bytes()

    remote.commit({"doc-later": new_doc(3)})
    remote.reencode_artifact(store, -1, **damage)
    with pytest.raises(RuntimeError) as info:
        core.pull(str(remote.root), str(dest), KEY)
    assert str(info.value) == f"CorruptStore: {message}"
    # The restored data and pointer stay (nothing is rolled back), but the sidecar still
    # names the generation that last opened.
    assert sidecar_path(dest).read_bytes() == sidecar_before
    assert vw.read_commit_body(dest, KEY) == vw.read_commit_body(remote.root, KEY)


def test_pull_of_a_damaged_generation_into_an_empty_directory_records_nothing(remote, tmp_path):
    remote.reencode_artifact("json", -1, body_sha256="0" * 64)
    dest = tmp_path / "dest"
    with pytest.raises(RuntimeError) as info:
        core.pull(str(remote.root), str(dest), KEY)
    assert str(info.value) == "CorruptStore: state journal segment body failed checksum"
    assert not sidecar_path(dest).exists()


# --------------------------------------------------------------------------- verify

def test_verify_reads_every_pinned_artifact(local):
    artifacts = pinned(local.body)
    assert core.verify(str(local.root), KEY) == {
        "index_key": KEY, "generation": local.generation,
        "artifacts_verified": len(artifacts),
        "bytes_verified": sum((local.root / a[0]).stat().st_size for a in artifacts)}


def test_verify_of_a_redacted_remote(local, tmp_path):
    remote = tmp_path / "remote"
    core.push(str(local.root), str(remote), KEY)
    artifacts = pinned(redact(local.body))
    result = core.verify(str(remote), KEY)
    assert result["artifacts_verified"] == len(artifacts)
    assert result["bytes_verified"] == sum(a[2] for a in artifacts)


def _artifact_cases():
    bases = [(store, None) for store in vw.STORES]
    deltas = [(store, 0) for store in vw.JOURNALED_STORES] + \
             [(store, 1) for store in ("json", "qzmv")]
    return bases + deltas


@pytest.mark.parametrize("store,delta", _artifact_cases(),
                         ids=lambda v: "base" if v is None else str(v))
def test_verify_names_the_artifact_with_a_flipped_byte(local, store, delta):
    path = local.artifact_path(store, delta)
    name = path.relative_to(local.root).as_posix()
    entry = local.body[store]["base"] if delta is None else local.body[store]["deltas"][delta]
    vw.flip_byte(path, path.stat().st_size // 2)
    with pytest.raises(RuntimeError) as info:
        core.verify(str(local.root), KEY)
    assert str(info.value) == (f"artifact {quoted(name)} failed checksum: manifest records "
                               f"{entry['sha256']}, computed {sha256(path.read_bytes())}")


def test_verify_of_a_missing_key(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        core.verify(str(tmp_path), "k")
    assert str(info.value) == not_found('no committed generation to verify for index key "k"')


def test_verify_of_a_missing_artifact(local):
    path = local.artifact_path("qzmv", 1)
    path.unlink()
    with pytest.raises(FileNotFoundError) as info:
        core.verify(str(local.root), KEY)
    assert str(info.value) == not_found(path.relative_to(local.root).as_posix())


def test_verify_of_an_object_store_target(local, s3_bucket, s3_client):
    target = f"s3://{s3_bucket}/team/idx"
    pushed = core.push(str(local.root), target, KEY, True, True)
    listed = {o["Key"] for o in s3_client.list_objects_v2(Bucket=s3_bucket)["Contents"]}
    assert listed == {f"team/idx/{a[0]}" for a in pinned(local.body)} | {
        f"team/idx/{KEY}.commit.json"}
    assert core.verify(target, KEY) == {
        "index_key": KEY, "generation": local.generation,
        "artifacts_verified": pushed["artifacts_written"],
        "bytes_verified": pushed["bytes_written"]}


# --------------------------------------------------------------------------- status

def _status_expect(key=KEY, local_body=None, remote_body=None, **fields):
    def side(body, member):
        return None if body is None else body[member]
    expect = {"index_key": key,
              "local_generation": side(local_body, "generation"),
              "remote_generation": side(remote_body, "generation"),
              "local_document_count": side(local_body, "document_count"),
              "remote_document_count": side(remote_body, "document_count"),
              "local_chunk_count": side(local_body, "chunk_count"),
              "remote_chunk_count": side(remote_body, "chunk_count"),
              "artifacts_to_upload": 0, "bytes_to_upload": 0, "ships_base": False,
              "in_sync": False, "sidecar_present": False, "sidecar_corrupt": False,
              "base_generation": None, "classification": None}
    expect.update(fields)
    return expect


def _upload(artifacts):
    return {"artifacts_to_upload": len(artifacts), "bytes_to_upload": sum(a[2] for a in artifacts),
            "ships_base": any(a[4] for a in artifacts)}


def _neither(tmp_path):
    return (tmp_path / "local", tmp_path / "remote", {},
            _status_expect(in_sync=True, classification="in_sync"))


def _only_remote(tmp_path):
    idx = vw.make_sample(tmp_path / "remote", KEY, docs=6, commits=1)
    return (tmp_path / "local", idx.root, {},
            _status_expect(remote_body=idx.body, in_sync=True, classification="remote_ahead"))


def _only_local(tmp_path):
    idx = vw.make_sample(tmp_path / "local", KEY, docs=6, commits=1)
    view = redact(idx.body)
    return (idx.root, tmp_path / "remote", {},
            _status_expect(local_body=view, **_upload(pinned(view)), classification="local_ahead"))


def _after_push(tmp_path):
    idx = vw.make_sample(tmp_path / "local", KEY, docs=6, commits=1)
    core.push(str(idx.root), str(tmp_path / "remote"), KEY, include_lexical=True)
    view = redact(idx.body, include_lexical=True)
    return (idx.root, tmp_path / "remote", {"include_lexical": True},
            _status_expect(local_body=view, remote_body=view, in_sync=True,
                           sidecar_present=True, base_generation=idx.generation,
                           classification="in_sync"))


def _republish_with_text(tmp_path):
    idx = vw.make_sample(tmp_path / "local", KEY, docs=6, commits=1)
    core.push(str(idx.root), str(tmp_path / "remote"), KEY)
    view = redact(idx.body, include_text=True)
    text = [a for a in pinned(view) if a[3] == "qztext"]
    return (idx.root, tmp_path / "remote", {"include_text": True},
            _status_expect(local_body=view, remote_body=redact(idx.body), **_upload(text),
                           sidecar_present=True, base_generation=idx.generation,
                           classification="republish"))


def _sidecar_of_another_remote(tmp_path):
    idx = vw.make_sample(tmp_path / "local", KEY, docs=6, commits=1)
    core.push(str(idx.root), str(tmp_path / "remote-a"), KEY)
    shutil.copytree(tmp_path / "remote-a", tmp_path / "remote-b")
    view = redact(idx.body)
    return (idx.root, tmp_path / "remote-b", {},
            _status_expect(local_body=view, remote_body=view, in_sync=True,
                           classification="in_sync"))


def _damaged_sidecar(tmp_path):
    idx = vw.make_sample(tmp_path / "local", KEY, docs=6, commits=1)
    core.push(str(idx.root), str(tmp_path / "remote"), KEY)
    doc = json.loads(sidecar_path(idx.root).read_text())
    doc["base"]["generation"] += 1  # checksum no longer matches
    sidecar_path(idx.root).write_text(vw.pretty_json(doc))
    view = redact(idx.body)
    return (idx.root, tmp_path / "remote", {},
            _status_expect(local_body=view, remote_body=view, in_sync=True,
                           sidecar_corrupt=True, classification="in_sync"))


def _local_ahead(tmp_path):
    idx = vw.make_sample(tmp_path / "local", KEY, docs=6, commits=1)
    core.push(str(idx.root), str(tmp_path / "remote"), KEY)
    pushed = redact(idx.body)
    idx.commit({"doc-later": new_doc(4)})
    view = redact(idx.body)
    return (idx.root, tmp_path / "remote", {},
            _status_expect(local_body=view, remote_body=pushed,
                           **_upload(missing_from(view, pushed)), sidecar_present=True,
                           base_generation=pushed["generation"], classification="local_ahead"))


def _remote_ahead(tmp_path):
    idx = vw.make_sample(tmp_path / "remote", KEY, docs=6, commits=1)
    core.pull(str(idx.root), str(tmp_path / "local"), KEY)
    pulled = copy.deepcopy(idx.body)
    idx.commit({"doc-later": new_doc(5)})
    return (tmp_path / "local", idx.root, {},
            _status_expect(local_body=redact(pulled), remote_body=idx.body,
                           sidecar_present=True, base_generation=pulled["generation"],
                           classification="remote_ahead"))


@pytest.mark.parametrize("situation", [
    _neither, _only_remote, _only_local, _after_push, _republish_with_text,
    _sidecar_of_another_remote, _damaged_sidecar, _local_ahead, _remote_ahead,
], ids=lambda f: f.__name__.strip("_"))
def test_status_reports_without_writing(tmp_path, situation):
    local_dir, remote_dir, flags, expected = situation(tmp_path)
    before = tree(tmp_path)
    result = core.status(str(local_dir), str(remote_dir), KEY, **flags)
    assert result == expected
    assert list(result) == list(expected)
    assert tree(tmp_path) == before
