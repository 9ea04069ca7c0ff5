"""Interrupted transfers: a push or pull killed at any moment, or stopped by a failing write,
leaves the destination consistent, and running it again completes the transfer.

The transfer runs in a child interpreter. Consistency means: the destination pointer is absent,
the old body or the new body, and whatever it names is present and verifies; every file under
an artifact's final name holds exactly the pinned bytes; the sync sidecar names the new
generation only once the new generation is fully in place (for a pull: published and with its
journal manifests rewritten).
"""
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import nimbrook
from support import veskan_writer as vw

KEY = "main"
BIG = 2 << 20  # two base files of this size make the transfer last long enough to interrupt
KILLS = 16

# Runs one transfer and prints its outcome as one JSON line.
CHILD = r"""
import json, sys
import nimbrook
op, src, dst, key = sys.argv[1:5]
try:
    if op == "push":
        out = nimbrook.push(src, dst, key, True, True)
    else:
        out = nimbrook.pull(src, dst, key)
    print(json.dumps({"ok": out}))
except Exception as exc:
    print(json.dumps({"error": type(exc).__name__, "message": str(exc)}))
"""

# A parent interpreter that has imported the module once and forks one child per transfer, so
# that the transfers to be killed start at once. Per command line [op, src, dst, key] it
# prints "P <pid>"; the child prints "R" when it starts and "O <outcome>" when done. The child
# is reaped only after the line "reap" arrives (so its pid cannot be reused before the kill),
# then "X <exit code>" follows (negative: the signal that ended it).
FORKER = r"""
import json, os, sys
import nimbrook

def emit(text):
    os.write(1, (text + "\n").encode())

for line in sys.stdin:
    op, src, dst, key = json.loads(line)
    pid = os.fork()
    if pid == 0:
        emit("R")
        try:
            if op == "push":
                out = {"ok": nimbrook.push(src, dst, key, True, True)}
            else:
                out = {"ok": nimbrook.pull(src, dst, key)}
        except Exception as exc:
            out = {"error": type(exc).__name__, "message": str(exc)}
        emit("O " + json.dumps(out))
        os._exit(0)
    emit(f"P {pid}")
    sys.stdin.readline()
    _, status = os.waitpid(pid, 0)
    emit(f"X {os.waitstatus_to_exitcode(status)}")
"""


class Forker:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", FORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def _line(self):
        line = self.proc.stdout.readline()
        assert line, "the forking parent died"
        return line.rstrip("\n")

    def start(self, op, src, dst):
        """Starts a transfer; returns its pid once it is running."""
        self.proc.stdin.write(json.dumps([op, str(src), str(dst), KEY]) + "\n")
        pid = started = None
        while pid is None or not started:
            line = self._line()
            if line.startswith("P "):
                pid = int(line[2:])
            else:
                assert line == "R", line
                started = True
        return pid

    def finish(self):
        """Reaps the transfer; returns (exit code, outcome or None)."""
        self.proc.stdin.write("reap\n")
        outcome = None
        while True:
            line = self._line()
            if line.startswith("O "):
                outcome = json.loads(line[2:])
            elif line.startswith("X "):
                return int(line[2:]), outcome

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def pinned(body):
    """{artifact name: recorded sha256} of everything a commit body pins."""
    out = {}
    if body is None:
        return out
    epoch = body.get("base_epoch", 0)
    for store in vw.STORES:
        sub = body.get(store)
        if not isinstance(sub, dict):
            continue
        base = f"{KEY}.gen/g{epoch}.{store}"
        out[base] = sub["base"]["sha256"]
        for entry in sub.get("deltas", []):
            out[f"{base}{vw.DELTA_SUFFIX[store]}/{entry['file_name']}"] = entry["sha256"]
    return out


