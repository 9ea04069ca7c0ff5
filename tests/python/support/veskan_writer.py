"""Engine-format writer of Veskan index directories (test support).

Written from the file formats, not from
the C++ reader, so that C++ and Python tests, the demo and the benchmarks run on realistic,
byte-correct data. Standard library only; zstd frames come from the ``zstd`` command-line tool
(or the ``zstandard`` module when the tool is missing).

Import it as ``support.veskan_writer`` with ``tests/python`` on ``sys.path``.

Layout written for index key K in directory ROOT (epoch N = the base epoch)::

    ROOT/K.commit.json          {"body":<canonical body>,"body_sha256":"<hex>","schema_version":1}
    ROOT/K.gen/gN.json          state base snapshot (plain UTF-8 JSON payload)
    ROOT/K.gen/gN.qzim          vector index base (opaque bytes, only hashed)
    ROOT/K.gen/gN.qztext        text base envelope, schema 2, optionally zstd
    ROOT/K.gen/gN.qzlex         lexical base envelope, schema 1
    ROOT/K.gen/gN.qzmv          EEMVB001 multi-vector base
    ROOT/K.gen/gN.qzann         ANN base envelope, schema 1 (no deltas)
    ROOT/K.gen/gN.S.S-delta/    one segment per later commit of store S, plus manifest.json
                                (the pretty sub-manifest; json/qzim/qztext/qzlex/qzmv only)

Segment files are named "{seq:08d}.jsd" (EEJSD001), "{seq:08d}.qzd" (EEQZD001),
"{seq:08d}.json[.zst]" (text), "{seq:08d}.json" (lexical) and "{seq:08d}.mvd" (EEMVD001); the
sequence number of a segment is the generation of the commit that wrote it.

Building an index
-----------------
``Doc(text, chunks, metadata={}, multivec=None, dtype="float16", patch_count=0)``
    ``chunks`` is a list of token lists or of chunk texts (split on whitespace). Chunk ids are
    "{doc_id}#c{i}". ``MultiVec(dtype, data, patch_count)`` is what the multi-vector reader
    yields for a document.

``VeskanIndex(root, key="main", *, seed=0, dim=8, nlist=16, start_generation=1)``
    ``commit(upserts=None, deletes=(), *, new_base=False, stores=None, compress_text=False,
    text_frames=1, extra_body=None, qzim_base_padding=0) -> dict`` commits one generation and
    returns its body. The first commit (or ``new_base=True``) writes base files for epoch =
    the new generation; later commits append one segment per store (seq = generation).
    ``stores`` defaults to all six on the first commit and to the current set afterwards
    ("json" is required; a delta commit cannot change the set). ``extra_body`` is merged into
    the body before sealing (``{path: value}``, ``OMIT`` deletes; see ``apply_overrides``).
    Model views (what the C++ loader must report): ``expected_document_count``,
    ``expected_chunk_count``, ``expected_documents`` (id -> text), ``expected_lexical``
    (id -> token lists), ``expected_multivec`` (id -> MultiVec), ``expected_state()`` (the
    replayed payload), ``expected_ann()``; plus ``body``, ``generation``, ``applied_lsn``,
    ``base_epoch``, ``stores``, ``docs``.
    Paths: ``commit_path``, ``gen_dir``, ``base_path(store)``, ``delta_dir(store)``,
    ``artifact_path(store, delta=None)`` (``delta`` indexes the sub-manifest's "deltas").
    Damage (each is one call and re-seals what it should; it edits the files on disk only,
    so the model and a later ``commit`` ignore it):
    ``rewrite_commit(mutate)``, ``replace_artifact(store, delta, data, reseal=True)``,
    ``reencode_artifact(store, delta=None, *, mutate=None, transform=None, reseal=True,
    **encoder_kwargs)``.

``make_sample(root, key="main", *, docs=20, commits=3, seed=0, compress_text=False,
big_artifact_bytes=0, **kw) -> VeskanIndex``
    A base commit of ``docs`` documents (about ``chunks_per_doc`` chunks each, every
    ``multivec_every``-th with a multi-vector blob, non-ASCII and escape-heavy tokens included),
    then ``commits`` delta commits: each upserts about a tenth of the documents (at least
    two; half edits, half new) and every ``delete_every``-th deletes about a twentieth (the
    first such commit also deletes an unknown id, which readers ignore).
    ``big_artifact_bytes`` makes the base of each store in ``big_artifact_stores`` (default
    ("qzmv",); "qzim" is also accepted) about that large; the segments stay small. Other
    keywords: ``stores``, ``chunks_per_doc``, ``tokens_per_chunk``, ``multivec_every``,
    ``delete_every``, ``text_frames``, ``dim``, ``new_base_at`` (commit number that rebases),
    ``wal`` (also write a small valid write-ahead log). Scales to 200,000 documents /
    1,000,000 chunks and ~1 GiB of artifacts in tens of seconds.

Low-level encoders (every framing field can be overridden; ``OMIT`` removes a member)
-----------------------------------------------------------------------------------
``canonical_json(v)`` (= json.dumps(v, sort_keys=True)), ``compact_json(v)``,
``pretty_json(v)``, ``sha256_hex(b)``, ``body_sha256_hex(v)``,
``checksummed_envelope(body, schema_version, *, body_sha256=None) -> dict``,
``envelope_bytes(body, schema_version, *, body_sha256=None, overrides=None, text=None,
compress=False, frames=1, level=3, trailing=b"") -> bytes``,
``commit_manifest_bytes(body, *, body_sha256=None, schema_version=1, pretty=False)``,
``write_commit_manifest(root, key, body, **kw)``, ``read_commit_body(root, key)``,
``rewrite_commit(root, key, mutate, *, journals=True, **manifest_kw) -> body``,
``write_journal_manifests(root, key, body)``,
``encode_journal_segment(header, body, *, magic=b"EEJSD001", schema_version=1,
body_bytes=None, body_sha256=None, header_overrides=None, header_len=None, header_text=None,
body_text=None, trailing=b"", cut=0)``, ``decode_journal_segment(data)``,
``encode_mv_file(docs, *, magic=b"EEMVB001", deleted=None, schema_version=1,
header_overrides=None, spec_overrides=None, blob_overrides=None, header_len=None,
header_text=None, trailing=b"", cut=0)``, ``decode_mv_file(data)``,
``encode_qzim_segment(arrays, *, missing=(), magic=b"EEQZD001", schema_version=1,
header_overrides=None, spec_overrides=None, data_overrides=None, header_len=None,
header_text=None, trailing=b"", cut=0)``, ``decode_qzim_segment(data)``,
``encode_qzim_base(stable_ids, dim, codes, scales, padding=0)``,
``zstd_compress(data, *, frames=1, level=3)``, ``zstd_decompress(data)``,
``flip_byte(path, offset=-1, mask=0x01)``, ``truncate_file(path, size)``,
``patch_bytes(path, offset, data)``, ``apply_overrides(obj, {path: value})``.
``spec_overrides`` / ``data_overrides`` / ``blob_overrides`` are keyed by list index or by
id/name; ``header_len`` replaces the length field; ``cut`` drops bytes from the end.
Also ``qzim_arrays(upsert_ids, removed_ids, codes, scales)``, ``decode_envelope(data)``,
``decode_framed(data)``, ``write_bytes_atomic(path, data)``, and module-level forms of the
damage helpers taking (root, key, ...): ``artifact_path``, ``reseal_artifact`` (record the
on-disk digest/size of one artifact), ``replace_artifact``, ``reencode_artifact``.

Write-ahead log and legacy layout
---------------------------------
``encode_wal_record(op=None, payload=None, *, data=None, length=None, crc=None,
corrupt_crc=False)``; ``write_wal(root, key, records, *, torn_tail=False, version=1,
corrupt_crc_index=None, magic=b"EELWAL01", lsn_start=None, trailing=b"") -> WalFile``.
``records`` holds ``(op, payload)`` pairs (payload a dict or raw JSON text) or raw ``bytes``
record data; ``torn_tail`` appends a partial record (True, or the number of its bytes kept).
``write_legacy(root, key, state, documents=None, *, schema_version=1, compress=False,
qzim=None, state_text=None)`` writes "{key}.json" and optionally "{key}.qztext"/"{key}.qzim".

Fixtures
--------
``python3 -m support.veskan_writer fixtures OUTDIR`` (cwd tests/python) writes one directory
per case plus ``OUTDIR/cases.json``: a list of {"name", "dir", "key", "expect_ok",
"expect_error_substring", "expect_error_code", "expect_error_exact", "document_count",
"chunk_count", "text_documents", "lexical_documents", "multivec_documents", "ann_loaded",
"generation", "applied_lsn", "base_epoch", "legacy", "ann_error_substring", "wal"}; "dir" is
relative to OUTDIR; expectations are for ``load_store(dir, key, true, false)``; an error is
``expect_error_code`` + ": " + a message that equals ``expect_error_substring`` when
``expect_error_exact``, else contains it (paths and OS/JSON texts vary). There is an error
case for every reader message reachable through the loader (those that need an unreadable
regular file excepted), plus valid variants (zstd multi-frame,
rebased, redacted, legacy, pretty envelope, tolerated ANN failures, WAL variants).
``ann_error_substring`` is the error of the loader's ANN step (sidecar validation, then
``qzann_store::load``) that it discards, "" when there is none. "wal" is null or
{"expect_ok", "expect_error_substring", "expect_error_exact", "record_count", "valid_len",
"file_len"} for ``wal::read_records_with_valid_len(dir/"{key}.wal")``; the open itself never
reads the log. ``support/reference_reader.py`` agrees with every case (test_writer_selfcheck).
"pull_error_substring" is what ``pull(dir, fresh_dir, key)`` must fail with ("" = it succeeds
with the counts above): the inventory and artifact digest checks refuse some damaged cases
before the engine open is reached.
``python3 -m support.veskan_writer sample OUTDIR [--key K --docs N --commits C --seed S
--compress-text --big-bytes B --wal]`` writes one sample index.
"""

from __future__ import annotations

import array
import copy
import dataclasses
import functools
import hashlib
import itertools
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

STORES = ("json", "qzim", "qztext", "qzlex", "qzmv", "qzann")
DELTA_SUFFIX = {store: f".{store}-delta" for store in STORES}
JOURNALED_STORES = ("json", "qzim", "qztext", "qzlex", "qzmv")
SCHEMA_VERSION = {"json": 1, "qzim": 1, "qztext": 2, "qzlex": 1, "qzmv": 1, "qzann": 1}
SEGMENT_EXT = {"json": ".jsd", "qzim": ".qzd", "qztext": ".json", "qzlex": ".json", "qzmv": ".mvd"}

MAGIC_JOURNAL = b"EEJSD001"
MAGIC_MV_BASE = b"EEMVB001"
MAGIC_MV_DELTA = b"EEMVD001"
MAGIC_QZIM_DELTA = b"EEQZD001"
MAGIC_QZIM_BASE = b"QZIMBAS1"
MAGIC_WAL = b"EELWAL01"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
QZIM_REQUIRED_ARRAYS = ("upsert_stable_ids", "upsert_codes", "upsert_scales", "removed_stable_ids")
QZIM_ARRAY_DTYPES = {"upsert_stable_ids": "u64", "upsert_codes": "i8", "upsert_scales": "f32",
                     "removed_stable_ids": "u64"}
JOURNALED_PAYLOAD_MEMBERS = ("chunks", "document_hashes", "document_chunk_ids",
                             "document_metadata", "query_latency_ms")
T0 = 1_700_000_000


class _Omit:
    def __repr__(self) -> str:
        return "OMIT"


OMIT = _Omit()
"""Override value that removes a member (or a list element) instead of setting it."""


# --------------------------------------------------------------------------- JSON and digests

def canonical_json(value: Any) -> str:
    """Python's json.dumps(value, sort_keys=True): the text every body checksum is taken of."""
    return json.dumps(value, sort_keys=True)


def compact_json(value: Any) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def pretty_json(value: Any) -> str:
    """Two-space indent, sorted keys, raw UTF-8, no trailing newline."""
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False)


def sha256_hex(data: bytes | str) -> str:
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def body_sha256_hex(value: Any) -> str:
    return sha256_hex(canonical_json(value).encode("ascii"))


