"""Transfers running at the same time as other writers and other Python threads.

To make races deterministic, the transfer under test reads one of its source artifacts from a
named pipe: it opens the pipe after its destination pointer was read and after its first
artifacts landed, then blocks inside the core until the test feeds the bytes. While it waits,
a second writer publishes to the same destination pointer, and only then is the first
transfer let go, so it always reaches its compare-and-swap with a stale view."""

from __future__ import annotations

import errno
import faulthandler
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from nimbrook import _core
from support import veskan_writer as vw

HERE = Path(__file__).resolve().parent
KEY = "main"


@pytest.fixture
def hang_guard():
    """A core call that kept the interpreter lock would freeze the main thread of these tests:
    dump the stacks and end the run instead of hanging forever."""
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Call(threading.Thread):
    def __init__(self, fn, *args, **kw) -> None:
        super().__init__(daemon=True)
        self.fn, self.args, self.kw = fn, args, kw
        self.result = self.error = None

    def run(self) -> None:
        try:
            self.result = self.fn(*self.args, **self.kw)
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            self.error = exc


def into_fifo(path: Path) -> bytes:
    """Replaces a file by a named pipe and returns the bytes it held."""
    data = path.read_bytes()
    path.unlink()
    os.mkfifo(path)
    return data


def wait_until_reading(fifo: Path, call: Call) -> int:
    """Returns a write end once the call has opened the pipe for reading."""
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            if exc.errno != errno.ENXIO:
                raise
        if not call.is_alive():
            pytest.fail(f"the transfer ended before reading the pipe: {call.error!r}")
        time.sleep(0.005)


def feed(fd: int, data: bytes) -> None:
    os.set_blocking(fd, True)
    with os.fdopen(fd, "wb") as pipe:
        pipe.write(data)


def extra_doc(tag: str) -> dict:
    return {f"doc-{tag}": vw.Doc(f"{tag} body text", [[tag, "token"], ["second", tag]])}


# ----------------------------------------------------------------------------- (a) pointer races


def push_race(sample, tmp_path: Path, op: str):
    """The local index A moves ahead of the remote D (which holds A's generation 4), and its
    new rebased generation is pushed; B, another client at generation 4, publishes its own
    generation 5 to D meanwhile."""
    a = sample("a")
    dest = tmp_path / "remote"
    _core.sync(str(a.root), str(dest), KEY)
    a.commit(extra_doc("a"), new_base=True)  # g5.* files: no name shared with B's segments
    data = into_fifo(a.base_path("qzmv"))
    b = sample("b")
    b.commit(extra_doc("b"))
    call = Call(_core.push, str(a.root), str(dest), KEY) if op == "push" else \
        Call(_core.sync, str(a.root), str(dest), KEY)
    second = lambda: _core.push(str(b.root), str(dest), KEY)  # noqa: E731
    return call, a.base_path("qzmv"), data, dest, second, a.root / f"{KEY}.nimbrook"


def pull_race(sample, tmp_path: Path, op: str):
    """The local directory L agreed with the remote R at generation 4; A publishes a rebased
    generation 5 to R, which L then pulls; B publishes its own generation 5 into L
    meanwhile (a local writer moving the local pointer under the pull)."""
    local = sample("local")
    remote = tmp_path / "remote"
    _core.sync(str(local.root), str(remote), KEY)
    a = sample("a")
    a.commit(extra_doc("a"), new_base=True)
    _core.push(str(a.root), str(remote), KEY, include_text=True, include_lexical=True)
    fifo = remote / f"{KEY}.gen" / "g5.qzmv"
    data = into_fifo(fifo)
    b = sample("b")
    b.commit(extra_doc("b"))
    call = Call(_core.pull, str(remote), str(local.root), KEY) if op == "pull" else \
        Call(_core.sync, str(local.root), str(remote), KEY)
    second = lambda: _core.push(str(b.root), str(local.root), KEY)  # noqa: E731
    return call, fifo, data, local.root, second, local.root / f"{KEY}.nimbrook"


@pytest.mark.parametrize("race, op", [(push_race, "push"), (push_race, "sync"),
                                      (pull_race, "pull"), (pull_race, "sync")],
                         ids=["push", "sync-pushing", "pull", "sync-pulling"])
