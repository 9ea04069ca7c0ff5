"""Self-checks of the engine-format writer (tests/python/support) against references that the
C++ code cannot provide for itself: Python's json and hashlib, zlib.crc32, the zstd tool, and
an independent reading of the formats (support/reference_reader.py)."""

from __future__ import annotations

import hashlib
import json
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from support import reference_reader as rr  # noqa: E402
from support import veskan_writer as vw  # noqa: E402


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> vw.VeskanIndex:
    root = tmp_path_factory.mktemp("sample")
    return vw.make_sample(root, "main", docs=40, commits=4, seed=3, compress_text=True,
                          text_frames=3, new_base_at=2)


def test_canonical_json_is_pythons_sorted_dumps() -> None:
    values = [{"b": [1, 2.5, "é"], "a": None, "c": {"y": True, "x": 1e16}},
              {"B": 1, "a": 2, "_": 3, "\U0001f600": "\x0b\x7f~", "k": [0.1, 1e-05, -0.0]},
              [18446744073709551615, -9223372036854775808, 5e-324, 1e22, 123456789.0]]
    for value in values:
        assert vw.canonical_json(value) == json.dumps(value, sort_keys=True)
    assert vw.canonical_json(values[0]) == (
        '{"a": null, "b": [1, 2.5, "\\u00e9"], "c": {"x": 1e+16, "y": true}}')


def test_commit_manifest_is_the_compact_envelope(sample: vw.VeskanIndex) -> None:
    raw = sample.commit_path.read_bytes()
    canonical = json.dumps(sample.body, sort_keys=True).encode("ascii")
    digest = hashlib.sha256(canonical).hexdigest()
    assert raw == (b'{"body":' + canonical + b',"body_sha256":"' + digest.encode()
                   + b'","schema_version":1}')
    parsed = json.loads(raw)
    assert list(parsed) == ["body", "body_sha256", "schema_version"]
    assert parsed["body"] == sample.body
    assert not (sample.root / "main.commit.json.tmp").exists()


def test_sub_manifests_pin_the_files_on_disk(sample: vw.VeskanIndex) -> None:
    body = vw.read_commit_body(sample.root, "main")
    epoch = body["base_epoch"]
    gen = sample.root / "main.gen"
    pinned = set()
    for store in vw.STORES:
        sub = body[store]
        assert sub["schema_version"] == {"qztext": 2}.get(store, 1)
        base = gen / f"g{epoch}.{store}"
        data = base.read_bytes()
        assert sub["base"] == {"file_name": base.name, "sha256": hashlib.sha256(data).hexdigest(),
                               "file_bytes": len(data)}
        pinned.add(base)
        ddir = gen / (base.name + vw.DELTA_SUFFIX[store])
        if store == "qzann":
            assert "deltas" not in sub and not ddir.exists()
            continue
        seqs = [entry["seq"] for entry in sub["deltas"]]
        assert seqs == sorted(set(seqs)) and len(seqs) == 2  # rebased at commit 2 of 4
        for entry in sub["deltas"]:
            data = (ddir / entry["file_name"]).read_bytes()
            assert entry["sha256"] == hashlib.sha256(data).hexdigest()
            assert entry["file_bytes"] == len(data)
            if store == "qzim":
                assert {"upsert_rows", "removed_rows"} <= set(entry)
            pinned.add(ddir / entry["file_name"])
        journal = (ddir / "manifest.json").read_bytes()
        assert journal == json.dumps(sub, indent=2, sort_keys=True,
                                     ensure_ascii=False).encode("utf-8")
        assert not journal.endswith(b"\n")
        pinned.add(ddir / "manifest.json")
    current = {p for p in gen.rglob("*") if p.is_file() and (
        p.name.startswith(f"g{epoch}.") or p.parent.name.startswith(f"g{epoch}."))}
    assert current == pinned  # nothing stray (no temporary files) in the current epoch
    assert not list(gen.rglob("*.tmp"))


def test_model_agrees_with_an_independent_replay(sample: vw.VeskanIndex) -> None:
    loaded = rr.load_store(sample.root, "main")
    assert loaded["state"] == sample.expected_state()
    assert loaded["document_count"] == sample.expected_document_count
    assert loaded["chunk_count"] == sample.expected_chunk_count
    assert loaded["documents"] == sample.expected_documents
    assert loaded["lexical"] == sample.expected_lexical
    assert loaded["multivec"] == sample.expected_multivec
    assert loaded["ann"]["postings"] == sample.expected_ann()["postings"]
    assert loaded["generation"] == sample.generation == 5
    assert loaded["base_epoch"] == sample.base_epoch == 3