def sha_file(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def pointer_body(root):
    path = Path(root) / f"{KEY}.commit.json"
    if not path.exists():
        return None
    return json.loads(path.read_bytes())["body"]


def few_docs(tag, n=3):
    return {f"{tag}-{i}": vw.Doc(f"text {tag} {i} é", [f"tok{i} {tag} alpha", f"beta {i}"])
            for i in range(n)}


def restore(path, snapshot):
    """Puts directory `path` back to `snapshot` (None: absent)."""
    shutil.rmtree(path, ignore_errors=True)
    if snapshot is not None:
        shutil.copytree(snapshot, path, symlinks=True)


class Scenario:
    """One source and one destination of a transfer, with the two destination states a round
    starts from: empty, and holding the previous generation (recorded as the sync base)."""

    def __init__(self, tmp_path, direction):
        self.direction = direction
        self.tmp = tmp_path
        local = tmp_path / "local"
        remote = tmp_path / "remote"
        idx = vw.make_sample(local, KEY, docs=30, commits=2, big_artifact_bytes=BIG,
                             big_artifact_stores=("qzmv", "qzim"))
        nimbrook.push(str(local), str(remote), KEY, True, True)
        if direction == "push":
            self.src, self.dst = local, remote
            self.sidecar_dir = local
            self.prev_dst = self._snapshot(remote, "prev-remote")
            self.prev_sidecar = (local / f"{KEY}.nimbrook").read_bytes()
        else:
            self.src, self.dst = remote, tmp_path / "restored"
            self.sidecar_dir = self.dst
            nimbrook.pull(str(remote), str(self.dst), KEY)
            self.prev_dst = self._snapshot(self.dst, "prev-restored")
            self.prev_sidecar = None  # the sidecar lives inside the destination snapshot
        self.old_body = idx.body
        # The new generation rebases (new big base files), then adds a few journal segments.
        idx.commit(few_docs("rebase"), new_base=True, qzim_base_padding=BIG)
        for c in range(3):
            idx.commit(few_docs(f"d{c}"), deletes=[f"rebase-{c}"])
        self.new_body = idx.body
        self.expected_docs = idx.expected_document_count
        if direction == "pull":
            nimbrook.push(str(local), str(remote), KEY, True, True)

    def _snapshot(self, path, name):
        snap = self.tmp / name
        shutil.copytree(path, snap, symlinks=True)
        return snap

    def reset(self, start):
        restore(self.dst, self.prev_dst if start == "previous" else None)
        if self.direction == "push":
            sidecar = self.src / f"{KEY}.nimbrook"
            if start == "previous":
                sidecar.write_bytes(self.prev_sidecar)
            else:
                sidecar.unlink(missing_ok=True)

    def start_body(self, start):
        return self.old_body if start == "previous" else None

    def child(self, **kw):
        return subprocess.Popen(
            [sys.executable, "-c", CHILD, self.direction, str(self.src), str(self.dst), KEY],
            stdout=subprocess.PIPE, **kw)

    def rerun(self):
        if self.direction == "push":
            return nimbrook.push(str(self.src), str(self.dst), KEY, True, True)
        return nimbrook.pull(str(self.src), str(self.dst), KEY)

    def remote_path(self):
        return self.dst if self.direction == "push" else self.src

    def recorded_base_generation(self):
        st = nimbrook.status(str(self.sidecar_dir), str(self.remote_path()), KEY, True, True)
        assert not st["sidecar_corrupt"]
        return st["base_generation"]

    def journal_manifests_match(self, body):
        epoch = body["base_epoch"]
        for store in ("json", "qzim", "qztext", "qzlex", "qzmv"):
            path = (self.dst / f"{KEY}.gen" / f"g{epoch}.{store}{vw.DELTA_SUFFIX[store]}"
                    / "manifest.json")
            if not path.is_file() or path.read_bytes() != vw.pretty_json(body[store]).encode():
                return False
        return True

    def check_consistent(self, start):
        """The invariants that hold at every instant of a transfer; returns the pointer body."""
        body = pointer_body(self.dst)
        assert body in (self.start_body(start), self.new_body), "pointer is neither old nor new"
        checked = set()
        if body is not None:
            nimbrook.verify(str(self.dst), KEY)
            checked = set(pinned(body))
        for names in (pinned(self.old_body), pinned(self.new_body)):
            for name, sha in names.items():
                path = self.dst / name
                if name not in checked and path.exists():
                    assert sha_file(path) == sha, f"{name} holds the wrong bytes"
        base = self.recorded_base_generation()
        if base == self.new_body["generation"]:
            assert body == self.new_body, "sidecar names a generation that was not published"
            if self.direction == "pull":
                assert self.journal_manifests_match(body)
        else:
            assert base == (self.old_body["generation"] if start == "previous" else None)
        return body

    def check_complete(self, result):
        assert result["generation"] == self.new_body["generation"]
        if self.direction == "pull":
            assert result["document_count"] == self.expected_docs
            assert self.journal_manifests_match(self.new_body)
        assert pointer_body(self.dst) == self.new_body
        assert nimbrook.verify(str(self.dst), KEY)["artifacts_verified"] == \
            len(pinned(self.new_body))
        assert self.recorded_base_generation() == self.new_body["generation"]


def run_until_exit(proc):
    """The child's outcome line; the child must have ended normally."""
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0, out
    return json.loads(out)


@pytest.fixture(scope="module", params=["push", "pull"])
def scenario(request, tmp_path_factory):
    return Scenario(tmp_path_factory.mktemp(request.param), request.param)


@pytest.fixture
def forker():
    f = Forker()
    yield f
    f.close()


def test_kill_at_any_point_then_rerun(scenario, forker):
    sc = scenario

    # How long the transfer takes here, from the moment the child runs.
    sc.reset("previous")
    forker.start(sc.direction, sc.src, sc.dst)
    began = time.monotonic()
    code, outcome = forker.finish()
    duration = time.monotonic() - began
    assert code == 0 and "ok" in outcome, outcome

    interrupted = 0
    for i in range(KILLS):
        start = ("empty", "previous")[i % 2]
        sc.reset(start)
        pid = forker.start(sc.direction, sc.src, sc.dst)
        time.sleep(duration * (i + 0.5) / KILLS)
        os.kill(pid, signal.SIGKILL)
        code, outcome = forker.finish()
        if code == -signal.SIGKILL:
            # killed before it finished: the destination may hold any partial state
            body = sc.check_consistent(start)
            interrupted += body != sc.new_body or \
                sc.recorded_base_generation() != sc.new_body["generation"]
        else:
            assert code == 0 and "ok" in outcome, outcome
        sc.check_complete(sc.rerun())
    assert interrupted, "no kill landed before the transfer finished"


# ----------------------------------------------------------------------- a write that fails

def limit_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # write() then fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("start", ["empty", "previous"])
def test_artifact_write_fails_with_efbig(scenario, start):
    sc = scenario
    sc.reset(start)
    before = {p: p.read_bytes() for p in [sc.sidecar_dir / f"{KEY}.nimbrook"] if p.exists()}

    proc = sc.child(preexec_fn=limit_file_size(1 << 20))
    out = run_until_exit(proc)
    assert out == {"error": "OSError", "message": "File too large (os error 27)"}

    big = f"{KEY}.gen/g{sc.new_body['base_epoch']}.qzim"
    assert not (sc.dst / big).exists()
    sc.check_consistent(start)
    assert pointer_body(sc.dst) == sc.start_body(start)
    new_names = set(pinned(sc.new_body)) - set(pinned(sc.old_body))
    for path in sc.dst.rglob("*"):
        rel = path.relative_to(sc.dst).as_posix()
        if path.is_file() and rel.startswith(f"{KEY}.gen/g{sc.new_body['base_epoch']}."):
            assert rel in new_names or rel.endswith(".tmp"), rel
    after = {p: p.read_bytes() for p in [sc.sidecar_dir / f"{KEY}.nimbrook"] if p.exists()}
    assert after == before

    sc.check_complete(sc.rerun())


@pytest.mark.parametrize("direction", ["push", "pull"])
def test_pointer_write_fails_with_efbig(tmp_path, direction):
    """Every artifact fits under the limit but the commit manifest does not: the previous
    pointer stays whole and the new artifacts are complete but unreferenced."""
    src = tmp_path / "src"
    remote = tmp_path / "remote"
    idx = vw.make_sample(src, KEY, docs=8, commits=1)
    nimbrook.push(str(src), str(remote), KEY, True, True)
    dst = remote
    if direction == "pull":
        dst = tmp_path / "restored"
        nimbrook.pull(str(remote), str(dst), KEY)
    old_body = idx.body
    idx.commit(few_docs("n"), extra_body={"notes": "n" * (256 << 10)})
    if direction == "pull":
        nimbrook.push(str(src), str(remote), KEY, True, True)
        args = ["pull", str(remote), str(dst), KEY]
    else:
        args = ["push", str(src), str(remote), KEY]
    sidecar_dir = src if direction == "push" else dst
    sidecar = (sidecar_dir / f"{KEY}.nimbrook").read_bytes()

    proc = subprocess.Popen([sys.executable, "-c", CHILD, *args], stdout=subprocess.PIPE,
                            preexec_fn=limit_file_size(128 << 10))
    out = run_until_exit(proc)
    assert out == {"error": "RuntimeError",
                   "message": "CorruptStore: could not write temp file: "
                              "File too large (os error 27)"}
    assert pointer_body(dst) == old_body
    nimbrook.verify(str(dst), KEY)
    for name, sha in pinned(idx.body).items():
        assert sha_file(dst / name) == sha
    assert (sidecar_dir / f"{KEY}.nimbrook").read_bytes() == sidecar
