"""Hostile store files and hostile directories.

A remote whose pointer and artifacts agree (every digest check passes) can still hold store
files built to break the reader: lengths near 2**64, a zstd bomb, JSON nested a hundred thousand
levels deep. Pulling one must end in a CorruptStore error (or succeed where the format allows
the content), in bounded memory, without taking the interpreter down; each pull runs in a child
interpreter whose memory is capped.

A local directory may hold symbolic links planted by someone else, at the names a pull or sync
writes. Whatever happens to the call, nothing outside the directory may be created or changed.
"""
import hashlib
import json
import os
import resource
import stat
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import nimbrook
from support import SANITIZED
from support import veskan_writer as vw

KEY = "main"
ADDRESS_SPACE = 3 << 30
DEPTH = 100_000
DEEP = "[" * DEPTH + "]" * DEPTH
PLACEHOLDER = "@@deep@@"

# ------------------------------------------------------------------------- child interpreter

CHILD = r"""
import json, resource, sys
import nimbrook
op, args = sys.argv[1], json.load(sys.stdin)
try:
    out = {"ok": getattr(nimbrook, op)(*args)}
except Exception as exc:
    out = {"error": type(exc).__name__, "message": str(exc)}
out["maxrss_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(out))
"""


def cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def excerpt(text, part=2000):
    """The start and the end of a long text: a sanitizer report names the fault at its start,
    a Python traceback at its end."""
    return text if len(text) <= 2 * part else f"{text[:part]}\n[...]\n{text[-part:]}"


def sanitizer_caps():
    """AddressSanitizer reserves terabytes of address space for its shadow memory, so under it
    the cap is the sanitizer's own: an allocation larger than ADDRESS_SPACE, or a resident size
    above it, ends the child with a report."""
    mib = ADDRESS_SPACE >> 20
    options = f"{os.environ.get('ASAN_OPTIONS', '')}:max_allocation_size_mb={mib}" \
              f":hard_rss_limit_mb={mib}"
    return dict(os.environ, ASAN_OPTIONS=options)


def run_capped(op, *args):
    """Runs nimbrook.<op>(*args) in a child with capped memory; returns its outcome.
    The child must end normally: no signal, no abort, no MemoryError."""
    limits = {"env": sanitizer_caps()} if SANITIZED else {"preexec_fn": cap_address_space}
    done = subprocess.run([sys.executable, "-c", CHILD, op], input=json.dumps(args).encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, **limits)
    assert done.returncode == 0, (done.returncode, excerpt(done.stderr.decode(errors="replace")))
    out = json.loads(done.stdout)
    assert out.get("error") != "MemoryError", out
    return out


def check_outcome(out, expect, dst):
    """`expect`: ("exact", message) or ("prefix", (prefixes...), may_succeed)."""
    if expect[0] == "exact":
        assert out.get("error") == "RuntimeError" and out["message"] == expect[1], out
        return
    _, prefixes, may_succeed = expect
    if "ok" in out:
        assert may_succeed, out
        nimbrook.verify(str(dst), KEY)
        return
    assert out["error"] == "RuntimeError" and out["message"].startswith(prefixes), out


# ------------------------------------------------------------------------- crafted content

def wrap_to_zero(encode):
    """encode(v) returns file bytes whose header carries the length v of the part that follows
    the header; returns the file for the v that makes 16 + header_len + v exactly 2**64."""
    (header_len,) = struct.unpack("<Q", encode(2**64 - 1)[8:16])
    data = encode(2**64 - 16 - header_len)
    assert struct.unpack("<Q", data[8:16])[0] == header_len
    return data


def rle_zstd_frame(total, byte=b"\0"):
    """One zstd frame without a content size whose RLE blocks expand to `total` copies of
    `byte`: four bytes per 128 KiB."""
    block = 128 << 10
    header = b"\x28\xb5\x2f\xfd" + bytes([0x00, (17 - 10) << 3])  # no size; 128 KiB window
    full, rest = divmod(total, block)
    sizes = [block] * full + ([rest] if rest else [])
    body = b"".join(((s << 3) | (1 << 1)).to_bytes(3, "little") + byte for s in sizes[:-1])
    return header + body + ((sizes[-1] << 3) | (1 << 1) | 1).to_bytes(3, "little") + byte


def test_rle_frames_are_what_the_zstd_tool_decodes():
    """Guards the bombs below: a malformed frame would fail for the wrong reason."""
    size = (300 << 10) + 7
    assert vw.zstd_decompress(rle_zstd_frame(size)) == bytes(size)
    assert vw.zstd_decompress(rle_zstd_frame(size, b" ") * 3) == b" " * (3 * size)


