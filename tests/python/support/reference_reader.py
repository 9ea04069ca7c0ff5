"""A plain Python reading of Veskan generations, straight from the file formats.

It exists to check the writer's fixtures (``cases.json``) against an independent reading of
the file formats, so that a C++ reader failure can be told apart from a fixture mistake. It
is deliberately direct rather than fast. Errors are raised as ``CoreError`` whose ``str`` is
the display form "{code}: {message}".

``load_store(directory, key, flag_a=True, flag_b=False) -> dict`` with the members
document_count, chunk_count, documents, lexical, multivec, ann (dict or None), ann_error,
generation, applied_lsn, base_epoch, legacy, state, wal_records.
``read_wal(path) -> (records, valid_len, file_len)``.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
import zlib
from pathlib import Path
from typing import Any

from . import veskan_writer as vw

STORE_SUFFIX = vw.DELTA_SUFFIX
U64 = 1 << 64
I64 = 1 << 63


class CoreError(Exception):
    def __init__(self, code: str, message: str) -> None:
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


def corrupt(message: str) -> CoreError:
    return CoreError("CorruptStore", message)


def invalid(message: str) -> CoreError:
    return CoreError("InvalidArgument", message)


# -----------------------------------------------------------------

def canonical(value: Any) -> str:
    return json.dumps(value, sort_keys=True)


def body_sha(value: Any) -> str:
    return hashlib.sha256(canonical(value).encode("ascii")).hexdigest()


def get_i64(obj: Any, key: str, default: int) -> int:
    v = obj.get(key) if isinstance(obj, dict) else None
    return v if type(v) is int and -I64 <= v < I64 else default


def get_uint(obj: Any, key: str) -> int | None:
    v = obj.get(key) if isinstance(obj, dict) else None
    return v if type(v) is int and 0 <= v < U64 else None


def get_str(obj: Any, key: str) -> str:
    v = obj.get(key) if isinstance(obj, dict) else None
    return v if isinstance(v, str) else ""


def parse(data: bytes, label: str) -> Any:
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise corrupt(f"{label} is corrupt: {exc}") from None


def read_bytes(path: Path, label: str) -> bytes:
    try:
        return Path(path).read_bytes()
    except OSError as exc:
        raise corrupt(f"{label} could not be read: {exc}") from None


def read_json(path: Path, label: str) -> Any:
    data = read_bytes(path, label)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise corrupt(f"{label} could not be read: {exc}") from None
    try:
        return json.loads(text)
    except ValueError as exc:
        raise corrupt(f"{label} is corrupt: {exc}") from None


def read_maybe_zstd_json(path: Path, label: str) -> Any:
    data = read_bytes(path, label)
    if len(data) >= 4 and data[:4] == vw.ZSTD_MAGIC:
        try:
            data = vw.zstd_decompress(data)
        except Exception as exc:  # noqa: BLE001 - any decoder failure
            raise corrupt(f"{label} could not be decompressed: {exc}") from None
    return parse(data, label)


def sha_file(path: Path) -> str:
    try:
        return hashlib.sha256(Path(path).read_bytes()).hexdigest()
    except OSError as exc:
        raise corrupt(f"{path} could not be read: {exc}") from None


def verify_file_sha256(path: Path, expected: str, label: str) -> None:
    if expected and sha_file(path) != expected:
        raise corrupt(f"{label} failed manifest checksum")


def read_checksummed_body(path: Path, version: int, kind: str) -> Any:
    label = f"{kind} base"
    doc = read_json(path, label)
    if not isinstance(doc, dict):
        raise corrupt(f"{label} must be a JSON object")
    if get_i64(doc, "schema_version", -1) != version:
        raise corrupt(f"unsupported {kind} base schema version")
    if "body" not in doc:
        raise corrupt(f"{kind} base body is missing")
    if get_str(doc, "body_sha256") != body_sha(doc["body"]):
        raise corrupt(f"{kind} base failed checksum")
    return doc["body"]


def validate_sidecar_manifest(base: Path, manifest: Any, version: int, kind: str) -> None:
    label = f"{kind} manifest"
    if not isinstance(manifest, dict):
        raise corrupt(f"{label} must be a JSON object")
    if get_i64(manifest, "schema_version", -1) != version:
        raise corrupt(f"unsupported {kind} manifest schema version")
    if isinstance(manifest.get("base"), dict):
        verify_file_sha256(base, get_str(manifest["base"], "sha256"), f"{kind} base")


def plain_name(name: str) -> bool:
    return bool(name) and "/" not in name and "\\" not in name and name not in (".", "..")


def delta_entries(manifest: dict, base: Path, store: str, what: str):
    """Shared steps of the four delta readers: entry shape, seq order, safe existing file."""
    ddir = base.with_name(base.name + STORE_SUFFIX[store])
    deltas = manifest.get("deltas")
    last = -1
    for entry in deltas if isinstance(deltas, list) else []:
        if not isinstance(entry, dict):
            yield None, None, None
            return
        seq = get_i64(entry, "seq", -1)
        if seq <= last:
            yield "order", None, None
            return
        name = get_str(entry, "file_name")
        path = ddir / name
        if not plain_name(name) or not path.is_file():
            yield "missing", name, None
            return
        yield entry, name, path
        last = seq


def _framed(data: bytes, magic: bytes, label: str, path: Path, not_a: str) -> tuple[Any, int]:
    if len(data) < 16 or data[:8] != magic:
        raise corrupt(f"{not_a}: {path}")
    (hlen,) = struct.unpack("<Q", data[8:16])
    if 16 + hlen > len(data):
        raise corrupt(f"{label} header is truncated")
    return parse(data[16:16 + hlen], f"{label} header"), 16 + hlen


# -----------------------------------------------------------------

def read_journal_segment(path: Path) -> tuple[dict, dict]:
    data = read_bytes(path, "state journal segment")
    header, pos = _framed(data, vw.MAGIC_JOURNAL, "state journal segment", path,
                          "not a state journal segment")
    if not isinstance(header, dict):
        raise corrupt("state journal segment header must be a JSON object")
    if get_i64(header, "schema_version", -1) != 1:
        raise corrupt("unsupported state journal segment schema version")
    n = get_uint(header, "body_bytes")
    if n is None:
        raise corrupt("state journal segment body length is missing")
    if pos + n > len(data):
        raise corrupt("state journal segment body is truncated")
    raw = data[pos:pos + n]
    if hashlib.sha256(raw).hexdigest() != get_str(header, "body_sha256"):
        raise corrupt("state journal segment body failed checksum")
    body = parse(raw, "state journal segment body")
    if not isinstance(body, dict):
        raise corrupt("state journal segment body must be a JSON object")
    for name in ("upserted_documents", "deleted_document_ids", "state_header"):
        if name not in body:
            raise corrupt(f"state journal segment is missing field: {name}")
    return header, body


def read_base_payload(base: Path, manifest: Any) -> Any:
    if manifest is not None:
        if not isinstance(manifest, dict):
            raise corrupt("state journal manifest must be a JSON object")
        if isinstance(manifest.get("base"), dict):
            verify_file_sha256(base, get_str(manifest["base"], "sha256"),
                               "state journal base snapshot")
    return read_json(base, "state journal base snapshot")


def replay(payload: Any, base: Path, manifest: Any) -> None:
    if not isinstance(manifest, dict):
        raise corrupt("state journal manifest must be a JSON object")
    if not isinstance(payload, dict):
        raise corrupt("state journal base snapshot must be a JSON object")
    chunks = {c["chunk_id"]: c for c in payload.get("chunks", []) if isinstance(c, dict)
              and isinstance(c.get("chunk_id"), str)} if isinstance(payload.get("chunks"),
                                                                    list) else {}
    maps = []
    for member, message in (("document_hashes", "state document hashes must be an object"),
                            ("document_chunk_ids", "state document chunk ids must be an object"),
                            ("document_metadata", "state document metadata must be an object")):
        value = payload.get(member, {})
        if not isinstance(value, dict):
            raise corrupt(message)
        maps.append(value)
    hashes = {k: v if isinstance(v, str) else "" for k, v in maps[0].items()}
    ids = {k: [x for x in v if isinstance(x, str)] if isinstance(v, list) else []
           for k, v in maps[1].items()}
    meta = {k: v if isinstance(v, dict) else {} for k, v in maps[2].items()}
    latest = None
    for entry, name, path in delta_entries(manifest, base, "json", "state journal"):
        if entry is None:
            raise corrupt("state journal delta manifest entry must be a JSON object")
        if entry == "order":
            raise corrupt("state journal manifest has out-of-order segments")
        if entry == "missing":
            raise corrupt(f"state journal segment is missing: {name}")
        verify_file_sha256(path, get_str(entry, "sha256"), "state journal segment")
        header, body = read_journal_segment(path)
        deleted = body["deleted_document_ids"]
        for doc_id in deleted if isinstance(deleted, list) else []:
            if not isinstance(doc_id, str):
                continue
            for cid in ids.pop(doc_id, []):
                chunks.pop(cid, None)
            hashes.pop(doc_id, None)
            meta.pop(doc_id, None)
        ups = body["upserted_documents"]
        for doc in ups if isinstance(ups, list) else []:
            if not isinstance(doc, dict):
                raise corrupt("state journal upserted document must be a JSON object")
            doc_id = get_str(doc, "document_id")
            for cid in ids.get(doc_id, []):
                chunks.pop(cid, None)
            for c in doc.get("chunks", []) if isinstance(doc.get("chunks"), list) else []:
                if isinstance(c, dict) and isinstance(c.get("chunk_id"), str):
                    chunks[c["chunk_id"]] = c
            hashes[doc_id] = get_str(doc, "document_hash")
            cids = doc.get("chunk_ids")
            ids[doc_id] = [x for x in cids if isinstance(x, str)] if isinstance(cids,
                                                                                list) else []
            meta[doc_id] = doc["metadata"] if isinstance(doc.get("metadata"), dict) else {}
        n = get_i64(header, "document_count_after", -1)
        if n >= 0 and n != len(hashes):
            raise corrupt("state journal replay rejected: document count mismatch")
        n = get_i64(header, "chunk_count_after", -1)
        if n >= 0 and n != len(chunks):
            raise corrupt("state journal replay rejected: chunk count mismatch")
        latest = body["state_header"] if isinstance(body["state_header"], dict) else None
    for name, value in (latest or {}).items():
        if name not in vw.JOURNALED_PAYLOAD_MEMBERS:
            payload[name] = value
    payload["chunks"] = [chunks[k] for k in sorted(chunks)]
    payload["document_hashes"] = dict(sorted(hashes.items()))
    payload["document_chunk_ids"] = dict(sorted(ids.items()))
    payload["document_metadata"] = dict(sorted(meta.items()))


# -----------------------------------------------------------------

def read_qzim_segment(path: Path) -> tuple[dict, dict]:
    data = read_bytes(path, "Quazel delta segment")
    header, pos = _framed(data, vw.MAGIC_QZIM_DELTA, "Quazel delta segment", path,
                          "not a Quazel delta segment")
    if not isinstance(header, dict):
        raise corrupt("Quazel delta segment header must be a JSON object")
    if get_i64(header, "schema_version", -1) != 1:
        raise corrupt("unsupported Quazel delta segment schema version")
    arrays = {}
    specs = header.get("arrays")
    for spec in specs if isinstance(specs, list) else []:
        if not isinstance(spec, dict):
            raise corrupt("Quazel delta array spec must be a JSON object")
        n = get_uint(spec, "nbytes")
        if n is None:
            raise corrupt("Quazel delta array byte count is missing")
        if pos + n > len(data):
            raise corrupt("Quazel delta array is truncated")
        name = get_str(spec, "name")
        if hashlib.sha256(data[pos:pos + n]).hexdigest() != get_str(spec, "sha256"):
            raise corrupt(f"Quazel delta array {name} failed checksum")
        arrays[name] = data[pos:pos + n]
        pos += n
    for name in vw.QZIM_REQUIRED_ARRAYS:
        if name not in arrays:
            raise corrupt(f"Quazel delta segment is missing {name}")
    return header, arrays


def validate_qzim(base: Path, manifest: Any) -> tuple[int, int, int]:
    if manifest is None:
        return 0, 0, 0
    if not isinstance(manifest, dict):
        raise corrupt("Quazel delta manifest must be a JSON object")
    if get_i64(manifest, "schema_version", 0) != 1:
        raise corrupt("unsupported Quazel delta manifest schema version")
    if isinstance(manifest.get("base"), dict):
        verify_file_sha256(base, get_str(manifest["base"], "sha256"), "Quazel base snapshot")
    count = ups = rem = 0
    for entry, name, path in delta_entries(manifest, base, "qzim", "Quazel"):
        if entry is None:
            raise corrupt("Quazel delta manifest entry must be a JSON object")
        if entry == "order":
            raise corrupt("Quazel delta manifest has out-of-order segments")
        if entry == "missing":
            raise corrupt(f"Quazel delta segment is missing: {name}")
        if sha_file(path) != get_str(entry, "sha256"):
            raise corrupt(f"Quazel delta segment failed checksum: {name}")
        header, _ = read_qzim_segment(path)
        for spec in header.get("arrays", []) if isinstance(header.get("arrays"), list) else []:
            if not isinstance(spec, dict):
                raise corrupt("Quazel delta array spec must be a JSON object")
            if not get_str(spec, "name"):
                raise corrupt("Quazel delta array is missing its name")
        ups += get_uint(entry, "upsert_rows") or 0
        rem += get_uint(entry, "removed_rows") or 0
        count += 1
    return count, ups, rem


# ----------------------------------------------------------------- Parts 7.3 and 7.4

def read_wrapped_document_map(path: Path, version: int) -> dict:
    doc = read_maybe_zstd_json(path, "document text base")
    if not isinstance(doc, dict):
        raise corrupt("document text base must be a JSON object")
    sv = doc.get("schema_version")
    if not (type(sv) is int and sv == version):
        raise corrupt("unsupported document text base schema version")
    if "body" not in doc:
        raise corrupt("document text base body is missing")
    body = doc["body"]
    if not isinstance(body, dict):
        raise corrupt("document text base body must be a JSON object")
    if body_sha(body) != get_str(doc, "body_sha256"):
        raise corrupt("document text base failed checksum")
    if not isinstance(body.get("documents"), dict):
        raise corrupt("document text base documents must be an object")
    return {k: v if isinstance(v, str) else "" for k, v in body["documents"].items()}


def _envelope_segments(manifest: dict, base: Path, store: str, what: str, version: int,
                       reader):
    for entry, name, path in delta_entries(manifest, base, store, what):
        if entry is None:
            raise corrupt(f"{what} delta manifest entry must be a JSON object")
        if entry == "order":
            raise corrupt(f"{what} manifest has out-of-order segments")
        if entry == "missing":
            raise corrupt(f"{what} segment is missing: {name}")
        if sha_file(path) != get_str(entry, "sha256"):
            raise corrupt(f"{what} segment failed checksum: {name}")
        doc = reader(path, f"{what} segment")
        if not isinstance(doc, dict):
            raise corrupt(f"{what} segment must be a JSON object")
        sv = doc.get("schema_version")
        if not (type(sv) is int and sv == version):
            raise corrupt(f"unsupported {what} segment schema version")
        if not isinstance(doc.get("body"), dict):
            raise corrupt(f"{what} segment body is missing")
        if body_sha(doc["body"]) != get_str(doc, "body_sha256"):
            raise corrupt(f"{what} segment failed checksum")
        yield doc["body"]


def load_text(base: Path, manifest: Any) -> dict:
    if not base.is_file():
        return {}
    if manifest is not None:
        validate_sidecar_manifest(base, manifest, 2, "document text")
    docs = read_wrapped_document_map(base, 2)
    if manifest is None:
        return dict(sorted(docs.items()))
    for body in _envelope_segments(manifest, base, "qztext", "document text", 2,
                                   read_maybe_zstd_json):
        deleted = body.get("deleted")
        for d in deleted if isinstance(deleted, list) else []:
            if isinstance(d, str):
                docs.pop(d, None)
        ups = body.get("upserted")
        for k, v in sorted(ups.items()) if isinstance(ups, dict) else []:
            docs[k] = v if isinstance(v, str) else ""
    return dict(sorted(docs.items()))


def token_lists(value: Any) -> list:
    if not isinstance(value, list):
        raise corrupt("lexical index token lists must be a list of chunks")
    out = []
    for chunk in value:
        if not isinstance(chunk, list):
            raise corrupt("lexical index chunk must be a list of tokens")
        out.append([t if isinstance(t, str) else "" for t in chunk])
    return out


def load_lexical(base: Path, manifest: Any) -> dict:
    if not base.is_file():
        return {}
    if manifest is not None:
        validate_sidecar_manifest(base, manifest, 1, "lexical index")
    body = read_checksummed_body(base, 1, "lexical index")
    if not isinstance(body, dict):
        raise corrupt("lexical index base body must be a JSON object")
    if not isinstance(body.get("documents"), dict):
        raise corrupt("lexical index base documents must be an object")
    lex = {k: token_lists(v) for k, v in sorted(body["documents"].items())}
    if manifest is None:
        return lex
    for seg in _envelope_segments(manifest, base, "qzlex", "lexical index", 1, read_json):
        deleted = seg.get("deleted")
        for d in deleted if isinstance(deleted, list) else []:
            if isinstance(d, str):
                lex.pop(d, None)
        ups = seg.get("upserted")
        for k, v in sorted(ups.items()) if isinstance(ups, dict) else []:
            lex[k] = token_lists(v)
    return dict(sorted(lex.items()))


# -----------------------------------------------------------------

def read_mv_segment(path: Path, magic: bytes, label: str) -> tuple[dict, dict]:
    data = read_bytes(path, label)
    header, pos = _framed(data, magic, label, path, f"not a {label}")
    if not isinstance(header, dict):
        raise corrupt(f"{label} must be a JSON object")
    if get_i64(header, "schema_version", -1) != 1:
        raise corrupt(f"unsupported {label} schema version")
    records = {}
    specs = header.get("documents")
    for spec in specs if isinstance(specs, list) else []:
        if not isinstance(spec, dict):
            raise corrupt("multi-vector document spec must be a JSON object")
        doc_id = get_str(spec, "id")
        if not doc_id:
            raise corrupt(f"{label} document is missing its id")
        n = get_uint(spec, "nbytes")
        if n is None:
            raise corrupt(f"{label} document byte count is missing")
        if pos + n > len(data):
            raise corrupt(f"{label} document blob is truncated")
        blob = data[pos:pos + n]
        if hashlib.sha256(blob).hexdigest() != get_str(spec, "sha256"):
            raise corrupt(f"{label} document {doc_id} failed checksum")
        patches = get_i64(spec, "patch_count", 0)
        records[doc_id] = vw.MultiVec(get_str(spec, "dtype"), blob, max(0, patches))
        pos += n
    return header, records


def load_multivec(base: Path, manifest: Any) -> dict:
    if not base.is_file():
        return {}
    if manifest is not None:
        validate_sidecar_manifest(base, manifest, 1, "multi-vector")
    _, records = read_mv_segment(base, vw.MAGIC_MV_BASE, "multi-vector base")
    if manifest is None:
        return dict(sorted(records.items()))
    for entry, name, path in delta_entries(manifest, base, "qzmv", "multi-vector"):
        if entry is None:
            raise corrupt("multi-vector delta manifest entry must be a JSON object")
        if entry == "order":
            raise corrupt("multi-vector manifest has out-of-order segments")
        if entry == "missing":
            raise corrupt(f"multi-vector segment is missing: {name}")
        if sha_file(path) != get_str(entry, "sha256"):
            raise corrupt(f"multi-vector segment failed checksum: {name}")
        header, seg = read_mv_segment(path, vw.MAGIC_MV_DELTA, "multi-vector segment")
        deleted = header.get("deleted")
        for d in deleted if isinstance(deleted, list) else []:
            if isinstance(d, str):
                records.pop(d, None)
        records.update(seg)
    return dict(sorted(records.items()))


# -----------------------------------------------------------------

def load_ann(base: Path, manifest: Any) -> dict | None:
    if manifest is None or not base.is_file():
        return None
    body = read_checksummed_body(base, 1, "qzann index")
    if not isinstance(body, dict):
        raise corrupt("qzann index base body must be a JSON object")
    dim = body.get("dim")
    if type(dim) is int and dim < 0:
        raise corrupt("qzann index base has a negative dim")
    if get_uint(body, "calibration_fingerprint") is None:
        raise corrupt("qzann index base is missing calibration_fingerprint")
    postings = body.get("postings")
    if not isinstance(postings, list):
        raise corrupt("qzann index postings must be an array of clusters")
    for cluster in postings:
        if not isinstance(cluster, list):
            raise corrupt("qzann index cluster must be an array of chunk ids")
        for cid in cluster:
            if not isinstance(cid, str):
                raise corrupt("qzann index chunk id must be a string")
    return {"algorithm": get_str(body, "algorithm"), "postings": postings,
            "dim": dim if type(dim) is int and 0 < dim < I64 else 0,
            "calibration_fingerprint": body["calibration_fingerprint"]}


# -----------------------------------------------------------------

def read_wal(path: Path) -> tuple[list[dict], int, int]:
    path = Path(path)
    if not path.is_file():
        return [], 0, 0
    try:
        data = path.read_bytes()
    except OSError as exc:
        raise corrupt(f"WAL could not be read: {exc}") from None
    if len(data) < 12:
        return [], 0, len(data)
    if data[:8] != vw.MAGIC_WAL:
        raise corrupt("not a Veskan WAL file (bad magic)")
    (version,) = struct.unpack(">I", data[8:12])
    if version != 1:
        raise corrupt(f"unsupported WAL schema version: {version}")
    records, pos = [], 12
    while pos < len(data):
        if len(data) - pos < 4:
            break
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        end = pos + 4 + length
        if end + 4 > len(data):
            break
        (stored,) = struct.unpack(">I", data[end:end + 4])
        if zlib.crc32(data[pos:end]) & 0xFFFFFFFF != stored:
            if end + 4 == len(data):
                break
            raise corrupt("WAL record failed CRC32 (interior corruption)")
        body = data[pos + 4:end]
        nl = body.find(b"\n")
        if nl < 0:
            raise corrupt("WAL record body is missing its op header")
        try:
            op = body[:nl].decode("utf-8")
        except UnicodeDecodeError as exc:
            raise corrupt(f"WAL record op is not UTF-8: {exc}") from None
        try:
            payload = json.loads(body[nl + 1:].decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            raise corrupt(f"WAL record payload is not valid JSON: {exc}") from None
        if not isinstance(payload, dict):
            raise corrupt("WAL record payload must be a JSON object")
        lsn = payload.pop("lsn", None)
        records.append({"lsn": lsn if type(lsn) is int and 0 <= lsn < U64 else None,
                        "op": op, "payload": payload})
        pos = end + 4
    return records, pos, len(data)


# ----------------------------------------------------------------- Parts 6.2 and 6.3

def read_commit_manifest(path: Path) -> dict | None:
    if not Path(path).is_file():
        return None
    doc = read_json(path, "commit manifest")
    if not isinstance(doc, dict):
        raise corrupt("commit manifest is not a JSON object")
    sv = doc.get("schema_version")
    if not (type(sv) is int and sv == 1):
        raise corrupt("unsupported commit manifest schema version")
    if not isinstance(doc.get("body"), dict) or not get_str(doc, "body_sha256"):
        raise corrupt("commit manifest is missing its body or checksum")
    if body_sha(doc["body"]) != doc["body_sha256"]:
        raise corrupt("commit manifest failed body checksum")
    return doc["body"]


def _counts(state: Any) -> tuple[int, int]:
    hashes = state.get("document_hashes") if isinstance(state, dict) else None
    chunks = state.get("chunks") if isinstance(state, dict) else None
    return (len(hashes) if isinstance(hashes, dict) else 0,
            len(chunks) if isinstance(chunks, list) else 0)


def load_store(directory: str | os.PathLike, key: str, flag_a: bool = True,
               flag_b: bool = False) -> dict:
    directory = Path(directory)
    body = read_commit_manifest(directory / f"{key}.commit.json")
    if body is None:
        if not (directory / f"{key}.json").is_file():
            raise invalid(f"no persisted store found for index key {key}")
        state = read_json(directory / f"{key}.json", "legacy top-level state snapshot")
        text_path = directory / f"{key}.qztext"
        documents = read_wrapped_document_map(text_path, 1) if text_path.is_file() else {}
        docs, chunks = _counts(state)
        return {"document_count": docs, "chunk_count": chunks, "documents": documents,
                "lexical": {}, "multivec": {}, "ann": None, "ann_error": "", "generation": 0,
                "applied_lsn": 0, "base_epoch": 0, "legacy": True, "state": state,
                "wal_records": []}
    index_key = body.get("index_key")
    if not isinstance(index_key, str) or not index_key:
        raise corrupt("commit manifest body is missing index_key")
    epoch = get_uint(body, "base_epoch") or 0

    def base(store: str) -> Path:
        return directory / f"{index_key}.gen" / f"g{epoch}.{store}"

    def sub(store: str) -> Any:
        return body.get(store)

    state = read_base_payload(base("json"), sub("json"))
    if sub("json") is not None:
        replay(state, base("json"), sub("json"))
    validate_qzim(base("qzim"), sub("qzim"))
    documents: dict = {}
    if sub("qztext") is not None:
        if not (isinstance(sub("qztext"), dict) and "base" in sub("qztext")):
            raise invalid("unsupported pre-journal raw-text layout (no journaled base); the "
                          "Python reader must migrate this store")
        documents = load_text(base("qztext"), sub("qztext"))
    lexical = load_lexical(base("qzlex"), sub("qzlex")) if sub("qzlex") is not None else {}
    multivec = load_multivec(base("qzmv"), sub("qzmv")) if sub("qzmv") is not None else {}
    ann, ann_error = None, ""
    if sub("qzann") is not None and isinstance(state, dict) and "ann" in state:
        try:
            validate_sidecar_manifest(base("qzann"), sub("qzann"), 1, "qzann index")
            ann = load_ann(base("qzann"), sub("qzann"))
        except CoreError as exc:
            ann_error = exc.message
    wal_records: list = []
    if not flag_a and flag_b:
        wal_records = read_wal(directory / f"{index_key}.wal")[0]
    docs, chunks = _counts(state)
    generation = get_uint(body, "generation") or 0
    lsn = get_uint(body, "applied_lsn")
    return {"document_count": docs, "chunk_count": chunks, "documents": documents,
            "lexical": lexical, "multivec": multivec, "ann": ann, "ann_error": ann_error,
            "generation": generation, "applied_lsn": generation if lsn is None else lsn,
            "base_epoch": epoch, "legacy": False, "state": state, "wal_records": wal_records}


# ----------------------------------------------------------------- Parts 5.1 and 5.3

def transfer_refusal(directory: str | os.PathLike, key: str) -> str:
    """What refuses a pull (or push) of ``key`` from ``directory`` before the engine open:
    the generation inventory or a pinned artifact that is missing or does not match
    its recorded digest. Returns a substring of that error, or "" when the
    transfer itself goes through (pointer damage is reported as by the loader)."""
    directory = Path(directory)
    try:
        body = read_commit_manifest(directory / f"{key}.commit.json")
    except CoreError:
        return ""
    if body is None:
        return ""
    if get_str(body, "index_key") != key:
        return "commit manifest body index_key"
    for name, value in sorted(body.items()):
        if isinstance(value, dict) and "base" in value and name not in vw.STORES:
            return "commit body carries an unknown store sub-manifest"
    epoch = get_uint(body, "base_epoch") or 0
    artifacts = []
    for store in vw.STORES:
        sub = body.get(store)
        if sub is None:
            continue
        if not isinstance(sub, dict):
            return f"{store} sub-manifest is non-null but not a JSON object"
        if not isinstance(sub.get("base"), dict) or not sub["base"]:
            if sub.get("present") is True:
                return f"{store} sub-manifest uses the legacy pre-journal layout"
            return f"{store} sub-manifest is a non-null object without a base"
        base_name = f"g{epoch}.{store}"
        recorded = sub["base"].get("file_name")
        if isinstance(recorded, str) and recorded and recorded != base_name:
            return f"{store} base file_name"
        artifacts.append((f"{key}.gen/{base_name}", get_str(sub["base"], "sha256")))
        deltas = sub.get("deltas")
        for entry in deltas if isinstance(deltas, list) else []:
            if not isinstance(entry, dict):
                return f"{store} sub-manifest has a non-object delta entry"
            name = get_str(entry, "file_name")
            if not plain_name(name):
                return f"{store} sub-manifest has an unsafe artifact file name"
            artifacts.append((f"{key}.gen/{base_name}{STORE_SUFFIX[store]}/{name}",
                              get_str(entry, "sha256")))
    for name, digest in artifacts:
        path = directory / name
        if not path.is_file():
            return f'artifact "{name}" not found'
        if hashlib.sha256(path.read_bytes()).hexdigest() != digest:
            return f'artifact "{name}" failed checksum'
    return ""