def test_pointer_moved_between_read_and_swap(sample, tmp_path: Path, hang_guard, race,
                                             op: str) -> None:
    call, fifo, data, dest, second_writer, sidecar = race(sample, tmp_path, op)
    state_before = sidecar.read_bytes() if sidecar.exists() else None

    call.start()
    fd = wait_until_reading(fifo, call)
    # the transfer is inside the core: its first artifact is already at the destination
    assert (dest / f"{KEY}.gen" / "g5.json").exists()
    won = second_writer()
    assert (won["generation"], won["pointer_published"]) == (5, True)
    winner_pointer = (dest / f"{KEY}.commit.json").read_bytes()
    feed(fd, data)
    call.join()

    assert call.result is None
    assert type(call.error) is RuntimeError
    assert str(call.error) == ('pointer "main" compare-and-swap failed: expected generation '
                               "Some(4), found Some(5)")
    assert (dest / f"{KEY}.commit.json").read_bytes() == winner_pointer
    assert vw.read_commit_body(dest, KEY)["base_epoch"] == 1  # B's lineage, not A's rebase
    state_after = sidecar.read_bytes() if sidecar.exists() else None
    assert state_after == state_before


# ----------------------------------------------------------------------------- (b) threads


def test_parallel_transfers_on_different_keys(tmp_path: Path, hang_guard) -> None:
    local, remote, source = tmp_path / "local", tmp_path / "remote", tmp_path / "source"
    indexes = {}
    for i, key in enumerate(["k0", "k1", "k4"]):  # pushed (k4 by sync)
        indexes[key] = vw.make_sample(local, key, docs=60, commits=3, seed=i)
    for i, key in enumerate(["k2", "k3", "k5"]):  # pulled (k5 by sync)
        indexes[key] = vw.make_sample(source, key, docs=60, commits=3, seed=10 + i)
        _core.push(str(source), str(remote), key, include_text=True, include_lexical=True)

    start = threading.Barrier(6)

    def after_barrier(fn, *args):
        start.wait()
        return fn(*args)

    calls = {
        "k0": Call(after_barrier, _core.push, str(local), str(remote), "k0"),
        "k1": Call(after_barrier, _core.push, str(local), str(remote), "k1"),
        "k2": Call(after_barrier, _core.pull, str(remote), str(local), "k2"),
        "k3": Call(after_barrier, _core.pull, str(remote), str(local), "k3"),
        "k4": Call(after_barrier, _core.sync, str(local), str(remote), "k4"),
        "k5": Call(after_barrier, _core.sync, str(local), str(remote), "k5"),
    }
    for call in calls.values():
        call.start()
    for call in calls.values():
        call.join()

    for key, call in calls.items():
        assert call.error is None, (key, call.error)
        out, idx = call.result, indexes[key]
        assert out["index_key"] == key and out["generation"] == idx.generation
        assert out["pointer_published"] is True
        if key in ("k2", "k3", "k5"):
            assert (out["document_count"], out["chunk_count"]) == \
                (idx.expected_document_count, idx.expected_chunk_count)
            assert (local / f"{key}.commit.json").read_bytes() == idx.commit_path.read_bytes()
            checked = _core.verify(str(local), key)
        else:
            checked = _core.verify(str(remote), key)
        assert checked["generation"] == idx.generation
        assert checked["artifacts_verified"] == out["artifacts_written"]
    assert calls["k4"].result["action"] == "push" and calls["k5"].result["action"] == "pull"
    assert _core.keys(str(local)) == _core.keys(str(remote)) == [f"k{i}" for i in range(6)]


GIL_PROBE = r"""
import json, os, sys, threading
sys.path.insert(0, sys.argv[1])
from support import veskan_writer as vw
from nimbrook import _core

root = sys.argv[2]
idx = vw.make_sample(root + "/src", "main", docs=12, commits=1)
fifo = idx.base_path("qzmv")
data = fifo.read_bytes()
fifo.unlink()
os.mkfifo(fifo)
result = {}
call = threading.Thread(
    target=lambda: result.update(out=_core.push(root + "/src", root + "/dst", "main")))
call.start()
while True:  # Python code on the main thread, while the push is blocked inside the core
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError:  # no reader yet
        pass
progress = sum(i * i for i in range(200000))
inside = call.is_alive()
os.set_blocking(fd, True)
with os.fdopen(fd, "wb") as pipe:
    pipe.write(data)
call.join()
print(json.dumps({"inside": inside, "progress": progress, "out": result.get("out")}))
"""


def test_interpreter_lock_is_released_during_a_call(tmp_path: Path) -> None:
    """A push blocks in the core until the main thread writes the artifact into a pipe: the
    main thread can only run (spin, compute, write) if the call released the lock. Run in a
    child process, so that a lock held for the whole call shows up as a stuck child."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", GIL_PROBE, str(HERE), str(tmp_path)],
                              capture_output=True, text=True, env=env, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the main thread could not run while a core call was in progress")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["inside"] is True
    assert report["progress"] == sum(i * i for i in range(200000))
    assert report["out"]["pointer_published"] is True
    assert _core.verify(str(tmp_path / "dst"), KEY)["generation"] == 2