def deep_text(value):
    """Canonical JSON of `value` with the string PLACEHOLDER replaced by DEEP."""
    return vw.canonical_json(value).replace(json.dumps(PLACEHOLDER), DEEP)


def deep_envelope(body, schema_version):
    text = deep_text(body)
    return ('{"body": ' + text + ', "body_sha256": "' + vw.sha256_hex(text)
            + f'", "schema_version": {schema_version}}}').encode()


def set_deep_pointer(idx):
    body = dict(idx.body, deep=PLACEHOLDER)
    text = deep_text(body)
    data = '{"body":' + text + ',"body_sha256":"' + vw.sha256_hex(text) + '","schema_version":1}'
    idx.commit_path.write_text(data)


def set_deep_state_base(idx):
    data = idx.base_path("json").read_bytes()
    idx.replace_artifact("json", None, data[:-1] + (',"zz_deep":' + DEEP + "}").encode())


def set_deep_segment_body(idx):
    header, body = vw.decode_journal_segment(idx.artifact_path("json", -1).read_bytes())
    body["upserted_documents"][0]["metadata"]["deep"] = PLACEHOLDER
    text = json.dumps(body, sort_keys=True).replace(json.dumps(PLACEHOLDER), DEEP)
    idx.replace_artifact("json", -1, vw.encode_journal_segment(header, None, body_text=text))


def set_deep_envelope(store, schema_version):
    def damage(idx):
        body = vw.decode_envelope(idx.base_path(store).read_bytes())["body"]
        body["deep"] = PLACEHOLDER
        idx.replace_artifact(store, None, deep_envelope(body, schema_version))
    return damage


def set_deep_mv_header(idx):
    _, header, items = vw.decode_mv_file(idx.base_path("qzmv").read_bytes())
    header["deep"] = PLACEHOLDER
    text = json.dumps(header, sort_keys=True).replace(json.dumps(PLACEHOLDER), DEEP)
    idx.replace_artifact("qzmv", None, vw.encode_mv_file(items, header_text=text))


def reencode(store, delta, **kw):
    return lambda idx: idx.reencode_artifact(store, delta, **kw)


def wrapped(store, delta):
    """Re-encodes one framed artifact so that a length in it wraps the end offset to 0."""
    def damage(idx):
        path = idx.artifact_path(store, delta)
        data = path.read_bytes()
        if store == "json":
            header, body = vw.decode_journal_segment(data)
            new = wrap_to_zero(lambda v: vw.encode_journal_segment(header, body, body_bytes=v))
        elif store == "qzim":
            _, _, arrays = vw.decode_qzim_segment(data)
            new = wrap_to_zero(lambda v: vw.encode_qzim_segment(
                arrays, spec_overrides={0: {"nbytes": v}}))
        else:
            magic, header, items = vw.decode_mv_file(data)
            new = wrap_to_zero(lambda v: vw.encode_mv_file(
                items, magic=magic, deleted=header.get("deleted"),
                spec_overrides={0: {"nbytes": v}}))
        idx.replace_artifact(store, delta, new)
    return damage


def text_bomb(delta, data):
    return lambda idx: idx.replace_artifact("qztext", delta, data)


def exact(message):
    return ("exact", "CorruptStore: " + message)


def corrupt_or_ok(*prefixes, may_succeed=True):
    return ("prefix", tuple("CorruptStore: " + p for p in prefixes), may_succeed)