def _to_bytes(data: bytes | str) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def write_bytes_atomic(path: str | os.PathLike, data: bytes | str) -> Path:
    """Writes "{name}.tmp" beside the target, then renames it over the target."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "wb") as fh:
        fh.write(_to_bytes(data))
    os.replace(tmp, path)
    return path


def _write_artifact(path: Path, data: bytes) -> tuple[str, int]:
    write_bytes_atomic(path, data)
    return sha256_hex(data), len(data)


# --------------------------------------------------------------------------- overrides

def _split_path(path: str | tuple) -> list:
    return list(path) if isinstance(path, tuple) else str(path).split(".")


def _key_for(container: Any, part: Any) -> Any:
    return int(part) if isinstance(container, list) else part


def set_path(obj: Any, path: str | tuple, value: Any) -> None:
    """Sets obj[a][b]... for the dotted path "a.b.0.c" (or a tuple of keys); OMIT deletes."""
    parts = _split_path(path)
    cur = obj
    for part in parts[:-1]:
        cur = cur[_key_for(cur, part)]
    last = _key_for(cur, parts[-1])
    if value is OMIT:
        if isinstance(cur, list):
            del cur[last]
        else:
            cur.pop(last, None)
    elif isinstance(cur, list) and last == len(cur):
        cur.append(value)
    else:
        cur[last] = value


def apply_overrides(obj: Any, overrides: Mapping | None) -> Any:
    """Applies {path: value} overrides in order (see ``set_path``) and returns ``obj``."""
    for path, value in (overrides or {}).items():
        set_path(obj, path, value)
    return obj


def _lookup_override(overrides: Mapping | None, index: int, name: str) -> Any:
    if not overrides:
        return None
    if index in overrides:
        return overrides[index]
    return overrides.get(name)


# --------------------------------------------------------------------------- zstd

def _zstd_tool() -> str | None:
    return shutil.which("zstd") or ("/usr/bin/zstd" if os.path.exists("/usr/bin/zstd") else None)


def _zstd_one_frame(data: bytes, level: int) -> bytes:
    tool = _zstd_tool()
    if tool:
        return subprocess.run([tool, f"-{level}", "-q", "-c", "-"], input=data,
                              stdout=subprocess.PIPE, check=True).stdout
    import zstandard  # noqa: PLC0415 - optional fallback
    return zstandard.ZstdCompressor(level=level).compress(data)


def zstd_compress(data: bytes, *, frames: int = 1, level: int = 3) -> bytes:
    """zstd frames of ``data``; ``frames`` > 1 splits it into that many concatenated frames."""
    if frames <= 1:
        return _zstd_one_frame(data, level)
    step = max(1, -(-len(data) // frames))
    parts = [data[i * step:(i + 1) * step] for i in range(frames)]
    return b"".join(_zstd_one_frame(p, level) for p in parts)


def zstd_decompress(data: bytes) -> bytes:
    tool = _zstd_tool()
    if tool:
        done = subprocess.run([tool, "-d", "-q", "-c", "-"], input=data,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise ValueError(done.stderr.decode("utf-8", "replace").strip())
        return done.stdout
    import io  # noqa: PLC0415

    import zstandard  # noqa: PLC0415
    return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data),
                                                      read_across_frames=True).read()


# --------------------------------------------------------------------------- envelopes

def checksummed_envelope(body: Any, schema_version: Any, *, body_sha256: Any = None) -> dict:
    """{"body", "body_sha256", "schema_version"}; OMIT for any of the three leaves it out."""
    env: dict = {}
    if body is not OMIT:
        env["body"] = body
    digest = body_sha256
    if digest is None:
        digest = body_sha256_hex(body) if body is not OMIT else ""
    if digest is not OMIT:
        env["body_sha256"] = digest
    if schema_version is not OMIT:
        env["schema_version"] = schema_version
    return env


def envelope_bytes(body: Any, schema_version: Any, *, body_sha256: Any = None,
                   overrides: Mapping | None = None, text: bytes | str | None = None,
                   compress: bool = False, frames: int = 1, level: int = 3,
                   trailing: bytes = b"") -> bytes:
    """The file bytes of a checksummed envelope (json.dumps(env, sort_keys=True)).

    ``overrides`` edits the envelope dict after sealing (e.g. {"body.documents": 5} damages the
    body without updating the digest); ``text`` replaces the whole JSON text; ``trailing`` is
    appended before compression."""
    if text is not None:
        raw = _to_bytes(text)
    elif (overrides is None and body_sha256 is None and type(schema_version) is int
          and body is not OMIT):
        canon = canonical_json(body)
        raw = ('{"body": ' + canon + ', "body_sha256": "' + sha256_hex(canon.encode("ascii"))
               + '", "schema_version": ' + str(schema_version) + "}").encode("ascii")
    else:
        env = checksummed_envelope(body, schema_version, body_sha256=body_sha256)
        apply_overrides(env, overrides)
        raw = canonical_json(env).encode("ascii")
    raw += trailing
    return zstd_compress(raw, frames=frames, level=level) if compress else raw


def decode_envelope(data: bytes) -> dict:
    """Parses an envelope file (decompressing zstd first)."""
    if len(data) >= 4 and data[:4] == ZSTD_MAGIC:
        data = zstd_decompress(data)
    return json.loads(data.decode("utf-8"))


# --------------------------------------------------------------------------- commit manifest

def commit_manifest_path(root: str | os.PathLike, key: str) -> Path:
    return Path(root) / f"{key}.commit.json"


def commit_manifest_bytes(body: Any, *, body_sha256: Any = None, schema_version: Any = 1,
                          pretty: bool = False) -> bytes:
    """{"body":<canonical body>,"body_sha256":"<hex>","schema_version":1}, no newline.

    ``body_sha256``/``schema_version`` override the sealed values (OMIT drops the member);
    ``pretty`` writes an indented envelope with the members in another order, which readers
    must accept."""
    canon = canonical_json(body)
    digest = sha256_hex(canon.encode("ascii")) if body_sha256 is None else body_sha256
    if pretty:
        env = {}
        if schema_version is not OMIT:
            env["schema_version"] = schema_version
        if digest is not OMIT:
            env["body_sha256"] = digest
        env["body"] = body
        return json.dumps(env, indent=4).encode("ascii")
    parts = ['"body":' + canon]
    if digest is not OMIT:
        parts.append('"body_sha256":' + json.dumps(digest))
    if schema_version is not OMIT:
        parts.append('"schema_version":' + json.dumps(schema_version))
    return ("{" + ",".join(parts) + "}").encode("ascii")


def write_commit_manifest(root: str | os.PathLike, key: str, body: Any, **kw: Any) -> Path:
    return write_bytes_atomic(commit_manifest_path(root, key), commit_manifest_bytes(body, **kw))


def read_commit_body(root: str | os.PathLike, key: str) -> dict:
    return json.loads(commit_manifest_path(root, key).read_bytes())["body"]


def _base_epoch_of(body: Mapping) -> int:
    epoch = body.get("base_epoch") if isinstance(body, Mapping) else None
    return epoch if type(epoch) is int and epoch >= 0 else 0


def write_journal_manifests(root: str | os.PathLike, key: str, body: Mapping) -> None:
    """pretty sub-manifest into each delta dir of json/qzim/qztext/qzlex/qzmv."""
    epoch = _base_epoch_of(body)
    for store in JOURNALED_STORES:
        sub = body.get(store)
        if sub is None:
            continue
        ddir = Path(root) / f"{key}.gen" / (f"g{epoch}.{store}" + DELTA_SUFFIX[store])
        ddir.mkdir(parents=True, exist_ok=True)
        tmp = ddir / ".manifest.json.tmp"
        tmp.write_bytes(pretty_json(sub).encode("utf-8"))
        os.replace(tmp, ddir / "manifest.json")


def rewrite_commit(root: str | os.PathLike, key: str,
                   mutate: Callable[[dict], Any] | Mapping, *, journals: bool = True,
                   **manifest_kw: Any) -> Any:
    """Reads the commit body, mutates it (a callable that edits it in place, or a
    {path: value} mapping; see ``apply_overrides``) and re-seals the manifest with a correct
    checksum (unless ``manifest_kw`` says otherwise, e.g. body_sha256=...). With ``journals``
    the journal manifests follow."""
    body = read_commit_body(root, key)
    if callable(mutate):
        mutate(body)
    else:
        apply_overrides(body, mutate)
    write_commit_manifest(root, key, body, **manifest_kw)
    if journals and isinstance(body, dict):
        write_journal_manifests(root, key, body)
    return body


# --------------------------------------------------------------------------- framed files

def _frame(magic: bytes, raw_header: bytes, parts: Iterable[bytes], *, header_len: int | None,
           trailing: bytes, cut: int) -> bytes:
    length = len(raw_header) if header_len is None else header_len
    data = (bytes(magic) + struct.pack("<Q", length) + raw_header + b"".join(parts)
            + bytes(trailing))
    return data[:-cut] if cut else data


def decode_framed(data: bytes) -> tuple[bytes, Any, bytes]:
    """(magic, parsed header, bytes after the header) of an EEJSD/EEMV*/EEQZD file."""
    (length,) = struct.unpack("<Q", data[8:16])
    return data[:8], json.loads(data[16:16 + length].decode("utf-8")), data[16 + length:]


def _header_text(header: Any, header_text: bytes | str | None) -> bytes:
    if header_text is not None:
        return _to_bytes(header_text)
    return json.dumps(header, sort_keys=True, ensure_ascii=False).encode("utf-8")


def encode_journal_segment(header: Mapping | None, body: Any, *, magic: bytes = MAGIC_JOURNAL,
                           schema_version: Any = 1, body_bytes: Any = None,
                           body_sha256: Any = None, header_overrides: Mapping | None = None,
                           header_len: int | None = None, header_text: bytes | str | None = None,
                           body_text: bytes | str | None = None, trailing: bytes = b"",
                           cut: int = 0) -> bytes:
    """An EEJSD001 state journal segment. ``schema_version``, ``body_bytes`` and
    ``body_sha256`` of the header are computed (or taken from these arguments; OMIT drops
    them); ``header_overrides`` then edits the header; ``body_text`` replaces the encoded
    body."""
    raw_body = (_to_bytes(body_text) if body_text is not None
                else json.dumps(body, sort_keys=True, ensure_ascii=False).encode("utf-8"))
    hdr = dict(header or {})
    for name, value in (("schema_version", schema_version),
                        ("body_bytes", len(raw_body) if body_bytes is None else body_bytes),
                        ("body_sha256", sha256_hex(raw_body) if body_sha256 is None
                         else body_sha256)):
        if value is OMIT:
            hdr.pop(name, None)
        else:
            hdr[name] = value
    apply_overrides(hdr, header_overrides)
    return _frame(magic, _header_text(hdr, header_text), [raw_body], header_len=header_len,
                  trailing=trailing, cut=cut)


def decode_journal_segment(data: bytes) -> tuple[dict, Any]:
    _, header, rest = decode_framed(data)
    return header, json.loads(rest[:header["body_bytes"]].decode("utf-8"))


@dataclasses.dataclass(frozen=True)
class MultiVec:
    """One multi-vector record as the reader yields it."""
    dtype: str
    data: bytes
    patch_count: int


def _mv_items(docs: Mapping | Iterable) -> list[tuple[str, MultiVec]]:
    return list(docs.items()) if isinstance(docs, Mapping) else list(docs)


def _mv_header(items: list[tuple[str, MultiVec]], deleted: Iterable[str] | None,
               schema_version: Any) -> dict:
    header: dict = {"schema_version": schema_version,
                    "documents": [{"id": doc_id, "nbytes": len(mv.data),
                                   "sha256": sha256_hex(mv.data), "dtype": mv.dtype,
                                   "patch_count": mv.patch_count} for doc_id, mv in items]}
    if deleted is not None:
        header["deleted"] = list(deleted)
    return header


def encode_mv_file(docs: Mapping | Iterable, *, magic: bytes = MAGIC_MV_BASE,
                   deleted: Iterable[str] | None = None, schema_version: Any = 1,
                   header_overrides: Mapping | None = None,
                   spec_overrides: Mapping | None = None, blob_overrides: Mapping | None = None,
                   header_len: int | None = None, header_text: bytes | str | None = None,
                   trailing: bytes = b"", cut: int = 0) -> bytes:
    """A multi-vector file (EEMVB001 base; pass magic=MAGIC_MV_DELTA and ``deleted`` for a
    delta). ``spec_overrides`` {index or id: {member: value}} edits document specs after they
    are computed; ``blob_overrides`` {index or id: bytes} replaces stored blobs."""
    items = _mv_items(docs)
    header = _mv_header(items, deleted, schema_version)
    for i, spec in enumerate(header["documents"]):
        apply_overrides(spec, _lookup_override(spec_overrides, i, items[i][0]))
    apply_overrides(header, header_overrides)
    blobs = []
    for i, (doc_id, mv) in enumerate(items):
        replaced = _lookup_override(blob_overrides, i, doc_id)
        blobs.append(mv.data if replaced is None else replaced)
    return _frame(magic, _header_text(header, header_text), blobs, header_len=header_len,
                  trailing=trailing, cut=cut)


def decode_mv_file(data: bytes) -> tuple[bytes, dict, list[tuple[str, MultiVec]]]:
    magic, header, rest = decode_framed(data)
    items, pos = [], 0
    for spec in header.get("documents", []):
        n = spec["nbytes"]
        items.append((spec["id"], MultiVec(spec.get("dtype", ""), rest[pos:pos + n],
                                           spec.get("patch_count", 0))))
        pos += n
    return magic, header, items


def _write_mv_stream(path: Path, items: list[tuple[str, MultiVec]], magic: bytes,
                     deleted: Iterable[str] | None) -> tuple[str, int]:
    """Like encode_mv_file but streamed to disk (large bases), hashing on the way."""
    raw_header = _header_text(_mv_header(items, deleted, 1), None)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    digest, size = hashlib.sha256(), 0
    with open(tmp, "wb") as fh:
        for part in [magic + struct.pack("<Q", len(raw_header)) + raw_header] + \
                [mv.data for _, mv in items]:
            fh.write(part)
            digest.update(part)
            size += len(part)
    os.replace(tmp, path)
    return digest.hexdigest(), size


def _array_items(arrays: Mapping | Iterable) -> list[tuple[str, bytes]]:
    return list(arrays.items()) if isinstance(arrays, Mapping) else list(arrays)


def encode_qzim_segment(arrays: Mapping | Iterable, *, missing: Iterable[str] = (),
                        magic: bytes = MAGIC_QZIM_DELTA, schema_version: Any = 1,
                        header_overrides: Mapping | None = None,
                        spec_overrides: Mapping | None = None,
                        data_overrides: Mapping | None = None, header_len: int | None = None,
                        header_text: bytes | str | None = None, trailing: bytes = b"",
                        cut: int = 0) -> bytes:
    """An EEQZD001 vector delta segment of named arrays (``missing`` names are left out);
    overrides as for ``encode_mv_file``, keyed by index or array name."""
    missing = set(missing)
    items = [(name, data) for name, data in _array_items(arrays) if name not in missing]
    specs = []
    for i, (name, data) in enumerate(items):
        spec = {"name": name, "nbytes": len(data), "sha256": sha256_hex(data)}
        if name in QZIM_ARRAY_DTYPES:
            spec["dtype"] = QZIM_ARRAY_DTYPES[name]
        apply_overrides(spec, _lookup_override(spec_overrides, i, name))
        specs.append(spec)
    header = apply_overrides({"schema_version": schema_version, "arrays": specs},
                             header_overrides)
    payloads = []
    for i, (name, data) in enumerate(items):
        replaced = _lookup_override(data_overrides, i, name)
        payloads.append(data if replaced is None else replaced)
    return _frame(magic, _header_text(header, header_text), payloads, header_len=header_len,
                  trailing=trailing, cut=cut)


def decode_qzim_segment(data: bytes) -> tuple[bytes, dict, list[tuple[str, bytes]]]:
    magic, header, rest = decode_framed(data)
    items, pos = [], 0
    for spec in header.get("arrays", []):
        n = spec["nbytes"]
        items.append((spec["name"], rest[pos:pos + n]))
        pos += n
    return magic, header, items


def _u64_le(values: Iterable[int]) -> bytes:
    arr = array.array("Q", values)
    if sys.byteorder != "little":
        arr.byteswap()
    return arr.tobytes()


def _f32_le(values: Iterable[float]) -> bytes:
    arr = array.array("f", values)
    if sys.byteorder != "little":
        arr.byteswap()
    return arr.tobytes()


def qzim_arrays(upsert_ids: list[int], removed_ids: list[int], codes: bytes,
                scales: list[float]) -> dict[str, bytes]:
    """The four required arrays of a vector delta: u64 ids, int8 codes, f32 scales."""
    return {"upsert_stable_ids": _u64_le(upsert_ids), "upsert_codes": codes,
            "upsert_scales": _f32_le(scales), "removed_stable_ids": _u64_le(removed_ids)}


def encode_qzim_base(stable_ids: list[int], dim: int, codes: bytes, scales: list[float],
                     padding: bytes | int = 0) -> bytes:
    """An opaque Quazel base snapshot (the reader only hashes it)."""
    header = json.dumps({"codec": "int8-sq", "dim": dim, "rows": len(stable_ids),
                         "schema_version": 1}, sort_keys=True).encode()
    pad = padding if isinstance(padding, bytes) else b"\0" * padding
    return _frame(MAGIC_QZIM_BASE, header, [_u64_le(stable_ids), _f32_le(scales), codes, pad],
                  header_len=None, trailing=b"", cut=0)


# --------------------------------------------------------------------------- WAL

def encode_wal_record(op: str | None = None, payload: Any = None, *, data: bytes | None = None,
                      length: int | None = None, crc: int | None = None,
                      corrupt_crc: bool = False) -> bytes:
    """One record frame: u32 BE length, data ("op\\n" + JSON payload), u32 BE CRC-32 of the
    4 length bytes + data (zlib.crc32)."""
    if data is None:
        text = payload if isinstance(payload, (str, bytes)) else \
            json.dumps({} if payload is None else payload, ensure_ascii=False, sort_keys=True)
        data = (op or "").encode("utf-8") + b"\n" + _to_bytes(text)
    length_bytes = struct.pack(">I", len(data) if length is None else length)
    value = zlib.crc32(length_bytes + data) & 0xFFFFFFFF if crc is None else crc
    if corrupt_crc:
        value ^= 0x00000001
    return length_bytes + data + struct.pack(">I", value)


@dataclasses.dataclass
class WalFile:
    """What ``write_wal`` wrote. ``valid_len``/``record_count`` are what the reader reports
    when the file reads (None when the reader must fail); ``record_offsets`` are the starts of
    the given records."""
    path: Path
    size: int
    record_offsets: list[int]
    record_count: int | None
    valid_len: int | None


def write_wal(root: str | os.PathLike, key: str, records: list, *,
              torn_tail: bool | int = False, version: int = 1,
              corrupt_crc_index: int | None = None, magic: bytes = MAGIC_WAL,
              lsn_start: int | None = None, trailing: bytes = b"") -> WalFile:
    """Writes "{root}/{key}.wal" (EELWAL01, big-endian, version ``version``)."""
    data = bytearray(bytes(magic) + struct.pack(">I", version))
    offsets = []
    for i, rec in enumerate(records):
        offsets.append(len(data))
        corrupt = corrupt_crc_index is not None and i == corrupt_crc_index % len(records)
        if isinstance(rec, (bytes, bytearray)):
            data += encode_wal_record(data=bytes(rec), corrupt_crc=corrupt)
            continue
        op, payload = rec
        if lsn_start is not None and isinstance(payload, dict) and "lsn" not in payload:
            payload = {**payload, "lsn": lsn_start + i}
        data += encode_wal_record(op, payload, corrupt_crc=corrupt)
    torn_at = None
    if torn_tail is not False:
        torn_at = len(data)
        full = encode_wal_record("upsert", {"document_id": "torn", "lsn": 1 << 40})
        keep = len(full) - 2 if torn_tail is True else int(torn_tail)
        data += full[:keep]
    data += trailing
    path = write_bytes_atomic(Path(root) / f"{key}.wal", bytes(data))
    count: int | None = len(records)
    valid: int | None = torn_at if torn_at is not None else len(data)
    if corrupt_crc_index is not None and records:
        bad = corrupt_crc_index % len(records)
        if bad == len(records) - 1 and torn_at is None and not trailing:
            count, valid = bad, offsets[bad]
        else:
            count = valid = None
    if bytes(magic) != MAGIC_WAL or version != 1 or trailing:
        count = valid = None
    return WalFile(path, len(data), offsets, count, valid)


# --------------------------------------------------------------------------- legacy layout

def write_legacy(root: str | os.PathLike, key: str, state: Any,
                 documents: Mapping[str, str] | None = None, *, schema_version: int = 1,
                 compress: bool = False, qzim: bytes | None = None,
                 state_text: bytes | str | None = None) -> dict[str, Path]:
    """The single-file layout: "{key}.json" (the state), optional "{key}.qztext" (schema-1
    wrapped document map) and "{key}.qzim" (opaque)."""
    root = Path(root)
    paths = {"json": write_bytes_atomic(
        root / f"{key}.json",
        state_text if state_text is not None else json.dumps(state, ensure_ascii=False))}
    if documents is not None:
        paths["qztext"] = write_bytes_atomic(
            root / f"{key}.qztext",
            envelope_bytes({"documents": dict(documents)}, schema_version, compress=compress))
    if qzim is not None:
        paths["qzim"] = write_bytes_atomic(root / f"{key}.qzim", qzim)
    return paths


# --------------------------------------------------------------------------- file damage

def flip_byte(path: str | os.PathLike, offset: int = -1, mask: int = 0x01) -> None:
    """XORs one byte of a file in place (negative offsets count from the end)."""
    data = bytearray(Path(path).read_bytes())
    data[offset] ^= mask
    Path(path).write_bytes(bytes(data))


def truncate_file(path: str | os.PathLike, size: int) -> None:
    """Keeps the first ``size`` bytes (negative: drops that many from the end)."""
    data = Path(path).read_bytes()
    Path(path).write_bytes(data[:size])


def patch_bytes(path: str | os.PathLike, offset: int, data: bytes) -> None:
    buf = bytearray(Path(path).read_bytes())
    buf[offset:offset + len(data)] = data
    Path(path).write_bytes(bytes(buf))


def artifact_path(root: str | os.PathLike, key: str, store: str, delta: int | None = None,
                  body: Mapping | None = None) -> Path:
    """Path of a store's base file (delta None) or of its delta entry number ``delta``."""
    body = read_commit_body(root, key) if body is None else body
    epoch = _base_epoch_of(body)
    base = Path(root) / f"{key}.gen" / f"g{epoch}.{store}"
    if delta is None:
        return base
    entry = body[store]["deltas"][delta]
    return base.with_name(base.name + DELTA_SUFFIX[store]) / entry["file_name"]


