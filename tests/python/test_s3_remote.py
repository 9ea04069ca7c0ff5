"""Transfers against an S3 remote (the session's moto server). The bucket is examined with
boto3, and a directory remote filled by the same push serves as the reference layout."""

from __future__ import annotations

import copy
import http.client
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from nimbrook import _core
from support import veskan_writer as vw

KEY = "main"
TRANSFER_KEYS = ["index_key", "generation", "artifacts_written", "artifacts_skipped",
                 "bytes_written", "pointer_published"]


# ----------------------------------------------------------------------------- helpers


def redacted(body: dict, include_text: bool = False, include_lexical: bool = False) -> dict:
    out = copy.deepcopy(body)
    if not include_text:
        out["qztext"] = None
    if not include_lexical:
        out["qzlex"] = None
    return out


def pinned(body: dict) -> list[str]:
    epoch = body["base_epoch"]
    names = []
    for store in vw.STORES:
        sub = body.get(store)
        if not sub:
            continue
        stem = f"{KEY}.gen/g{epoch}.{store}"
        names.append(stem)
        names += [f"{stem}.{store}-delta/{d['file_name']}" for d in sub.get("deltas", [])]
    return names


def listing(client, bucket: str) -> dict[str, tuple]:
    """key -> (ETag, LastModified, Size) of every object in the bucket."""
    out = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for obj in page.get("Contents", []):
            out[obj["Key"]] = (obj["ETag"], obj["LastModified"], obj["Size"])
    return out


def versions(client, bucket: str) -> list[tuple[str, str]]:
    listed = client.list_object_versions(Bucket=bucket)
    return sorted((v["Key"], v["VersionId"]) for v in listed.get("Versions", []))


def get(client, bucket: str, key: str) -> bytes:
    return client.get_object(Bucket=bucket, Key=key)["Body"].read()