HUGE = [2**64 - 1, 2**63, 2**64 - 16]
CASES = [
    *[pytest.param(reencode("json", -1, header_len=n),
                   exact("state journal segment header is truncated"), id=f"jsd-header-{n}")
      for n in HUGE],
    *[pytest.param(reencode("qzim", -1, header_len=n),
                   exact("Quazel delta segment header is truncated"), id=f"qzd-header-{n}")
      for n in HUGE],
    *[pytest.param(reencode("qzmv", None, header_len=n),
                   exact("multi-vector base header is truncated"), id=f"mvb-header-{n}")
      for n in HUGE],
    *[pytest.param(reencode("qzmv", -1, header_len=n),
                   exact("multi-vector segment header is truncated"), id=f"mvd-header-{n}")
      for n in HUGE],
    pytest.param(reencode("json", -1, body_bytes=2**64 - 1),
                 exact("state journal segment body is truncated"), id="jsd-body-max"),
    pytest.param(wrapped("json", -1),
                 exact("state journal segment body is truncated"), id="jsd-body-wraps"),
    pytest.param(reencode("qzim", -1, spec_overrides={0: {"nbytes": 2**64 - 1}}),
                 exact("Quazel delta array is truncated"), id="qzd-nbytes-max"),
    pytest.param(wrapped("qzim", -1),
                 exact("Quazel delta array is truncated"), id="qzd-nbytes-wraps"),
    pytest.param(reencode("qzmv", None, spec_overrides={0: {"nbytes": 2**64 - 1}}),
                 exact("multi-vector base document blob is truncated"), id="mvb-nbytes-max"),
    pytest.param(wrapped("qzmv", None),
                 exact("multi-vector base document blob is truncated"), id="mvb-nbytes-wraps"),
    pytest.param(wrapped("qzmv", -1),
                 exact("multi-vector segment document blob is truncated"),
                 id="mvd-nbytes-wraps"),
    # zstd bombs: 16 GiB of zeros from half a megabyte, as one frame and as repeated frames
    pytest.param(text_bomb(-1, rle_zstd_frame(16 << 30)),
                 corrupt_or_ok("document text segment could not be decompressed: ",
                               may_succeed=False), id="text-segment-bomb-16g"),
    pytest.param(text_bomb(None, rle_zstd_frame(64 << 20) * 256),
                 corrupt_or_ok("document text base could not be decompressed: ",
                               may_succeed=False), id="text-base-bomb-frames-16g"),
    pytest.param(text_bomb(-1, rle_zstd_frame(64 << 20)),
                 corrupt_or_ok("document text segment could not be decompressed: ",
                               "document text segment is corrupt: ", may_succeed=False),
                 id="text-segment-bomb-64m"),
    # JSON nested DEPTH levels deep, in documents whose digests all check out
    pytest.param(set_deep_pointer, corrupt_or_ok("commit manifest is corrupt: "),
                 id="deep-pointer"),
    pytest.param(set_deep_state_base, corrupt_or_ok("state journal base snapshot is corrupt: "),
                 id="deep-state-base"),
    pytest.param(set_deep_segment_body, corrupt_or_ok("state journal segment body is corrupt: "),
                 id="deep-journal-segment"),
    pytest.param(set_deep_envelope("qztext", 2), corrupt_or_ok("document text base is corrupt: "),
                 id="deep-text-base"),
    pytest.param(set_deep_envelope("qzlex", 1), corrupt_or_ok("lexical index base is corrupt: "),
                 id="deep-lexical-base"),
    pytest.param(set_deep_envelope("qzann", 1), ("prefix", (), True), id="deep-ann-base"),
    pytest.param(set_deep_mv_header, corrupt_or_ok("multi-vector base header is corrupt: "),
                 id="deep-mv-header"),
]


@pytest.mark.parametrize("damage, expect", CASES)
def test_pull_of_a_hostile_store_file(tmp_path, damage, expect):
    remote = tmp_path / "remote"
    idx = vw.make_sample(remote, KEY, docs=5, commits=1, seed=9, multivec_every=1)
    damage(idx)
    dst = tmp_path / "restored"
    out = run_capped("pull", str(remote), str(dst), KEY)
    check_outcome(out, expect, dst)


def test_deeply_nested_bodies_handed_to_the_module(tmp_path):
    """JSON text passed in by the caller, and a sync sidecar, nested DEPTH levels deep."""
    remote = tmp_path / "remote"
    vw.make_sample(remote, KEY, docs=3, commits=0)
    local = tmp_path / "local"
    local.mkdir()

    body = deep_text({"index_key": KEY, "generation": 1, "deep": PLACEHOLDER})
    out = run_capped("managed_plan", str(local), KEY, "nimbrook://idx", body)
    if "ok" in out:
        assert out["ok"]["remote"]["generation"] == 1, out
    else:
        assert out["error"] == "ValueError", out
        assert out["message"].startswith("remote body is not valid JSON: "), out

    (local / f"{KEY}.nimbrook").write_text(DEEP)
    out = run_capped("sync", str(local), str(remote), KEY)
    assert out.get("ok", {}).get("action") == "pull", out
    assert out["ok"]["sidecar_corrupt"] is True
    nimbrook.verify(str(local), KEY)


# ------------------------------------------------------------------------- planted links

def tree_state(root):
    """Everything under `root` without following links: kind, link target, size, mtime and
    content digest of each entry (directory mtimes show entries added or removed)."""
    out = {".": ("dir", Path(root).lstat().st_mtime_ns)}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            rel = path.relative_to(root).as_posix()
            st = path.lstat()
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", st.st_mtime_ns)
            else:
                out[rel] = ("file", st.st_size, st.st_mtime_ns,
                            hashlib.sha256(path.read_bytes()).hexdigest())
    return out