def reseal_artifact(root: str | os.PathLike, key: str, store: str,
                    delta: int | None = None) -> dict:
    """Records the on-disk sha256/file_bytes of one artifact in the commit body (re-sealed)."""
    path = artifact_path(root, key, store, delta)
    data = path.read_bytes()

    def mutate(body: dict) -> None:
        entry = body[store]["base"] if delta is None else body[store]["deltas"][delta]
        entry["sha256"] = sha256_hex(data)
        entry["file_bytes"] = len(data)
    return rewrite_commit(root, key, mutate)


def replace_artifact(root: str | os.PathLike, key: str, store: str, delta: int | None,
                     data: bytes, *, reseal: bool = True) -> Path:
    """Overwrites an artifact; with ``reseal`` its recorded digest and size follow, so the
    reader gets past the whole-file check and reaches the damage inside."""
    path = artifact_path(root, key, store, delta)
    path.write_bytes(data)
    if reseal:
        reseal_artifact(root, key, store, delta)
    return path


def reencode_artifact(root: str | os.PathLike, key: str, store: str, delta: int | None = None,
                      *, mutate: Callable[[Any], Any] | None = None,
                      transform: Callable[[Any], Any] | None = None, reseal: bool = True,
                      **encoder_kwargs: Any) -> Path:
    """Decodes one artifact, lets ``mutate`` edit the decoded content in place (its return
    value is ignored) and/or ``transform`` return a replacement, re-encodes it with the
    store's encoder and ``encoder_kwargs``
    (e.g. body_sha256="0"*64, header_len=10**9, missing=["upsert_scales"], magic=b"XXXXXXXX"),
    writes it and, with ``reseal``, records its new digest in the commit body.

    Decoded content: state base -> payload dict; state segment -> body (header via
    header_overrides); text/lexical/ANN -> envelope body (compression kept unless
    ``compress`` is given); qzim base -> bytes; qzim segment -> list of (name, bytes);
    qzmv -> list of (id, MultiVec) (segment "deleted" kept unless given)."""
    path = artifact_path(root, key, store, delta)
    data = path.read_bytes()

    def edited(value: Any) -> Any:
        if mutate is not None:
            mutate(value)
        return transform(value) if transform is not None else value

    if store == "json" and delta is None:
        text = encoder_kwargs.pop("text", None)
        payload = edited(json.loads(data.decode("utf-8")))
        new = _to_bytes(text) if text is not None else \
            json.dumps(payload, ensure_ascii=False).encode("utf-8")
        new += encoder_kwargs.pop("trailing", b"")
    elif store == "json":
        header, body = decode_journal_segment(data)
        new = encode_journal_segment(header, edited(body), **encoder_kwargs)
    elif store in ("qztext", "qzlex", "qzann"):
        compressed = data[:4] == ZSTD_MAGIC
        env = decode_envelope(data)
        encoder_kwargs.setdefault("compress", compressed)
        version = encoder_kwargs.pop("schema_version", env.get("schema_version"))
        new = envelope_bytes(edited(env.get("body")), version, **encoder_kwargs)
    elif store == "qzim" and delta is None:
        new = edited(data) + encoder_kwargs.pop("trailing", b"")
    elif store == "qzim":
        _, _, items = decode_qzim_segment(data)
        new = encode_qzim_segment(edited(items), **encoder_kwargs)
    elif store == "qzmv":
        magic, header, items = decode_mv_file(data)
        encoder_kwargs.setdefault("magic", magic)
        if "deleted" in header:
            encoder_kwargs.setdefault("deleted", header["deleted"])
        new = encode_mv_file(edited(items), **encoder_kwargs)
    else:
        raise ValueError(f"unknown store {store!r}")
    path.write_bytes(new)
    if reseal:
        reseal_artifact(root, key, store, delta)
    return path