def test_compressed_text_is_multi_frame_zstd(sample: vw.VeskanIndex) -> None:
    data = sample.base_path("qztext").read_bytes()
    assert data[:4] == vw.ZSTD_MAGIC and data.count(vw.ZSTD_MAGIC) >= 3
    plain = subprocess.run(["zstd", "-d", "-q", "-c"], input=data, stdout=subprocess.PIPE,
                           check=True).stdout
    envelope = json.loads(plain)
    assert envelope["schema_version"] == 2
    assert envelope["body_sha256"] == hashlib.sha256(
        json.dumps(envelope["body"], sort_keys=True).encode()).hexdigest()


def test_wal_frames_crc_and_torn_tail(tmp_path: Path) -> None:
    records = [("upsert", {"document_id": "a", "text": "é"}), ("delete", {"document_id": "b"})]
    wal = vw.write_wal(tmp_path, "k", records, torn_tail=True, lsn_start=7)
    data = wal.path.read_bytes()
    assert data[:12] == b"EELWAL01\x00\x00\x00\x01"
    pos = 12
    for op, payload in records:
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        frame = data[pos:pos + 4 + length]
        (crc,) = struct.unpack(">I", data[pos + 4 + length:pos + 8 + length])
        assert crc == zlib.crc32(frame)
        head, _, text = frame[4:].partition(b"\n")
        assert head.decode() == op and json.loads(text)["document_id"] == payload["document_id"]
        pos += 8 + length
    assert wal.valid_len == pos < len(data) == wal.size
    (torn_len,) = struct.unpack(">I", data[pos:pos + 4])
    assert pos + 8 + torn_len > len(data)  # the tail is a record cut short
    assert rr.read_wal(wal.path)[1:] == (pos, len(data))
    assert [r["lsn"] for r in rr.read_wal(wal.path)[0]] == [7, 8]

    bad = vw.write_wal(tmp_path, "k", records, corrupt_crc_index=-1)
    data = bad.path.read_bytes()
    assert struct.unpack(">I", data[-4:])[0] != zlib.crc32(data[bad.record_offsets[1]:-4])
    assert (bad.record_count, bad.valid_len) == (1, bad.record_offsets[1])


def test_writer_is_deterministic(tmp_path: Path) -> None:
    def tree(root: Path) -> dict:
        return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
                if p.is_file()}
    for name in ("a", "b"):
        vw.make_sample(tmp_path / name, docs=15, commits=3, seed=5, compress_text=True,
                       wal=True)
    assert tree(tmp_path / "a") == tree(tmp_path / "b")


def test_fixture_cases_hold_under_the_reference_reader(tmp_path: Path) -> None:
    subprocess.run([sys.executable, "-m", "support.veskan_writer", "fixtures", str(tmp_path)],
                   cwd=HERE, check=True, stdout=subprocess.DEVNULL)
    cases = json.loads((tmp_path / "cases.json").read_text())
    assert len({c["name"] for c in cases}) == len(cases) > 100
    failures = []
    for case in cases:
        try:
            got = rr.load_store(tmp_path / case["dir"], case["key"], True, False)
            error = None
        except rr.CoreError as exc:
            got, error = None, exc
        if case["expect_ok"]:
            want = {k: case[k] for k in ("document_count", "chunk_count", "generation",
                                         "applied_lsn", "base_epoch", "legacy")}
            have = None if got is None else {k: got[k] for k in want}
            sizes = None if got is None else (len(got["documents"]), len(got["lexical"]),
                                              len(got["multivec"]), got["ann"] is not None)
            if error or have != want or sizes != (
                    case["text_documents"], case["lexical_documents"],
                    case["multivec_documents"], case["ann_loaded"]) or \
                    case["ann_error_substring"] not in got["ann_error"]:
                failures.append((case["name"], str(error), have, sizes))
        elif error is None or error.code != case["expect_error_code"] or (
                error.message != case["expect_error_substring"] if case["expect_error_exact"]
                else case["expect_error_substring"] not in error.message):
            failures.append((case["name"], str(error)))
        if case["wal"]:
            wal = case["wal"]
            try:
                records, valid, size = rr.read_wal(tmp_path / case["dir"] / f"{case['key']}.wal")
                outcome = (True, len(records), valid, size)
            except rr.CoreError as exc:
                outcome = (False, exc.message)
            if wal["expect_ok"]:
                expected = (True, wal["record_count"], wal["valid_len"], wal["file_len"])
                ok = outcome == expected
            else:
                ok = not outcome[0] and wal["expect_error_substring"] in outcome[1]
            if not ok:
                failures.append((case["name"], "wal", outcome))
    assert failures == []