def tree(root: Path) -> dict:
    return {p.relative_to(root).as_posix(): (p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in sorted(root.rglob("*"))}


def sidecar(root: Path) -> dict:
    return json.loads((root / f"{KEY}.nimbrook").read_text(encoding="utf-8"))


def extra_doc(tag: str) -> dict:
    return {f"doc-{tag}": vw.Doc(f"{tag} body text", [[tag, "token"], ["second", tag]])}


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ----------------------------------------------------------------------------- layout


@pytest.mark.parametrize("target, prefix", [
    ("s3://{b}", ""),
    ("s3://{b}/", ""),
    ("s3://{b}//a/b//", "a/b/"),
    ("s3://{b}/team/idx", "team/idx/"),
])
def test_push_layout_is_the_directory_layout(sample, tmp_path: Path, s3_client, s3_bucket,
                                             target: str, prefix: str) -> None:
    idx = sample("local")
    target = target.format(b=s3_bucket)
    dir_remote = tmp_path / "dir-remote"
    to_s3 = _core.push(str(idx.root), target, KEY)
    to_dir = _core.push(str(idx.root), str(dir_remote), KEY)
    assert list(to_s3) == TRANSFER_KEYS
    assert to_s3 == to_dir

    names = pinned(redacted(idx.body)) + [f"{KEY}.commit.json"]
    objects = listing(s3_client, s3_bucket)
    assert sorted(objects) == sorted(prefix + name for name in names)
    for name in names:
        assert get(s3_client, s3_bucket, prefix + name) == (dir_remote / name).read_bytes(), name
    # the pointer object is the engine's commit manifest of the published (redacted) body
    assert get(s3_client, s3_bucket, prefix + f"{KEY}.commit.json") == \
        vw.commit_manifest_bytes(redacted(idx.body))


def test_pull_from_s3_restores_and_opens(sample, tmp_path: Path, s3_client, s3_bucket,
                                         s3_server) -> None:
    idx = sample("local")
    remote = f"s3://{s3_bucket}/p"
    _core.push(str(idx.root), remote, KEY, include_text=True, include_lexical=True)
    dest = tmp_path / "restored"
    out = _core.pull(remote, str(dest), KEY)
    assert out["artifacts_written"] == len(pinned(idx.body))
    assert (out["document_count"], out["chunk_count"]) == \
        (idx.expected_document_count, idx.expected_chunk_count)
    assert (dest / f"{KEY}.commit.json").read_bytes() == idx.commit_path.read_bytes()
    assert _core.verify(str(dest), KEY)["artifacts_verified"] == len(pinned(idx.body))
    assert sidecar(dest)["remote"] == f"{remote}#endpoint={s3_server}"


def test_push_between_two_s3_prefixes_writes_no_sidecar(sample, tmp_path: Path, s3_client,
                                                        s3_bucket) -> None:
    idx = sample("local")
    _core.push(str(idx.root), f"s3://{s3_bucket}/a", KEY, include_text=True,
               include_lexical=True)
    before = tree(tmp_path)
    out = _core.push(f"s3://{s3_bucket}/a", f"s3://{s3_bucket}/c", KEY)
    assert tree(tmp_path) == before
    view = redacted(idx.body)
    assert (out["artifacts_written"], out["pointer_published"]) == (len(pinned(view)), True)
    objects = listing(s3_client, s3_bucket)
    assert not [k for k in objects if k.endswith(".nimbrook")]
    copied = sorted(k[2:] for k in objects if k.startswith("c/"))
    assert copied == sorted(pinned(view) + [f"{KEY}.commit.json"])
    for name in pinned(view):
        assert get(s3_client, s3_bucket, "c/" + name) == get(s3_client, s3_bucket, "a/" + name)


def test_verify_s3_target(sample, s3_client, s3_bucket) -> None:
    idx = sample("local")
    remote = f"s3://{s3_bucket}/v"
    _core.push(str(idx.root), remote, KEY)
    names = pinned(redacted(idx.body))
    out = _core.verify(remote, KEY)
    assert out == {"index_key": KEY, "generation": idx.generation,
                   "artifacts_verified": len(names),
                   "bytes_verified": sum((idx.root / n).stat().st_size for n in names)}

    victim = f"{KEY}.gen/g1.qzim"
    recorded = idx.body["qzim"]["base"]["sha256"]
    s3_client.put_object(Bucket=s3_bucket, Key=f"v/{victim}", Body=b"damaged")
    with pytest.raises(RuntimeError) as info:
        _core.verify(remote, KEY)
    assert str(info.value) == (f'artifact "{victim}" failed checksum: manifest records '
                               f"{recorded}, computed {vw.sha256_hex(b'damaged')}")


def test_status_and_sync_against_s3(sample, s3_client, s3_bucket) -> None:
    idx = sample("local")
    remote = f"s3://{s3_bucket}/s"
    local = str(idx.root)

    st = _core.status(local, remote, KEY)
    assert (st["classification"], st["in_sync"], st["sidecar_present"]) == \
        ("local_ahead", False, False)
    assert st["artifacts_to_upload"] == len(pinned(redacted(idx.body)))
    assert listing(s3_client, s3_bucket) == {}  # status wrote nothing

    out = _core.sync(local, remote, KEY)
    assert (out["classification"], out["action"]) == ("local_ahead", "push")
    st = _core.status(local, remote, KEY)
    assert (st["classification"], st["in_sync"], st["sidecar_present"]) == ("in_sync", True, True)
    assert (st["artifacts_to_upload"], st["base_generation"]) == (0, idx.generation)
    assert _core.sync(local, remote, KEY)["action"] == "none"

    other = sample("other")
    other.commit(extra_doc("remote"))
    _core.push(str(other.root), remote, KEY)
    out = _core.sync(local, remote, KEY)
    assert (out["classification"], out["action"]) == ("remote_ahead", "pull")
    assert out["generation"] == other.generation
    assert vw.read_commit_body(idx.root, KEY) == redacted(other.body)


def test_repush_sends_no_object(sample, s3_client, s3_bucket) -> None:
    s3_client.put_bucket_versioning(Bucket=s3_bucket,
                                    VersioningConfiguration={"Status": "Enabled"})
    idx = sample("local")
    remote = f"s3://{s3_bucket}/r"
    first = _core.push(str(idx.root), remote, KEY)
    objects, history = listing(s3_client, s3_bucket), versions(s3_client, s3_bucket)

    again = _core.push(str(idx.root), remote, KEY)
    assert (again["artifacts_written"], again["bytes_written"]) == (0, 0)
    assert again["artifacts_skipped"] == first["artifacts_written"]
    assert again["pointer_published"] is False
    assert listing(s3_client, s3_bucket) == objects
    assert versions(s3_client, s3_bucket) == history

    # opting into the text store adds just its objects and a new pointer version
    with_text = _core.push(str(idx.root), remote, KEY, include_text=True)
    text_names = [n for n in pinned(idx.body) if ".qztext" in n]
    assert with_text["artifacts_written"] == len(text_names)
    added = sorted(set(versions(s3_client, s3_bucket)) - set(history))
    assert sorted(k for k, _ in added) == sorted(["r/" + n for n in text_names]
                                                 + [f"r/{KEY}.commit.json"])


# ----------------------------------------------------------------------------- racing writers


class HoldingProxy(ThreadingHTTPServer):
    """Forwards requests to the S3 server; when armed, holds the next PUT of a pointer object
    until released, so another writer can move the pointer inside a compare-and-swap."""

    daemon_threads = True

    def __init__(self, upstream: str) -> None:
        parts = urlsplit(upstream)
        self.upstream = (parts.hostname, parts.port)
        self.armed, self.held, self.release = (threading.Event() for _ in range(3))
        super().__init__(("127.0.0.1", 0), _Forward)

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"


class _Forward(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:
        pass

    def _forward(self) -> None:
        proxy = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if (self.command == "PUT" and self.path.split("?")[0].endswith(f"/{KEY}.commit.json")
                and proxy.armed.is_set()):
            proxy.armed.clear()
            proxy.held.set()
            proxy.release.wait(300)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("expect", "connection")}
        upstream = http.client.HTTPConnection(*proxy.upstream, timeout=120)
        try:
            upstream.request(self.command, self.path, body=body, headers=headers)
            response = upstream.getresponse()
            data = response.read()
        finally:
            upstream.close()
        self.send_response(response.status, response.reason)
        for name, value in response.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection",
                                    "server", "date"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_HEAD = do_POST = do_DELETE = _forward


@pytest.fixture
def holding_proxy(s3_server, monkeypatch):
    proxy = HoldingProxy(s3_server)
    thread = threading.Thread(target=proxy.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("AWS_ENDPOINT", proxy.endpoint)
    yield proxy
    proxy.release.set()
    proxy.shutdown()
    proxy.server_close()


def _from_generation_4(sample, remote: str):
    a = sample("a")
    _core.push(str(a.root), remote, KEY)  # both writers start from generation 4
    a.commit(extra_doc("a"), new_base=True)
    b = sample("b")
    b.commit(extra_doc("b"))
    return a, b, "Some(4)", "Some(4)"


def _from_empty_prefix(sample, remote: str):
    # B rebases once, so its generation lives under g2.* names and never meets A's g1.*
    return sample("a"), sample("b", new_base_at=1), "None", "None"


@pytest.mark.parametrize("start", [_from_generation_4, _from_empty_prefix],
                         ids=["from-generation-4", "from-empty-prefix"])
def test_two_writers_race_on_one_pointer(sample, s3_client, s3_bucket, holding_proxy,
                                         start) -> None:
    remote = f"s3://{s3_bucket}/race"
    a, b, expected, found = start(sample, remote)

    holding_proxy.armed.set()
    result: dict = {}

    def push_a() -> None:
        try:
            result["out"] = _core.push(str(a.root), remote, KEY)
        except BaseException as exc:  # noqa: BLE001 - reported below
            result["error"] = exc
        finally:
            holding_proxy.held.set()  # never leave the main thread waiting

    writer = threading.Thread(target=push_a, daemon=True)
    writer.start()
    holding_proxy.held.wait()  # set by the proxy, or by push_a should it end early
    assert "error" not in result and "out" not in result  # A sits inside its swap

    won = _core.push(str(b.root), remote, KEY)  # reads the same start, swaps first
    assert won["pointer_published"] is True
    winner = get(s3_client, s3_bucket, f"race/{KEY}.commit.json")
    holding_proxy.release.set()
    writer.join()

    assert "out" not in result
    assert type(result["error"]) is RuntimeError
    # the loser reports the generation it had read, not the winner's
    assert str(result["error"]) == (f'pointer "main" compare-and-swap failed: expected '
                                    f"generation {expected}, found {found}")
    assert get(s3_client, s3_bucket, f"race/{KEY}.commit.json") == winner
    assert json.loads(winner)["body"] == redacted(b.body)


# ----------------------------------------------------------------------------- failures


BAD_POINTERS = {
    "not-json": b"garbage",
    "wrong-checksum": vw.commit_manifest_bytes({"index_key": KEY, "generation": 1},
                                               body_sha256="0" * 64),
    "no-body": b'{"body_sha256":"' + b"0" * 64 + b'","schema_version":1}',
}


@pytest.mark.parametrize("damage", list(BAD_POINTERS))
@pytest.mark.parametrize("operation", ["pull", "push"])
def test_damaged_remote_pointer_blocks_transfers(sample, tmp_path: Path, s3_client, s3_bucket,
                                                 damage: str, operation: str) -> None:
    idx = sample("local")
    remote = f"s3://{s3_bucket}/d"
    s3_client.put_object(Bucket=s3_bucket, Key=f"d/{KEY}.commit.json", Body=BAD_POINTERS[damage])
    before = listing(s3_client, s3_bucket)
    local_before = tree(tmp_path)
    with pytest.raises(RuntimeError) as info:
        if operation == "pull":
            _core.pull(remote, str(tmp_path / "fresh"), KEY)
        else:
            _core.push(str(idx.root), remote, KEY)
    assert str(info.value).startswith("CorruptStore: commit manifest")
    assert listing(s3_client, s3_bucket) == before
    assert get(s3_client, s3_bucket, f"d/{KEY}.commit.json") == BAD_POINTERS[damage]
    assert tree(tmp_path) == local_before


@pytest.mark.parametrize("operation", ["push", "pull", "verify", "status", "sync"])
def test_missing_bucket_reports_the_clients_words(sample, tmp_path: Path, s3_server,
                                                  operation: str) -> None:
    idx = sample("local")
    remote = "s3://no-such-bucket-here/p"
    calls = {
        "push": lambda: _core.push(str(idx.root), remote, KEY),
        "pull": lambda: _core.pull(remote, str(tmp_path / "fresh"), KEY),
        "verify": lambda: _core.verify(remote, KEY),
        "status": lambda: _core.status(str(idx.root), remote, KEY),
        "sync": lambda: _core.sync(str(idx.root), remote, KEY),
    }
    before = tree(tmp_path)
    with pytest.raises(RuntimeError) as info:
        calls[operation]()
    assert type(info.value) is RuntimeError
    assert "NoSuchBucket" in str(info.value)
    assert tree(tmp_path) == before


@pytest.mark.parametrize("env", [
    pytest.param({"AWS_ENDPOINT": "http://127.0.0.1:{closed}"}, id="unreachable-endpoint"),
    pytest.param({"AWS_ALLOW_HTTP": None}, id="plain-http-not-allowed"),
    pytest.param({"AWS_ALLOW_HTTP": "false"}, id="plain-http-explicitly-refused"),
])
@pytest.mark.parametrize("operation", ["push", "pull"])
def test_unusable_endpoint_fails_cleanly(sample, tmp_path: Path, s3_client, s3_bucket,
                                         monkeypatch, env: dict, operation: str) -> None:
    idx = sample("local")
    remote = f"s3://{s3_bucket}/u"
    port = closed_port()
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value.format(closed=port))
    before = tree(tmp_path)
    with pytest.raises(RuntimeError) as info:
        if operation == "push":
            _core.push(str(idx.root), remote, KEY)
        else:
            _core.pull(remote, str(tmp_path / "fresh"), KEY)
    assert type(info.value) is RuntimeError
    if "AWS_ENDPOINT" in env:  # the client's words name the endpoint it could not reach
        assert f"127.0.0.1:{port}" in str(info.value)
    assert tree(tmp_path) == before
    assert listing(s3_client, s3_bucket) == {}


# ----------------------------------------------------------------------------- remote identity


@pytest.mark.parametrize("spelling, endpoint_suffix", [
    ("s3://{b}/team/idx", ""),
    ("s3://{b}/team/idx//", "/"),
    ("s3://{b}/team/idx/", "//"),
])
def test_sidecar_names_bucket_prefix_and_endpoint(sample, s3_bucket, s3_server, monkeypatch,
                                                  spelling: str, endpoint_suffix: str) -> None:
    idx = sample("local")
    monkeypatch.setenv("AWS_ENDPOINT", s3_server + endpoint_suffix)
    _core.push(str(idx.root), spelling.format(b=s3_bucket), KEY)
    assert sidecar(idx.root)["remote"] == f"s3://{s3_bucket}/team/idx#endpoint={s3_server}"


def test_base_not_trusted_through_another_endpoint(sample, s3_bucket, s3_server,
                                                   monkeypatch) -> None:
    idx = sample("local")
    remote = f"s3://{s3_bucket}/e"
    _core.sync(str(idx.root), remote, KEY)
    assert _core.status(str(idx.root), remote, KEY)["sidecar_present"] is True
    # the same server, reached under another host name: a different remote identity
    monkeypatch.setenv("AWS_ENDPOINT", s3_server.replace("127.0.0.1", "localhost"))
    st = _core.status(str(idx.root), remote, KEY)
    assert (st["sidecar_present"], st["sidecar_corrupt"], st["base_generation"]) == \
        (False, False, None)
    assert st["classification"] == "in_sync"