# --------------------------------------------------------------------------- the index model

@dataclasses.dataclass
class Doc:
    """A document: its text, its chunks (token lists or chunk texts), metadata and an
    optional multi-vector blob. Treat it as immutable once committed (tokens and hash are
    cached)."""
    text: str
    chunks: list = dataclasses.field(default_factory=list)
    metadata: dict = dataclasses.field(default_factory=dict)
    multivec: bytes | None = None
    dtype: str = "float16"
    patch_count: int = 0

    def token_lists(self) -> list[list[str]]:
        tokens = self.__dict__.get("_tokens")
        if tokens is None:
            tokens = [c.split() if isinstance(c, str) else c if isinstance(c, list) else list(c)
                      for c in self.chunks]
            self.__dict__["_tokens"] = tokens
        return tokens

    def hash(self) -> str:
        digest = self.__dict__.get("_hash")
        if digest is None:
            digest = self.__dict__["_hash"] = sha256_hex(self.text)
        return digest


def chunk_id(doc_id: str, ordinal: int) -> str:
    return f"{doc_id}#c{ordinal}"


@functools.lru_cache(maxsize=4)
def _noise_pool(seed: int, size: int) -> bytes:
    return hashlib.shake_256(f"veskan-noise-{seed}".encode()).digest(size)


class _Noise:
    """Deterministic filler bytes: a seeded pool, sliced per tag (cheap at GiB scale)."""

    def __init__(self, seed: int, size: int = 1 << 20) -> None:
        self.seed = seed
        self.size = size
        self._pool: bytes | None = None

    @property
    def pool(self) -> bytes:
        if self._pool is None:
            self._pool = _noise_pool(self.seed, self.size)
        return self._pool

    def blob(self, tag: str, n: int) -> bytes:
        head = hashlib.sha256(tag.encode()).digest()
        if n <= len(head):
            return head[:n]
        out = bytearray(head)
        off = int.from_bytes(head[:4], "little") % len(self.pool)
        need = n - len(head)
        while need > 0:
            piece = self.pool[off:off + need]
            out += piece
            need -= len(piece)
            off = 0
        return bytes(out)


class VeskanIndex:
    """Builds committed generations of one index key; see the module docstring."""

    def __init__(self, root: str | os.PathLike, key: str = "main", *, seed: int = 0,
                 dim: int = 8, nlist: int = 16, start_generation: int = 1) -> None:
        self.root = Path(root)
        self.key = key
        self.seed = seed
        self.dim = dim
        self.nlist = nlist
        self.start_generation = start_generation
        self.docs: dict[str, Doc] = {}
        self.generation = 0
        self.applied_lsn = 0
        self.base_epoch: int | None = None
        self.stores: tuple[str, ...] = ()
        self.subs: dict[str, dict] = {}
        self.body: dict | None = None
        self._stable: dict[str, list[int]] = {}
        self._next_stable = 1
        self._chunk_total = 0
        self._base_meta: dict = {}
        self._last_header: dict | None = None
        self._noise = _Noise(seed)
        self.root.mkdir(parents=True, exist_ok=True)

    # paths
    @property
    def commit_path(self) -> Path:
        return commit_manifest_path(self.root, self.key)

    @property
    def gen_dir(self) -> Path:
        return self.root / f"{self.key}.gen"

    def base_path(self, store: str, epoch: int | None = None) -> Path:
        return self.gen_dir / f"g{self.base_epoch if epoch is None else epoch}.{store}"

    def delta_dir(self, store: str, epoch: int | None = None) -> Path:
        base = self.base_path(store, epoch)
        return base.with_name(base.name + DELTA_SUFFIX[store])

    def artifact_path(self, store: str, delta: int | None = None) -> Path:
        return artifact_path(self.root, self.key, store, delta)

    # damage, re-reading the body on disk so that calls compose
    def rewrite_commit(self, mutate: Callable | Mapping, **kw: Any) -> Any:
        return rewrite_commit(self.root, self.key, mutate, **kw)

    def replace_artifact(self, store: str, delta: int | None, data: bytes, **kw: Any) -> Path:
        return replace_artifact(self.root, self.key, store, delta, data, **kw)

    def reencode_artifact(self, store: str, delta: int | None = None, **kw: Any) -> Path:
        return reencode_artifact(self.root, self.key, store, delta, **kw)

    # model views
    @property
    def expected_document_count(self) -> int:
        return len(self.docs)

    @property
    def expected_chunk_count(self) -> int:
        return self._chunk_total

    @property
    def expected_documents(self) -> dict[str, str]:
        if "qztext" not in self.stores:
            return {}
        return {doc_id: self.docs[doc_id].text for doc_id in sorted(self.docs)}

    @property
    def expected_lexical(self) -> dict[str, list[list[str]]]:
        if "qzlex" not in self.stores:
            return {}
        return {doc_id: self.docs[doc_id].token_lists() for doc_id in sorted(self.docs)}

    @property
    def expected_multivec(self) -> dict[str, MultiVec]:
        if "qzmv" not in self.stores:
            return {}
        return {doc_id: self._mv(doc) for doc_id, doc in sorted(self.docs.items())
                if doc.multivec is not None}

    def expected_state(self) -> dict:
        """The state payload after journal replay."""
        state = dict(self._base_meta)
        for name, value in (self._last_header or {}).items():
            if name not in JOURNALED_PAYLOAD_MEMBERS:
                state[name] = value
        chunks = []
        for doc_id, doc in self.docs.items():
            chunks.extend(self._chunk_objects(doc_id, doc))
        chunks.sort(key=lambda c: c["chunk_id"])
        state["chunks"] = chunks
        state["document_hashes"] = {d: doc.hash() for d, doc in sorted(self.docs.items())}
        state["document_chunk_ids"] = {d: self._chunk_ids(d, doc)
                                       for d, doc in sorted(self.docs.items())}
        state["document_metadata"] = {d: doc.metadata for d, doc in sorted(self.docs.items())}
        return state

    def expected_ann(self) -> dict | None:
        """The ANN body of the current epoch (None when the store is not written)."""
        if "qzann" not in self.stores:
            return None
        return decode_envelope(self.base_path("qzann").read_bytes())["body"]

    # helpers
    @staticmethod
    def _mv(doc: Doc) -> MultiVec:
        return MultiVec(doc.dtype, doc.multivec, doc.patch_count)

    @staticmethod
    def _chunk_ids(doc_id: str, doc: Doc) -> list[str]:
        return [chunk_id(doc_id, i) for i in range(len(doc.chunks))]

    def _chunk_objects(self, doc_id: str, doc: Doc) -> list[dict]:
        stable = self._stable.get(doc_id, [])
        out = []
        for i, tokens in enumerate(doc.token_lists()):
            out.append({"chunk_id": chunk_id(doc_id, i), "document_id": doc_id, "ordinal": i,
                        "stable_id": stable[i] if i < len(stable) else 0,
                        "token_count": len(tokens)})
        return out

    def _scalar_state(self) -> dict:
        return {"index_key": self.key, "generation": self.generation,
                "applied_lsn": self.applied_lsn, "document_count": len(self.docs),
                "chunk_count": self._chunk_total, "embedding_dim": self.dim,
                "tokenizer": "veskan-ws-1", "engine_version": "veskan 4.2.0",
                "updated_at_unix": T0 + 60 * self.generation}

    def _latency(self) -> dict:
        rng = random.Random(self.seed * 7919 + self.generation)
        samples = [round(rng.uniform(0.5, 40.0), 3) for _ in range(8)]
        return {"p50": sorted(samples)[4], "max": max(samples), "samples": samples}

    def _fingerprint(self, epoch: int) -> int:
        digest = hashlib.sha256(f"calibration-{self.seed}-{epoch}".encode()).digest()
        return int.from_bytes(digest[:8], "big") | (1 << 63)

    def _vectors(self, tag: str, rows: int) -> tuple[bytes, list[float]]:
        codes = self._noise.blob(f"codes-{tag}", rows * self.dim)
        raw = self._noise.blob(f"scales-{tag}", rows)
        return codes, [0.25 + b / 512.0 for b in raw]

    # commit
    def commit(self, upserts: Mapping[str, Doc] | None = None, deletes: Iterable[str] = (), *,
               new_base: bool = False, stores: Iterable[str] | None = None,
               compress_text: bool = False, text_frames: int = 1,
               extra_body: Mapping | None = None, qzim_base_padding: int = 0) -> dict:
        upserts = dict(upserts or {})
        deletes = list(deletes)
        for doc_id, doc in upserts.items():
            if not isinstance(doc, Doc):
                raise TypeError(f"upsert {doc_id!r} is not a Doc")
        first = self.generation == 0
        is_base = first or new_base
        wanted = set(STORES if (stores is None and first) else
                     (self.stores if stores is None else stores))
        unknown = wanted - set(STORES)
        if unknown:
            raise ValueError(f"unknown stores {sorted(unknown)}")
        chosen = tuple(s for s in STORES if s in wanted)
        if "json" not in chosen:
            raise ValueError("the state store 'json' is required")
        if not is_base and chosen != self.stores:
            raise ValueError("a delta commit cannot change the store set; use new_base=True")

        # model: deletions first, then upserts (the readers' order)
        removed_rows: list[int] = []
        deleted_mv: list[str] = []
        for doc_id in deletes:
            if doc_id in self.docs:
                removed_rows += self._stable.pop(doc_id)
                if self.docs[doc_id].multivec is not None:
                    deleted_mv.append(doc_id)
                del self.docs[doc_id]
        upsert_rows: list[int] = []
        for doc_id, doc in upserts.items():
            if doc_id in self.docs:
                removed_rows += self._stable.pop(doc_id)
                if self.docs[doc_id].multivec is not None and doc.multivec is None:
                    deleted_mv.append(doc_id)
            ids = list(range(self._next_stable, self._next_stable + len(doc.chunks)))
            self._next_stable += len(ids)
            self._stable[doc_id] = ids
            upsert_rows += ids
            self.docs[doc_id] = doc
        self._chunk_total = sum(len(d.chunks) for d in self.docs.values())
        self.generation = self.start_generation if first else self.generation + 1
        self.applied_lsn += max(1, len(upserts) + len(deletes))

        if is_base:
            self.base_epoch = self.generation
            self.stores = chosen
            self.subs = {}
            self._write_bases(compress_text, text_frames, qzim_base_padding)
            self._last_header = None
        else:
            self._write_segments(upserts, deletes, deleted_mv, upsert_rows, removed_rows,
                                 compress_text, text_frames)

        body: dict = {"index_key": self.key, "generation": self.generation,
                      "applied_lsn": self.applied_lsn, "base_epoch": self.base_epoch,
                      "document_count": len(self.docs), "chunk_count": self._chunk_total,
                      "committed_at_unix": T0 + 60 * self.generation,
                      "format": "veskan-journaled-generation",
                      "stats": {"avg_chunks_per_document":
                                round(self._chunk_total / max(1, len(self.docs)), 6),
                                "documents_per_chunk":
                                round(len(self.docs) / max(1, self._chunk_total), 6)}}
        for store in self.stores:
            body[store] = copy.deepcopy(self.subs[store])
        apply_overrides(body, extra_body)
        write_journal_manifests(self.root, self.key, body)
        write_commit_manifest(self.root, self.key, body)
        self.body = body
        return copy.deepcopy(body)

    def _base_entry(self, store: str, sha: str, size: int) -> dict:
        sub = {"schema_version": SCHEMA_VERSION[store],
               "base": {"file_name": f"g{self.base_epoch}.{store}", "sha256": sha,
                        "file_bytes": size}}
        if store != "qzann":
            sub["deltas"] = []
        return sub

    def _state_base_bytes(self, meta: dict, ordered: list[str]) -> bytes:
        """The base snapshot payload as compact UTF-8 JSON; chunk objects (the millions) are
        formatted directly instead of going through dicts and the encoder."""
        def dumps(value: Any) -> str:
            return json.dumps(value, ensure_ascii=False, separators=(",", ":"))

        chunk_parts, id_parts = [], []
        for d in ordered:
            enc = dumps(d)
            stem = enc[:-1]
            ntok = map(len, self.docs[d].token_lists())
            rows = [f'{{"chunk_id":{stem}#c{i}","document_id":{enc},"ordinal":{i},'
                    f'"stable_id":{sid},"token_count":{n}}}'
                    for i, (sid, n) in enumerate(zip(self._stable[d], ntok))]
            chunk_parts.append(",".join(rows))
            id_parts.append(enc + ":[" + ",".join(f'{stem}#c{i}"' for i in range(len(rows)))
                            + "]")
        text = (dumps(meta)[:-1]
                + ',"chunks":[' + ",".join(p for p in chunk_parts if p) + "]"
                + ',"document_hashes":' + dumps({d: self.docs[d].hash() for d in ordered})
                + ',"document_chunk_ids":{' + ",".join(id_parts) + "}"
                + ',"document_metadata":' + dumps({d: self.docs[d].metadata for d in ordered})
                + "}")
        return text.encode("utf-8")

    def _write_bases(self, compress_text: bool, text_frames: int, qzim_padding: int) -> None:
        epoch = self.base_epoch
        ordered = sorted(self.docs)
        for store in self.stores:
            path = self.base_path(store)
            if store == "json":
                meta = self._scalar_state()
                meta["query_latency_ms"] = self._latency()
                if "qzann" in self.stores:
                    meta["ann"] = {"algorithm": "ivf-flat", "nlist": self.nlist,
                                   "dim": self.dim,
                                   "calibration_fingerprint": self._fingerprint(epoch),
                                   "file_name": f"g{epoch}.qzann"}
                self._base_meta = meta
                sha, size = _write_artifact(path, self._state_base_bytes(meta, ordered))
            elif store == "qzim":
                ids = [sid for d in ordered for sid in self._stable[d]]
                codes, scales = self._vectors(f"base-{epoch}", len(ids))
                pad = self._noise.blob(f"qzim-pad-{epoch}", qzim_padding) if qzim_padding else 0
                sha, size = _write_artifact(path, encode_qzim_base(ids, self.dim, codes, scales,
                                                                   pad))
            elif store == "qztext":
                data = envelope_bytes({"documents": {d: self.docs[d].text for d in ordered}}, 2,
                                      compress=compress_text, frames=text_frames)
                sha, size = _write_artifact(path, data)
            elif store == "qzlex":
                data = envelope_bytes(
                    {"documents": {d: self.docs[d].token_lists() for d in ordered}}, 1)
                sha, size = _write_artifact(path, data)
            elif store == "qzmv":
                items = [(d, self._mv(self.docs[d])) for d in ordered
                         if self.docs[d].multivec is not None]
                sha, size = _write_mv_stream(path, items, MAGIC_MV_BASE, None)
            else:  # qzann
                postings: list[list[str]] = [[] for _ in range(self.nlist)]
                for d in ordered:
                    for cid, sid in zip(self._chunk_ids(d, self.docs[d]), self._stable[d]):
                        postings[(sid * 2654435761 >> 7) % self.nlist].append(cid)
                ann = {"algorithm": "ivf-flat", "dim": self.dim, "nlist": self.nlist,
                       "metric": "cosine", "calibration_fingerprint": self._fingerprint(epoch),
                       "postings": postings}
                sha, size = _write_artifact(path, envelope_bytes(ann, 1))
            self.subs[store] = self._base_entry(store, sha, size)

    def _write_segments(self, upserts: dict[str, Doc], deletes: list[str], deleted_mv: list[str],
                        upsert_rows: list[int], removed_rows: list[int], compress_text: bool,
                        text_frames: int) -> None:
        seq = self.generation
        for store in self.stores:
            if store == "qzann":
                continue
            ext = SEGMENT_EXT[store] + (".zst" if store == "qztext" and compress_text else "")
            name = f"{seq:08d}{ext}"
            extra: dict = {}
            if store == "json":
                header = {"document_count_after": len(self.docs),
                          "chunk_count_after": self._chunk_total, "seq": seq,
                          "generation": self.generation,
                          "created_at_unix": T0 + 60 * self.generation}
                state_header = self._scalar_state()
                state_header["query_latency_ms"] = self._latency()
                self._last_header = state_header
                body = {"upserted_documents": [
                    {"document_id": d, "document_hash": doc.hash(),
                     "chunk_ids": self._chunk_ids(d, doc),
                     "chunks": self._chunk_objects(d, doc), "metadata": doc.metadata}
                    for d, doc in upserts.items()],
                    "deleted_document_ids": deletes, "state_header": state_header}
                data = encode_journal_segment(header, body)
                extra = {"document_count_after": len(self.docs),
                         "chunk_count_after": self._chunk_total}
            elif store == "qzim":
                codes, scales = self._vectors(f"seg-{seq}", len(upsert_rows))
                data = encode_qzim_segment(qzim_arrays(upsert_rows, removed_rows, codes, scales))
                extra = {"upsert_rows": len(upsert_rows), "removed_rows": len(removed_rows)}
            elif store == "qztext":
                data = envelope_bytes({"deleted": deletes,
                                       "upserted": {d: doc.text for d, doc in upserts.items()}},
                                      2, compress=compress_text, frames=text_frames)
            elif store == "qzlex":
                data = envelope_bytes({"deleted": deletes,
                                       "upserted": {d: doc.token_lists()
                                                    for d, doc in upserts.items()}}, 1)
            else:  # qzmv
                items = [(d, self._mv(doc)) for d, doc in upserts.items()
                         if doc.multivec is not None]
                data = encode_mv_file(items, magic=MAGIC_MV_DELTA, deleted=deleted_mv)
            sha, size = _write_artifact(self.delta_dir(store) / name, data)
            self.subs[store]["deltas"].append({"seq": seq, "file_name": name, "sha256": sha,
                                               "file_bytes": size, **extra})