def link(local, name, target):
    path = local / name
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, path)


# (id, link name inside the local directory, link target inside `outside`, what must happen)
#   "refused": the call fails with the containment error
#   "ok":      the call succeeds; a link at a name the call writes is replaced, not followed
#   "safe":    either, as long as nothing outside changes
DELTA = f"{KEY}.gen/g1.json.json-delta"
LINKS = [
    ("generation-dir", f"{KEY}.gen", "dir", "refused"),
    ("delta-dir-with-segments", DELTA, "dir", "refused"),
    ("artifact", f"{KEY}.gen/g1.json", "victim.txt", "refused"),
    ("artifact-dangling", f"{KEY}.gen/g1.json", "new-artifact", "ok"),
    ("artifact-temp", f"{KEY}.gen/g1.json.tmp", "victim.txt", "ok"),
    ("artifact-temp-dangling", f"{KEY}.gen/g1.json.tmp", "new-temp", "ok"),
    ("pointer", f"{KEY}.commit.json", "victim.txt", "refused"),
    ("pointer-temp", f"{KEY}.commit.json.tmp", "victim.txt", "ok"),
    ("pointer-temp-dangling", f"{KEY}.commit.json.tmp", "new-pointer", "ok"),
    ("journal-manifest", f"{DELTA}/manifest.json", "victim.txt", "safe"),
    ("journal-temp", f"{DELTA}/.manifest.json.tmp", "victim.txt", "ok"),
    ("journal-temp-dangling", f"{DELTA}/.manifest.json.tmp", "new-journal", "ok"),
    ("sidecar", f"{KEY}.nimbrook", "victim.txt", "refused"),
    ("sidecar-dangling", f"{KEY}.nimbrook", "new-sidecar", "ok"),
]


@pytest.fixture
def outside(tmp_path):
    out = tmp_path / "outside"
    (out / "dir").mkdir(parents=True)
    (out / "dir" / "existing.txt").write_text("keep me\n")
    (out / "victim.txt").write_text("do not touch\n")
    return out


def run_op(op, local, remote):
    if op == "pull":
        return nimbrook.pull(str(remote), str(local), KEY)
    if op == "push":
        return nimbrook.push(str(local), str(remote), KEY)
    return nimbrook.sync(str(local), str(remote), KEY)


def check_planted(tmp_path, outside, op, name, target, expect, commits=1):
    """Plants the link, runs `op` and checks the outcome; the local end is empty for a
    transfer into it (pull, sync) and holds the generation for a push."""
    local, remote = tmp_path / "local", tmp_path / "remote"
    source = local if op == "push" else remote
    vw.make_sample(source, KEY, docs=4, commits=commits, seed=2)
    local.mkdir(exist_ok=True)
    link(local, name, outside / target)
    before = tree_state(outside)

    try:
        result, error = run_op(op, local, remote), None
    except (RuntimeError, OSError) as exc:
        result, error = None, exc

    assert tree_state(outside) == before, "a file outside the directory changed"
    if expect == "refused":
        assert isinstance(error, RuntimeError) and "escapes store root" in str(error), error
    elif expect == "ok":
        assert error is None, error
        # A link planted at a temporary file's name is neither followed nor reused: the write
        # goes to a fresh name, and the link may stay where it was.
    if error is None:
        nimbrook.verify(str(local), KEY)
        if op != "push":
            assert result["document_count"] > 0


@pytest.mark.parametrize("op", ["pull", "sync"])
@pytest.mark.parametrize("case_id, name, target, expect", LINKS, ids=[c[0] for c in LINKS])
def test_links_planted_in_the_local_directory(tmp_path, outside, op, case_id, name, target,
                                              expect):
    check_planted(tmp_path, outside, op, name, target, expect)


@pytest.mark.parametrize("case_id, name, target, expect",
                         [c for c in LINKS if c[0].startswith("sidecar")],
                         ids=[c[0] for c in LINKS if c[0].startswith("sidecar")])
def test_links_planted_before_a_push(tmp_path, outside, case_id, name, target, expect):
    check_planted(tmp_path, outside, "push", name, target, expect)


@pytest.mark.parametrize("op", ["pull", "sync"])
def test_delta_dir_link_where_only_the_journal_manifest_is_written(tmp_path, outside, op):
    """A generation without journal segments writes no artifact into the delta directory,
    only its journal manifest: that write must not follow the link either."""
    check_planted(tmp_path, outside, op, DELTA, "dir", "safe", commits=0)