# --------------------------------------------------------------------------- sample indexes

_SYLLABLES = ("ka", "ve", "ri", "so", "lun", "mar", "tek", "bo", "zi", "quo", "el", "an",
              "dor", "fyn", "gra", "hal", "ix", "jur", "ne", "pa")
_SPECIAL_TOKENS = ("naïve", "café", "Zürich", "東京", "emoji🙂", 'quo"te', "back\\slash",
                   "tab\tsep", "del\x7f", "ctl\x0b", "/slash", "~tilde")


@functools.lru_cache(maxsize=16)
def _lookup_table(population: tuple | range) -> list:
    return [population[i % len(population)] for i in range(65536)]


@functools.lru_cache(maxsize=8)
def _vocabulary(seed: int, size: int = 3000) -> tuple[str, ...]:
    words = [a + b for a in _SYLLABLES for b in _SYLLABLES]
    words += [a + b + c for a in _SYLLABLES for b in _SYLLABLES for c in _SYLLABLES]
    random.Random(f"vocabulary-{seed}").shuffle(words)
    return tuple(words[:size]) + _SPECIAL_TOKENS


class _SampleGen:
    def __init__(self, seed: int, dim: int, chunks_per_doc: int, tokens_per_chunk: int,
                 multivec_every: int, noise: _Noise) -> None:
        self.rng = random.Random(seed)
        self.vocab = _vocabulary(seed)
        self.common = self.vocab[:-len(_SPECIAL_TOKENS)]
        self.dim = dim
        self.cpd = max(1, chunks_per_doc)
        self.tpc = max(1, tokens_per_chunk)
        self.mv_every = multivec_every
        self.noise = noise

    def _draws(self, population: list, k: int) -> list:
        """k seeded draws from a population (C-speed: shake bytes through a lookup table)."""
        if k == 0:
            return []
        table = _lookup_table(population)
        raw = array.array("H", hashlib.shake_128(
            self.rng.getrandbits(128).to_bytes(16, "little")).digest(2 * k))
        return list(map(table.__getitem__, raw))

    def docs(self, ids: list[tuple[int, str]], revision: int,
             mv_sizes: Mapping[str, int] | None = None) -> dict[str, Doc]:
        counts = self._draws(range(1, 2 * self.cpd), len(ids))
        lo = max(1, self.tpc // 2)
        lengths = self._draws(range(lo, self.tpc + self.tpc // 2 + 1), sum(counts))
        tokens = self._draws(self.common, sum(lengths))
        ends = list(itertools.accumulate(lengths))
        all_chunks = [tokens[a:b] for a, b in zip([0] + ends, ends)]
        doc_ends = list(itertools.accumulate(counts))
        out: dict[str, Doc] = {}
        for (num, doc_id), a, b in zip(ids, [0] + doc_ends, doc_ends):
            chunks = all_chunks[a:b]
            meta: dict = {"title": " ".join(chunks[0][:3]).title(), "source": "sample",
                          "revision": revision, "lang": "en"}
            if num % 11 == 0:  # escapes and non-ASCII in every checksummed store
                chunks[0] = chunks[0] + [self.vocab[len(self.common) + (num // 11 + k)
                                                    % len(_SPECIAL_TOKENS)] for k in range(3)]
                meta["title"] = "Café Zürich — 東京 🙂 #" + str(num)
                meta["tags"] = ["naïve", "tab\tsep"]
            doc = Doc(text="\n".join(map(" ".join, chunks)), chunks=chunks, metadata=meta)
            doc.__dict__["_tokens"] = chunks  # already token lists: prime the cache
            size = (mv_sizes or {}).get(doc_id)
            if size is None and self.mv_every and num % self.mv_every == 0:
                patches = 2 + num % 5
                size = patches * self.dim * 2
            if size is not None:
                doc.patch_count = max(1, size // (self.dim * 2))
                doc.multivec = self.noise.blob(f"mv-{doc_id}-{revision}", size)
            out[doc_id] = doc
        return out


def make_sample(root: str | os.PathLike, key: str = "main", *, docs: int = 20,
                commits: int = 3, seed: int = 0, compress_text: bool = False,
                big_artifact_bytes: int = 0, big_artifact_stores: Iterable[str] = ("qzmv",),
                stores: Iterable[str] = STORES, chunks_per_doc: int = 5,
                tokens_per_chunk: int = 8, multivec_every: int = 3, delete_every: int = 2,
                text_frames: int = 1, dim: int = 8, nlist: int = 16,
                new_base_at: int | None = None, wal: bool = False) -> VeskanIndex:
    """A realistic index: a base of ``docs`` documents plus ``commits`` delta commits."""
    idx = VeskanIndex(root, key, seed=seed, dim=dim, nlist=nlist)
    gen = _SampleGen(seed, dim, chunks_per_doc, tokens_per_chunk, multivec_every, idx._noise)
    big_stores = set(big_artifact_stores) if big_artifact_bytes else set()
    ids = [(i, f"doc-{i:06d}") for i in range(docs)]
    mv_sizes: dict[str, int] = {}
    if "qzmv" in big_stores:
        carriers = [d for i, d in ids if multivec_every and i % multivec_every == 0] or \
            [d for _, d in ids[:1]]
        k = max(1, min(len(carriers), -(-big_artifact_bytes // (16 << 20))))
        for j, doc_id in enumerate(carriers[:k]):
            mv_sizes[doc_id] = big_artifact_bytes // k + (big_artifact_bytes % k if j == 0 else 0)
    idx.commit(gen.docs(ids, 1, mv_sizes), stores=stores, compress_text=compress_text,
               text_frames=text_frames,
               qzim_base_padding=big_artifact_bytes if "qzim" in big_stores else 0)
    next_num = docs
    for c in range(1, commits + 1):
        live = sorted(idx.docs)
        n_up = max(2, docs // 10)
        edits = gen.rng.sample(live, min(len(live), n_up - n_up // 2))
        new = [(next_num + j, f"doc-{next_num + j:06d}") for j in range(n_up // 2)]
        next_num += len(new)
        upserts = gen.docs([(int(d[4:]), d) for d in edits], 1 + c)
        upserts.update(gen.docs(new, 1 + c))
        deletes: list[str] = []
        if delete_every and c % delete_every == 0:
            candidates = [d for d in live if d not in upserts]
            deletes = gen.rng.sample(candidates, min(len(candidates), max(1, docs // 20)))
            if c == delete_every:
                deletes.append("doc-never-existed")
        idx.commit(upserts, deletes, new_base=(new_base_at == c), compress_text=compress_text,
                   text_frames=text_frames)
    if wal:
        write_wal(root, key, sample_wal_records(idx), lsn_start=idx.applied_lsn + 1)
    return idx


def sample_wal_records(idx: VeskanIndex, count: int = 3) -> list[tuple[str, dict]]:
    """A few log records that would follow the committed generation."""
    records: list[tuple[str, dict]] = []
    for i in range(count):
        doc_id = f"wal-doc-{i}"
        records.append(("upsert", {"document_id": doc_id, "text": f"pending é {i}",
                                   "metadata": {"source": "wal"}}))
    records.append(("delete", {"document_id": "wal-doc-0"}))
    return records


# --------------------------------------------------------------------------- fixtures

def _small(d: Path, key: str = "main", **kw: Any) -> VeskanIndex:
    opts = {"docs": 6, "commits": 2, "seed": 11, "multivec_every": 1}
    opts.update(kw)
    return make_sample(d, key, **opts)


def _ok(idx: VeskanIndex, **extra: Any) -> dict:
    result = {"expect_ok": True, "document_count": idx.expected_document_count,
              "chunk_count": idx.expected_chunk_count,
              "text_documents": len(idx.expected_documents),
              "lexical_documents": len(idx.expected_lexical),
              "multivec_documents": len(idx.expected_multivec),
              "ann_loaded": "qzann" in idx.stores, "generation": idx.generation,
              "applied_lsn": idx.applied_lsn, "base_epoch": idx.base_epoch, "legacy": False}
    result.update(extra)
    return result


def _err(substring: str, code: str = "CorruptStore", exact: bool = True, **extra: Any) -> dict:
    result = {"expect_ok": False, "expect_error_substring": substring,
              "expect_error_code": code, "expect_error_exact": exact}
    result.update(extra)
    return result


def _case_table() -> list[tuple[str, Callable[[Path], Any], dict | None]]:
    """(name, builder(dir) -> VeskanIndex | dict, expectation or None = _ok of the index)."""
    cases: list[tuple[str, Callable[[Path], Any], dict | None]] = []

    def add(name: str, expect: dict | None = None) -> Callable:
        def deco(fn: Callable[[Path], Any]) -> Callable:
            cases.append((name, fn, expect))
            return fn
        return deco

    def damage(name: str, expect: dict, fn: Callable[[VeskanIndex], Any], **small_kw: Any) -> None:
        def build(d: Path) -> VeskanIndex:
            idx = _small(d, **small_kw)
            fn(idx)
            return idx
        cases.append((name, build, expect))

    def reenc(name: str, expect: dict, store: str, delta: int | None = -1, *,
              compress_text: bool = False, **kw: Any) -> None:
        damage(name, expect, lambda idx: idx.reencode_artifact(store, delta, **kw),
               compress_text=compress_text)

    def commit_edit(name: str, expect: dict, mutate: Callable | Mapping, **kw: Any) -> None:
        damage(name, expect, lambda idx: idx.rewrite_commit(mutate, **kw))

    def raw_commit(name: str, expect: dict, data: bytes) -> None:
        damage(name, expect, lambda idx: idx.commit_path.write_bytes(data))

    # ---- openings that succeed
    add("ok_all_stores_zstd")(lambda d: _with_wal(_small(d, compress_text=True, docs=12,
                                                         commits=3, multivec_every=2)))
    add("ok_plain_text")(lambda d: _small(d))
    add("ok_multiframe_text")(lambda d: _small(d, compress_text=True, text_frames=3))
    add("ok_base_only")(lambda d: _small(d, commits=0))
    add("ok_new_base")(lambda d: _small(d, commits=3, new_base_at=2))
    add("ok_state_only")(lambda d: _small(d, stores=("json",)))
    add("ok_no_multivec_docs")(lambda d: _small(d, multivec_every=0))

    @add("ok_redacted")
    def _redacted(d: Path) -> dict:
        idx = _small(d)
        idx.rewrite_commit({"qztext": None, "qzlex": None})
        return _ok(idx, text_documents=0, lexical_documents=0)

    @add("ok_pretty_envelope")
    def _pretty(d: Path) -> VeskanIndex:
        idx = _small(d)
        write_commit_manifest(idx.root, idx.key, idx.body, pretty=True)
        return idx

    @add("ok_body_key_differs")
    def _other_key(d: Path) -> dict:
        idx = _small(d, key="other")
        shutil.copyfile(idx.commit_path, d / "main.commit.json")
        idx.commit_path.unlink()
        return _ok(idx)

    @add("ok_json_delta_empty_sha")
    def _empty_sha(d: Path) -> VeskanIndex:
        idx = _small(d)
        idx.rewrite_commit({"json.deltas.0.sha256": ""})
        return idx

    @add("ok_trailing_bytes")
    def _trailing(d: Path) -> VeskanIndex:
        idx = _small(d)
        idx.reencode_artifact("json", 0, trailing=b"\0junk")
        idx.reencode_artifact("qzim", 0, trailing=b"junk")
        idx.reencode_artifact("qzmv", 0, trailing=b"junk")
        idx.reencode_artifact("qzmv", None, trailing=b"junk")
        idx.reencode_artifact("qztext", 0, trailing=b"\n  ")
        return idx

    @add("ok_no_base_sha_recorded")
    def _no_sha(d: Path) -> VeskanIndex:
        idx = _small(d)
        idx.rewrite_commit({f"{s}.base.sha256": OMIT for s in ("json", "qzim", "qztext",
                                                                "qzlex", "qzmv")})
        return idx

    @add("ok_wal_torn_tail")
    def _wal_torn(d: Path) -> dict:
        idx = _small(d)
        return _ok(idx, wal=_wal_expect(write_wal(d, idx.key, sample_wal_records(idx),
                                                  torn_tail=True)))

    @add("ok_wal_last_crc_bad")
    def _wal_last(d: Path) -> dict:
        idx = _small(d)
        return _ok(idx, wal=_wal_expect(write_wal(d, idx.key, sample_wal_records(idx),
                                                  corrupt_crc_index=-1)))

    @add("ok_wal_interior_crc_bad")
    def _wal_interior(d: Path) -> dict:
        idx = _small(d)
        write_wal(d, idx.key, sample_wal_records(idx), corrupt_crc_index=0)
        return _ok(idx, wal=_wal_err("WAL record failed CRC32 (interior corruption)"))

    for name, kw, message in (
            ("bad_magic", {"magic": b"EELWAL02"}, "not a Veskan WAL file (bad magic)"),
            ("version_2", {"version": 2}, "unsupported WAL schema version: 2")):
        def _wal_header(d: Path, kw: dict = kw, message: str = message) -> dict:
            idx = _small(d)
            write_wal(d, idx.key, sample_wal_records(idx), **kw)
            return _ok(idx, wal=_wal_err(message))
        cases.append((f"ok_wal_{name}", _wal_header, None))

    for name, record, message in (
            ("no_op_header", b'{"a": 1}', "WAL record body is missing its op header"),
            ("op_not_utf8", b"op\xff\n{}", "WAL record op is not UTF-8"),
            ("payload_not_json", b"op\n{nope", "WAL record payload is not valid JSON"),
            ("payload_not_object", b"op\n[1]", "WAL record payload must be a JSON object")):
        def _wal_record(d: Path, record: bytes = record, message: str = message) -> dict:
            idx = _small(d)
            write_wal(d, idx.key, [("upsert", {"document_id": "x"}), record])
            return _ok(idx, wal=_wal_err(message, exact=False))
        cases.append((f"ok_wal_{name}", _wal_record, None))

    @add("ok_wal_short_file")
    def _wal_short(d: Path) -> dict:
        idx = _small(d)
        (d / f"{idx.key}.wal").write_bytes(b"EELWAL0")
        return _ok(idx, wal={"expect_ok": True, "expect_error_substring": "",
                             "expect_error_exact": False, "record_count": 0, "valid_len": 0,
                             "file_len": 7})

    @add("ok_wal_header_only")
    def _wal_header_only(d: Path) -> dict:
        idx = _small(d)
        return _ok(idx, wal=_wal_expect(write_wal(d, idx.key, [])))

    # ANN failures are tolerated: the store opens without an ANN index
    for name, fn, message in (
            ("base_checksum", lambda idx: idx.reencode_artifact("qzann", None,
                                                                body_sha256="0" * 64),
             "qzann index base failed checksum"),
            ("manifest_checksum", lambda idx: flip_byte(idx.base_path("qzann"), -3),
             "qzann index base failed manifest checksum"),
            ("manifest_schema_2", lambda idx: idx.rewrite_commit({"qzann.schema_version": 2}),
             "unsupported qzann index manifest schema version"),
            ("base_schema_2", lambda idx: idx.reencode_artifact("qzann", None, schema_version=2),
             "unsupported qzann index base schema version"),
            ("state_without_ann",
             lambda idx: idx.reencode_artifact("json", None, mutate=lambda p: p.pop("ann")),
             None),
            ("negative_dim", lambda idx: idx.reencode_artifact(
                "qzann", None, mutate=lambda b: b.update(dim=-1)),
             "qzann index base has a negative dim"),
            ("no_fingerprint", lambda idx: idx.reencode_artifact(
                "qzann", None, mutate=lambda b: b.update(calibration_fingerprint=-1)),
             "qzann index base is missing calibration_fingerprint"),
            ("postings_not_array", lambda idx: idx.reencode_artifact(
                "qzann", None, mutate=lambda b: b.update(postings={})),
             "qzann index postings must be an array of clusters"),
            ("cluster_not_array", lambda idx: idx.reencode_artifact(
                "qzann", None, mutate=lambda b: b["postings"].append("x")),
             "qzann index cluster must be an array of chunk ids"),
            ("chunk_id_number", lambda idx: idx.reencode_artifact(
                "qzann", None, mutate=lambda b: b["postings"][0].append(7)),
             "qzann index chunk id must be a string"),
            ("body_array", lambda idx: idx.reencode_artifact(
                "qzann", None, transform=lambda b: [b]),
             "qzann index base body must be a JSON object"),
            ("base_missing", lambda idx: idx.base_path("qzann").unlink(),
             "g1.qzann could not be read"),
            ("base_missing_no_sha", lambda idx: (idx.base_path("qzann").unlink(),
                                                 idx.rewrite_commit({"qzann.base.sha256": ""})),
             None)):
        def _ann(d: Path, fn: Callable = fn, message: str | None = message) -> dict:
            idx = _small(d)
            fn(idx)
            return _ok(idx, ann_loaded=False, ann_error_substring=message or "")
        cases.append((f"ok_ann_{name}", _ann, None))

    # ---- legacy layout
    @add("ok_legacy_state_only")
    def _legacy_state(d: Path) -> dict:
        write_legacy(d, "main", {"document_hashes": {"a": "1", "b": "2"},
                                 "chunks": [{"chunk_id": "a#0"}]})
        return _legacy_ok(2, 1, 0)

    @add("ok_legacy_with_text")
    def _legacy_text(d: Path) -> dict:
        write_legacy(d, "main", {"document_hashes": {"a": "1"}, "chunks": []},
                     {"a": "alpha é", "b": "beta"}, compress=True, qzim=b"QZIM")
        return _legacy_ok(1, 0, 2)

    add("err_legacy_state_corrupt", _err("legacy top-level state snapshot is corrupt",
                                         exact=False))(
        lambda d: write_legacy(d, "main", None, state_text="{nope"))
    add("err_legacy_state_not_utf8", _err("legacy top-level state snapshot could not be read",
                                          exact=False))(
        lambda d: write_legacy(d, "main", None, state_text=b'{"a": "\xff"}'))
    add("err_legacy_text_schema_2", _err("unsupported document text base schema version"))(
        lambda d: write_legacy(d, "main", {}, {"a": "x"}, schema_version=2))
    add("err_no_persisted_store", _err("no persisted store found for index key main",
                                       code="InvalidArgument"))(lambda d: d.mkdir(exist_ok=True))

    # ---- commit manifest
    raw_commit("err_commit_corrupt", _err("commit manifest is corrupt", exact=False), b"{nope")
    raw_commit("err_commit_not_utf8", _err("commit manifest could not be read", exact=False),
               b'{"body": "\xff"}')
    raw_commit("err_commit_not_object", _err("commit manifest is not a JSON object"), b"[1]")
    damage("err_commit_schema_2", _err("unsupported commit manifest schema version"),
           lambda idx: write_commit_manifest(idx.root, idx.key, idx.body, schema_version=2))
    damage("err_commit_schema_float", _err("unsupported commit manifest schema version"),
           lambda idx: write_commit_manifest(idx.root, idx.key, idx.body, schema_version=1.0))
    damage("err_commit_schema_missing", _err("unsupported commit manifest schema version"),
           lambda idx: write_commit_manifest(idx.root, idx.key, idx.body, schema_version=OMIT))
    damage("err_commit_empty_sha", _err("commit manifest is missing its body or checksum"),
           lambda idx: write_commit_manifest(idx.root, idx.key, idx.body, body_sha256=""))
    damage("err_commit_body_array", _err("commit manifest is missing its body or checksum"),
           lambda idx: write_commit_manifest(idx.root, idx.key, [idx.body]))
    damage("err_commit_checksum", _err("commit manifest failed body checksum"),
           lambda idx: write_commit_manifest(idx.root, idx.key, idx.body,
                                             body_sha256=body_sha256_hex(idx.body).upper()))
    damage("err_commit_edited_body", _err("commit manifest failed body checksum"),
           lambda idx: idx.rewrite_commit({"generation": 99},
                                          body_sha256=body_sha256_hex(idx.body)))
    commit_edit("err_body_missing_index_key", _err("commit manifest body is missing index_key"),
                {"index_key": OMIT})
    commit_edit("err_body_index_key_number", _err("commit manifest body is missing index_key"),
                {"index_key": 7})
    commit_edit("err_text_raw_layout", _err(
        "unsupported pre-journal raw-text layout (no journaled base); the Python reader must "
        "migrate this store", code="InvalidArgument"), {"qztext": {"present": True}})

    # ---- state journal
    commit_edit("err_state_manifest_not_object", _err("state journal manifest must be a JSON "
                                                      "object"), {"json": 5}, journals=False)
    damage("err_state_base_manifest_checksum",
           _err("state journal base snapshot failed manifest checksum"),
           lambda idx: flip_byte(idx.base_path("json"), 3))
    damage("err_state_base_missing_with_sha", _err("g1.json could not be read", exact=False),
           lambda idx: idx.base_path("json").unlink())
    damage("err_state_base_missing", _err("state journal base snapshot could not be read",
                                          exact=False),
           lambda idx: (idx.base_path("json").unlink(),
                        idx.rewrite_commit({"json.base.sha256": OMIT})))
    reenc("err_state_base_corrupt", _err("state journal base snapshot is corrupt", exact=False),
          "json", None, text="{nope")
    reenc("err_state_base_array", _err("state journal base snapshot must be a JSON object"),
          "json", None, text="[]")
    for member, message in (("document_hashes", "state document hashes must be an object"),
                            ("document_chunk_ids",
                             "state document chunk ids must be an object"),
                            ("document_metadata", "state document metadata must be an object")):
        reenc(f"err_state_{member}_not_object", _err(message), "json", None,
              mutate=lambda p, member=member: p.update({member: []}))
    commit_edit("err_state_entry_not_object",
                _err("state journal delta manifest entry must be a JSON object"),
                {"json.deltas.0": "x"})
    commit_edit("err_state_seq_order", _err("state journal manifest has out-of-order segments"),
                {"json.deltas.1.seq": 2})
    commit_edit("err_state_seq_missing",
                _err("state journal manifest has out-of-order segments"),
                {"json.deltas.0.seq": OMIT})
    commit_edit("err_state_segment_missing", _err("state journal segment is missing: ../x"),
                {"json.deltas.0.file_name": "../x"})
    damage("err_state_segment_manifest_checksum",
           _err("state journal segment failed manifest checksum"),
           lambda idx: flip_byte(idx.artifact_path("json", 0), -2))
    reenc("err_state_segment_magic", _err("not a state journal segment: ", exact=False), "json",
          magic=MAGIC_MV_DELTA)
    damage("err_state_segment_short", _err("not a state journal segment: ", exact=False),
           lambda idx: idx.replace_artifact("json", 0, b"EEJSD001\0\0"))
    reenc("err_state_header_truncated", _err("state journal segment header is truncated"),
          "json", header_len=1 << 40)
    reenc("err_state_header_len_overflow", _err("state journal segment header is truncated"),
          "json", header_len=(1 << 64) - 1)
    reenc("err_state_header_corrupt", _err("state journal segment header is corrupt",
                                           exact=False), "json", header_text="{nope")
    reenc("err_state_header_not_object",
          _err("state journal segment header must be a JSON object"), "json", header_text="[]")
    reenc("err_state_header_schema", _err("unsupported state journal segment schema version"),
          "json", schema_version=2)
    reenc("err_state_body_len_missing", _err("state journal segment body length is missing"),
          "json", body_bytes=OMIT)
    reenc("err_state_body_len_negative", _err("state journal segment body length is missing"),
          "json", body_bytes=-1)
    reenc("err_state_body_truncated", _err("state journal segment body is truncated"), "json",
          body_bytes=1 << 30)
    reenc("err_state_body_checksum", _err("state journal segment body failed checksum"),
          "json", body_sha256="0" * 64)
    reenc("err_state_body_sha_missing", _err("state journal segment body failed checksum"),
          "json", body_sha256=OMIT)
    reenc("err_state_body_corrupt", _err("state journal segment body is corrupt", exact=False),
          "json", body_text="{nope")
    reenc("err_state_body_not_object", _err("state journal segment body must be a JSON object"),
          "json", body_text="[]")
    for member in ("upserted_documents", "deleted_document_ids", "state_header"):
        reenc(f"err_state_body_missing_{member}",
              _err(f"state journal segment is missing field: {member}"), "json",
              mutate=lambda b, member=member: b.pop(member))
    reenc("err_state_upsert_not_object",
          _err("state journal upserted document must be a JSON object"), "json",
          mutate=lambda b: b["upserted_documents"].append(5))
    reenc("err_state_document_count", _err("state journal replay rejected: document count "
                                           "mismatch"), "json",
          header_overrides={"document_count_after": 12345})
    reenc("err_state_chunk_count", _err("state journal replay rejected: chunk count mismatch"),
          "json", header_overrides={"chunk_count_after": 12345})

    # ---- vector index deltas
    commit_edit("err_qzim_manifest_not_object",
                _err("Quazel delta manifest must be a JSON object"), {"qzim": 5},
                journals=False)
    commit_edit("err_qzim_manifest_schema", _err("unsupported Quazel delta manifest schema "
                                                 "version"), {"qzim.schema_version": OMIT})
    damage("err_qzim_base_checksum", _err("Quazel base snapshot failed manifest checksum"),
           lambda idx: flip_byte(idx.base_path("qzim"), -1))
    commit_edit("err_qzim_entry_not_object",
                _err("Quazel delta manifest entry must be a JSON object"), {"qzim.deltas.0": 1})
    commit_edit("err_qzim_seq_order", _err("Quazel delta manifest has out-of-order segments"),
                {"qzim.deltas.0.seq": -1})
    commit_edit("err_qzim_segment_missing", _err("Quazel delta segment is missing: nope.qzd"),
                {"qzim.deltas.1.file_name": "nope.qzd"})
    commit_edit("err_qzim_segment_checksum",
                _err("Quazel delta segment failed checksum: 00000003.qzd"),
                {"qzim.deltas.1.sha256": ""})
    reenc("err_qzim_magic", _err("not a Quazel delta segment: ", exact=False), "qzim",
          magic=MAGIC_MV_DELTA)
    reenc("err_qzim_header_truncated", _err("Quazel delta segment header is truncated"), "qzim",
          header_len=1 << 20)
    reenc("err_qzim_header_corrupt", _err("Quazel delta segment header is corrupt",
                                          exact=False), "qzim", header_text='{"a": 1} x')
    reenc("err_qzim_header_not_object", _err("Quazel delta segment header must be a JSON "
                                             "object"), "qzim", header_text="7")
    reenc("err_qzim_header_schema", _err("unsupported Quazel delta segment schema version"),
          "qzim", schema_version="1")
    reenc("err_qzim_spec_not_object", _err("Quazel delta array spec must be a JSON object"),
          "qzim", header_overrides={"arrays.0": "upsert_stable_ids"})
    reenc("err_qzim_nbytes_missing", _err("Quazel delta array byte count is missing"), "qzim",
          spec_overrides={"upsert_codes": {"nbytes": 1.5}})
    reenc("err_qzim_array_truncated", _err("Quazel delta array is truncated"), "qzim",
          spec_overrides={"removed_stable_ids": {"nbytes": 1 << 20}})
    reenc("err_qzim_array_checksum", _err("Quazel delta array upsert_codes failed checksum"),
          "qzim", spec_overrides={"upsert_codes": {"sha256": "0" * 64}})
    reenc("err_qzim_missing_array", _err("Quazel delta segment is missing upsert_scales"),
          "qzim", missing=["upsert_scales"])
    reenc("err_qzim_array_unnamed", _err("Quazel delta array is missing its name"), "qzim",
          mutate=lambda items: items.append(("", b"extra")))

    # ---- document text
    commit_edit("err_text_manifest_schema", _err("unsupported document text manifest schema "
                                                 "version"), {"qztext.schema_version": 1})
    damage("err_text_base_manifest_checksum",
           _err("document text base failed manifest checksum"),
           lambda idx: flip_byte(idx.base_path("qztext"), -1), compress_text=True)
    reenc("err_text_base_decompress", _err("document text base could not be decompressed",
                                           exact=False), "qztext", None,
          text=b"", compress=False, trailing=ZSTD_MAGIC + b"\0\0\0garbage")
    reenc("err_text_base_corrupt", _err("document text base is corrupt", exact=False),
          "qztext", None, text="{nope")
    reenc("err_text_base_not_object", _err("document text base must be a JSON object"),
          "qztext", None, text="[]")
    reenc("err_text_base_schema", _err("unsupported document text base schema version"),
          "qztext", None, schema_version=2.0)
    damage("err_text_base_body_missing", _err("document text base body is missing"),
           lambda idx: idx.replace_artifact("qztext", None, envelope_bytes(OMIT, 2)))
    reenc("err_text_base_body_not_object", _err("document text base body must be a JSON object"),
          "qztext", None, transform=lambda b: [b])
    reenc("err_text_base_checksum", _err("document text base failed checksum"), "qztext", None,
          body_sha256="0" * 64, compress_text=True)
    reenc("err_text_base_documents", _err("document text base documents must be an object"),
          "qztext", None, mutate=lambda b: b.update(documents=[]))
    commit_edit("err_text_entry_not_object",
                _err("document text delta manifest entry must be a JSON object"),
                {"qztext.deltas.1": None})
    commit_edit("err_text_seq_order", _err("document text manifest has out-of-order segments"),
                {"qztext.deltas.0.seq": 3})
    commit_edit("err_text_segment_missing", _err("document text segment is missing: ."),
                {"qztext.deltas.0.file_name": "."})
    commit_edit("err_text_segment_empty_sha",
                _err("document text segment failed checksum: 00000002.json"),
                {"qztext.deltas.0.sha256": ""})
    reenc("err_text_segment_decompress", _err("document text segment could not be "
                                              "decompressed", exact=False), "qztext", 0,
          text=b"", compress=False, trailing=ZSTD_MAGIC + b"\x00")
    reenc("err_text_segment_corrupt", _err("document text segment is corrupt", exact=False),
          "qztext", 0, text="{nope", compress_text=True)
    reenc("err_text_segment_not_object", _err("document text segment must be a JSON object"),
          "qztext", 0, text='"x"')
    reenc("err_text_segment_schema", _err("unsupported document text segment schema version"),
          "qztext", 0, schema_version=1)
    reenc("err_text_segment_body_array", _err("document text segment body is missing"),
          "qztext", 0, transform=lambda b: [b])
    reenc("err_text_segment_checksum", _err("document text segment failed checksum"),
          "qztext", 0, overrides={"body.upserted": {}})

    # ---- lexical index
    commit_edit("err_lex_manifest_not_object", _err("lexical index manifest must be a JSON "
                                                    "object"), {"qzlex": "x"}, journals=False)
    commit_edit("err_lex_manifest_schema", _err("unsupported lexical index manifest schema "
                                                "version"), {"qzlex.schema_version": 2})
    damage("err_lex_base_manifest_checksum", _err("lexical index base failed manifest checksum"),
           lambda idx: flip_byte(idx.base_path("qzlex"), 10))
    reenc("err_lex_base_corrupt", _err("lexical index base is corrupt", exact=False), "qzlex",
          None, text="{nope")
    reenc("err_lex_base_not_object", _err("lexical index base must be a JSON object"), "qzlex",
          None, text="[]")
    reenc("err_lex_base_schema", _err("unsupported lexical index base schema version"), "qzlex",
          None, schema_version=OMIT)
    damage("err_lex_base_body_missing", _err("lexical index base body is missing"),
           lambda idx: idx.replace_artifact("qzlex", None, envelope_bytes(OMIT, 1)))
    reenc("err_lex_base_checksum", _err("lexical index base failed checksum"), "qzlex", None,
          overrides={"body.documents.zzz": [["x"]]})
    reenc("err_lex_base_body_not_object", _err("lexical index base body must be a JSON object"),
          "qzlex", None, transform=lambda b: "text")
    reenc("err_lex_base_documents", _err("lexical index base documents must be an object"),
          "qzlex", None, mutate=lambda b: b.update(documents=None))
    reenc("err_lex_token_lists", _err("lexical index token lists must be a list of chunks"),
          "qzlex", None, mutate=lambda b: b["documents"].update({"doc-000000": "text"}))
    reenc("err_lex_chunk", _err("lexical index chunk must be a list of tokens"), "qzlex", None,
          mutate=lambda b: b["documents"]["doc-000000"].append("text"))
    commit_edit("err_lex_entry_not_object",
                _err("lexical index delta manifest entry must be a JSON object"),
                {"qzlex.deltas.0": []})
    commit_edit("err_lex_seq_order", _err("lexical index manifest has out-of-order segments"),
                {"qzlex.deltas.1.seq": 1.5})
    commit_edit("err_lex_segment_missing", _err("lexical index segment is missing: a\\b"),
                {"qzlex.deltas.0.file_name": "a\\b"})
    damage("err_lex_segment_checksum", _err("lexical index segment failed checksum: "
                                            "00000003.json"),
           lambda idx: flip_byte(idx.artifact_path("qzlex", 1), 20))
    reenc("err_lex_segment_zstd", _err("lexical index segment could not be read", exact=False),
          "qzlex", 0, compress=True)
    reenc("err_lex_segment_corrupt", _err("lexical index segment is corrupt", exact=False),
          "qzlex", 0, text="{nope")
    reenc("err_lex_segment_not_object", _err("lexical index segment must be a JSON object"),
          "qzlex", 0, text="null")
    reenc("err_lex_segment_schema", _err("unsupported lexical index segment schema version"),
          "qzlex", 0, schema_version=2)
    reenc("err_lex_segment_body_missing", _err("lexical index segment body is missing"),
          "qzlex", 0, overrides={"body": OMIT})
    reenc("err_lex_segment_checksum_envelope", _err("lexical index segment failed checksum"),
          "qzlex", 0, body_sha256="")
    reenc("err_lex_segment_token_lists",
          _err("lexical index token lists must be a list of chunks"), "qzlex", 0,
          mutate=lambda b: b["upserted"].update({"doc-new": {}}))

    # ---- multi-vector
    commit_edit("err_mv_manifest_not_object", _err("multi-vector manifest must be a JSON "
                                                   "object"), {"qzmv": []}, journals=False)
    commit_edit("err_mv_manifest_schema", _err("unsupported multi-vector manifest schema "
                                               "version"), {"qzmv.schema_version": 0})
    damage("err_mv_base_manifest_checksum", _err("multi-vector base failed manifest checksum"),
           lambda idx: flip_byte(idx.base_path("qzmv"), -1))
    for label, delta in (("base", None), ("segment", 0)):
        what = f"multi-vector {label}"
        reenc(f"err_mv_{label}_magic", _err(f"not a {what}: ", exact=False), "qzmv", delta,
              magic=MAGIC_MV_DELTA if delta is None else MAGIC_MV_BASE)
        reenc(f"err_mv_{label}_header_truncated", _err(f"{what} header is truncated"), "qzmv",
              delta, header_len=1 << 33)
        reenc(f"err_mv_{label}_header_corrupt", _err(f"{what} header is corrupt", exact=False),
              "qzmv", delta, header_text="{")
        reenc(f"err_mv_{label}_header_not_object", _err(f"{what} must be a JSON object"),
              "qzmv", delta, header_text="[]")
        reenc(f"err_mv_{label}_schema", _err(f"unsupported {what} schema version"), "qzmv",
              delta, schema_version=-1)
        reenc(f"err_mv_{label}_spec_not_object",
              _err("multi-vector document spec must be a JSON object"), "qzmv", delta,
              header_overrides={"documents.0": 1})
        reenc(f"err_mv_{label}_id_missing", _err(f"{what} document is missing its id"), "qzmv",
              delta, spec_overrides={0: {"id": ""}})
        reenc(f"err_mv_{label}_nbytes_missing", _err(f"{what} document byte count is missing"),
              "qzmv", delta, spec_overrides={0: {"nbytes": OMIT}})
        reenc(f"err_mv_{label}_blob_truncated", _err(f"{what} document blob is truncated"),
              "qzmv", delta, cut=1)
    reenc("err_mv_base_blob_checksum", _err("multi-vector base document doc-000000 failed "
                                            "checksum"), "qzmv", None,
          blob_overrides={"doc-000000": b"\0" * 32})
    @add("err_mv_segment_blob_checksum")
    def _mv_seg_blob(d: Path) -> dict:
        idx = _small(d)
        _, header, _ = decode_mv_file(idx.artifact_path("qzmv", 0).read_bytes())
        idx.reencode_artifact("qzmv", 0, spec_overrides={0: {"sha256": OMIT}})
        doc_id = header["documents"][0]["id"]
        return _err(f"multi-vector segment document {doc_id} failed checksum")
    commit_edit("err_mv_entry_not_object",
                _err("multi-vector delta manifest entry must be a JSON object"),
                {"qzmv.deltas.0": 0})
    commit_edit("err_mv_seq_order", _err("multi-vector manifest has out-of-order segments"),
                {"qzmv.deltas.1.seq": "9"})
    commit_edit("err_mv_segment_missing", _err("multi-vector segment is missing: "),
                {"qzmv.deltas.0.file_name": ""})
    commit_edit("err_mv_segment_checksum", _err("multi-vector segment failed checksum: "
                                                "00000002.mvd"),
                {"qzmv.deltas.0.sha256": "0" * 64})
    return cases


def _with_wal(idx: VeskanIndex) -> dict:
    return _ok(idx, wal=_wal_expect(write_wal(idx.root, idx.key, sample_wal_records(idx),
                                              lsn_start=idx.applied_lsn + 1)))


def _wal_expect(wal: WalFile) -> dict:
    return {"expect_ok": True, "expect_error_substring": "", "expect_error_exact": False,
            "record_count": wal.record_count, "valid_len": wal.valid_len, "file_len": wal.size}


def _wal_err(message: str, exact: bool = True) -> dict:
    return {"expect_ok": False, "expect_error_substring": message, "expect_error_exact": exact,
            "record_count": 0, "valid_len": 0, "file_len": 0}


def _legacy_ok(documents: int, chunks: int, texts: int) -> dict:
    return {"expect_ok": True, "document_count": documents, "chunk_count": chunks,
            "text_documents": texts, "lexical_documents": 0, "multivec_documents": 0,
            "ann_loaded": False, "generation": 0, "applied_lsn": 0, "base_epoch": 0,
            "legacy": True}


_CASE_DEFAULTS = {"expect_ok": True, "expect_error_substring": "", "expect_error_code": "",
                  "expect_error_exact": False, "document_count": 0, "chunk_count": 0,
                  "text_documents": 0, "lexical_documents": 0, "multivec_documents": 0,
                  "ann_loaded": False, "generation": 0, "applied_lsn": 0, "base_epoch": 0,
                  "legacy": False, "ann_error_substring": "", "wal": None}


def write_fixtures(outdir: str | os.PathLike) -> list[dict]:
    """Writes every fixture case under ``outdir`` and ``outdir/cases.json``."""
    from .reference_reader import transfer_refusal  # noqa: PLC0415 - avoids an import cycle

    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    cases = []
    for name, build, expect in _case_table():
        d = outdir / name
        if d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
        result = build(d)
        if expect is None:
            expect = result if isinstance(result, dict) else _ok(result)
        case = {"name": name, "dir": name, "key": "main", **_CASE_DEFAULTS}
        case.update(expect)
        refusal = transfer_refusal(d, case["key"])
        case["pull_error_substring"] = refusal or (
            "" if case["expect_ok"] else case["expect_error_substring"])
        cases.append(case)
    write_bytes_atomic(outdir / "cases.json", json.dumps(cases, indent=2, sort_keys=True) + "\n")
    return cases


def main(argv: list[str] | None = None) -> int:
    import argparse  # noqa: PLC0415

    parser = argparse.ArgumentParser(prog="python3 -m support.veskan_writer")
    sub = parser.add_subparsers(dest="command", required=True)
    fx = sub.add_parser("fixtures", help="write the fixture cases and cases.json")
    fx.add_argument("outdir")
    sm = sub.add_parser("sample", help="write one sample index")
    sm.add_argument("outdir")
    sm.add_argument("--key", default="main")
    sm.add_argument("--docs", type=int, default=20)
    sm.add_argument("--commits", type=int, default=3)
    sm.add_argument("--seed", type=int, default=0)
    sm.add_argument("--compress-text", action="store_true")
    sm.add_argument("--big-bytes", type=int, default=0)
    sm.add_argument("--wal", action="store_true")
    args = parser.parse_args(argv)
    if args.command == "fixtures":
        cases = write_fixtures(args.outdir)
        print(f"wrote {len(cases)} fixture cases to {args.outdir}")
    else:
        idx = make_sample(args.outdir, args.key, docs=args.docs, commits=args.commits,
                          seed=args.seed, compress_text=args.compress_text,
                          big_artifact_bytes=args.big_bytes, wal=args.wal)
        print(json.dumps({"key": idx.key, "generation": idx.generation,
                          "document_count": idx.expected_document_count,
                          "chunk_count": idx.expected_chunk_count}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
