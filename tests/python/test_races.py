"""Concurrent writers of one remote: two processes syncing the same key, and several threads of
one process transferring different keys.

Two syncs that both fast-forward the remote from the same base race on the pointer swap. On an
object store the conditional put lets exactly one of them publish, and when both sides built
different files under the same artifact names the conditional create lets only one side's
files in. On a directory remote the swap is read-compare-rename, so both may pass the
comparison and the later rename wins; what holds there is that the remote ends at one of the
two candidates, complete. Either way a sync that did not publish says why and leaves its own
directory and recorded base as they were.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest

import nimbrook
from support import veskan_writer as vw

KEY = "main"
ROUNDS = 10

FORK_EXPLANATION = (
    ". The two ends hold divergent lineages that reuse the same artifact file name \u2014 a fork "
    "this version cannot resolve against a plain directory/s3 remote, even with a force flag. "
    "Recover by pulling the side you want to keep into a fresh directory, or pushing it to a "
    "fresh remote prefix.")

# One long-lived process per side. Per round it reads [dir, remote, key], prints "R", waits for
# the line "go" and syncs, then prints the outcome as one JSON line.
WORKER = r"""
import json, sys
import nimbrook
for line in sys.stdin:
    d, remote, key = json.loads(line)
    print("R", flush=True)
    sys.stdin.readline()
    try:
        out = {"ok": nimbrook.sync(d, remote, key, True, True)}
    except Exception as exc:
        out = {"error": type(exc).__name__, "message": str(exc)}
    print(json.dumps(out), flush=True)
"""


class Worker:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def arm(self, directory, remote):
        self.proc.stdin.write(json.dumps([str(directory), remote, KEY]) + "\n")
        assert self.proc.stdout.readline() == "R\n"

    def go(self):
        self.proc.stdin.write("go\n")

    def outcome(self):
        line = self.proc.stdout.readline()
        assert line, "worker died"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


# moto checks a put's conditions and stores the object in separate steps, so two concurrent
# conditional puts can both pass. Handling its requests one at a time gives the atomic
# conditional writes that S3 itself provides.
SERIAL_MOTO = r"""
import sys, threading
from werkzeug.serving import run_simple
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
app = DomainDispatcherApplication(create_backend_app)
lock = threading.Lock()
def serial(environ, start_response):
    with lock:
        return list(app(environ, start_response))
run_simple("127.0.0.1", int(sys.argv[1]), serial, threaded=True)
"""


@pytest.fixture(scope="module")
def serial_s3_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([sys.executable, "-c", SERIAL_MOTO, str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                pytest.fail("moto S3 server did not start")
            time.sleep(0.1)
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(timeout=30)


@pytest.fixture
def serial_s3(serial_s3_endpoint, monkeypatch):
    """A fresh bucket on the serialized moto server, with the AWS_ settings pointing at it;
    yields (bucket, boto3 client)."""
    import boto3

    env = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing-secret-key",
           "AWS_REGION": "us-east-1", "AWS_ENDPOINT": serial_s3_endpoint,
           "AWS_ALLOW_HTTP": "true"}
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    client = boto3.client("s3", endpoint_url=serial_s3_endpoint, region_name="us-east-1",
                          aws_access_key_id="testing", aws_secret_access_key="testing-secret-key")
    bucket = "race-" + uuid.uuid4().hex[:20]
    client.create_bucket(Bucket=bucket)
    return bucket, client


@pytest.fixture(params=["dir", "s3"])
def remote_of_round(request, tmp_path):
    """Function: round number -> the remote target for that round."""
    if request.param == "s3":
        bucket, _ = request.getfixturevalue("serial_s3")
        return lambda r: f"s3://{bucket}/round{r}"
    return lambda r: str(tmp_path / f"round{r}" / "remote")


@pytest.fixture
def workers(remote_of_round):
    # started after the remote fixture, so they inherit the object store's AWS_ settings
    pair = (Worker(), Worker())
    yield pair
    for w in pair:
        w.close()


def few_docs(tag):
    return {f"{tag}-{i}": vw.Doc(f"{tag} text {i}", [f"{tag} tok {i}", "shared words"])
            for i in range(2)}


def remote_body(remote, request):
    """The body the remote's pointer holds."""
    if remote.startswith("s3://"):
        bucket, prefix = remote[len("s3://"):].split("/", 1)
        got = request.getfixturevalue("serial_s3")[1].get_object(
            Bucket=bucket, Key=f"{prefix}/{KEY}.commit.json")
        return json.loads(got["Body"].read())["body"]
    return vw.read_commit_body(remote, KEY)


def prepare_round(root, remote, fork):
    """Two local copies of one generation, both pushed (so each records it as the base), then
    each commits its own next generation. With `fork` both are journal commits and so write
    different bytes under the same segment names; otherwise one side rebases, and the two
    generations share no new artifact name."""
    sides = []
    for name in ("a", "b"):
        idx = vw.make_sample(root / name, KEY, docs=4, commits=1, seed=5,
                             stores=("json", "qzim", "qztext"))
        nimbrook.push(str(root / name), remote, KEY, True, True)
        sides.append(idx)
    base_generation = sides[0].generation
    sides[0].commit(few_docs("a"))
    sides[1].commit(few_docs("b"), new_base=not fork)
    return sides, base_generation


DIVERGED = ("sync refused: local and remote are diverged; re-run with --force-push to keep "
            "the local copy or --force-pull to keep the remote copy")


def lost_pointer_temp(remote):
    """The error of a directory swap whose temp file the other swapper renamed into place."""
    path = os.path.join(os.path.realpath(remote), f"{KEY}.commit.json")
    return f"CorruptStore: could not replace {path}: No such file or directory (os error 2)"


# The error of a directory swap that found the other swapper's temp file just created.
TAKEN_POINTER_TEMP = "CorruptStore: could not create temp file: File exists (os error 17)"


def check_loser(outcome, remote, fork, base_generation):
    """A sync that did not publish: it saw the other side's pointer when it classified (a
    refusal) or when it swapped (a pointer conflict; the object store reports the generation
    it had read, a directory the one it found), or the other side's artifacts (a fork). Two
    directory swaps at the same moment also share the pointer's temp file name."""
    assert outcome["error"] == "RuntimeError", outcome
    message = outcome["message"]
    found = [base_generation + 1]
    if remote.startswith("s3://"):
        found.append(base_generation)
    conflicts = [f'pointer "{KEY}" compare-and-swap failed: expected generation '
                 f"Some({base_generation}), found Some({g})" for g in found]
    if message in conflicts or message == DIVERGED:
        return
    if not remote.startswith("s3://") and message in (lost_pointer_temp(remote),
                                                      TAKEN_POINTER_TEMP):
        return
    assert fork, outcome
    assert message.endswith(FORK_EXPLANATION), outcome
    assert "refusing to overwrite an immutable artifact" in message


def test_two_syncs_race_for_one_pointer(tmp_path, request, remote_of_round, workers):
    for r in range(ROUNDS):
        remote = remote_of_round(r)
        on_s3 = remote.startswith("s3://")
        # Same-name forks only against the object store: in a directory, two writers of one
        # artifact name can lose data (see the test below).
        fork = on_s3 and r % 2 == 1
        root = tmp_path / f"round{r}"
        sides, base_generation = prepare_round(root, remote, fork)
        for w, name in zip(workers, "ab"):
            w.arm(root / name, remote)
        for w in workers:
            w.go()
        outcomes = [w.outcome() for w in workers]

        bodies = [idx.body for idx in sides]
        winners = [body for body, out in zip(bodies, outcomes) if "ok" in out]
        final = remote_body(remote, request)
        assert final in bodies, (r, outcomes)
        if on_s3:
            assert winners == [final], (r, outcomes)
        elif final not in winners:
            # Both swaps passed the comparison and the later rename took the earlier
            # swapper's temp file: the pointer in place is the one whose swap reported failure.
            owner = outcomes[bodies.index(final)]
            assert owner.get("message") == lost_pointer_temp(remote), (r, outcomes)
        report = nimbrook.verify(remote, KEY)
        assert report["generation"] == base_generation + 1
        for idx, name, out in zip(sides, "ab", outcomes):
            local = str(root / name)
            status = nimbrook.status(local, remote, KEY, True, True)
            if "ok" in out:
                assert out["ok"]["action"] == "push" and out["ok"]["pointer_published"], out
                assert out["ok"]["classification"] == "local_ahead"
                assert status["base_generation"] == base_generation + 1
            else:
                check_loser(out, remote, fork, base_generation)
                # the loser's recorded base and its own generation are untouched
                assert status["base_generation"] == base_generation
                assert vw.read_commit_body(local, KEY) == idx.body
                nimbrook.verify(local, KEY)


@pytest.mark.parametrize("kind", ["dir", "s3"])
def test_threads_transfer_different_keys_at_once(tmp_path, request, kind):
    keys = [f"k{i}" for i in range(8)]
    local = tmp_path / "local"
    restored = tmp_path / "restored"
    if kind == "s3":
        remote = f"s3://{request.getfixturevalue('s3_bucket')}/threads"
    else:
        remote = str(tmp_path / "remote")
    indexes = {k: vw.make_sample(local, k, docs=4, commits=1, seed=i)
               for i, k in enumerate(keys)}
    barrier = threading.Barrier(len(keys))
    results, errors = {}, []

    def transfer(key):
        try:
            barrier.wait()
            pushed = nimbrook.push(str(local), remote, key, True, True)
            pulled = nimbrook.pull(remote, str(restored), key)
            results[key] = (pushed, pulled)
        except Exception as exc:  # reported below with its key
            errors.append((key, repr(exc)))

    threads = [threading.Thread(target=transfer, args=(k,)) for k in keys]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert nimbrook.keys(str(restored)) == keys
    for key, idx in indexes.items():
        pushed, pulled = results[key]
        assert pushed["pointer_published"] and pulled["pointer_published"]
        assert pulled["generation"] == idx.generation
        assert (pulled["document_count"], pulled["chunk_count"]) == \
            (idx.expected_document_count, idx.expected_chunk_count)
        for target in (remote, str(restored)):
            assert nimbrook.verify(target, key)["artifacts_verified"] == \
                pushed["artifacts_written"]
        assert vw.read_commit_body(restored, key) == idx.body


# ------------------------------------------------- two writers of one artifact name, in a directory

PUSH = r"""
import json, sys
import nimbrook
try:
    out = {"ok": nimbrook.push(sys.argv[1], sys.argv[2], sys.argv[3], True, True)}
except Exception as exc:
    out = {"error": type(exc).__name__, "message": str(exc)}
print(json.dumps(out))
"""


def temp_entries(directory, final_name):
    """{(name, inode)} of the entries beside `final_name` that are not it (its temp files)."""
    out = set()
    try:
        with os.scandir(directory) as it:
            for entry in it:
                if entry.name != final_name and entry.name.startswith(final_name):
                    try:
                        out.add((entry.name, entry.inode()))
                    except FileNotFoundError:
                        pass
    except FileNotFoundError:
        pass
    return out


def stop_inside_write(proc, directory, final_name, known, deadline):
    """Stops `proc` once a temp file of `final_name` other than `known` exists; returns that
    temp file, or None if the process got past its rename (or ended) first."""
    while time.monotonic() < deadline and proc.poll() is None:
        fresh = temp_entries(directory, final_name) - known
        if fresh:
            proc.send_signal(signal.SIGSTOP)
            still = temp_entries(directory, final_name) & fresh
            if still and not (directory / final_name).exists():
                return still.pop()
            return None
    return None


def test_overlapping_writers_of_one_artifact_keep_the_remote_whole(tmp_path):
    """Two pushes of different first generations of one key (so every artifact name collides)
    into one directory, each stopped between creating its temp file for the big state base and
    renaming it: whatever each push then reports, the published pointer must verify."""
    remote = tmp_path / "remote"
    sources = []
    for tag in "12":
        idx = vw.VeskanIndex(tmp_path / f"side{tag}", KEY)
        idx.commit({"doc": vw.Doc(f"side {tag}", ["some words"],
                                  metadata={"pad": tag * (16 << 20)})})
        sources.append(str(idx.root))
    gen_dir = remote / f"{KEY}.gen"
    final_name = "g1.json"

    procs = []
    try:
        for _attempt in range(6):
            for proc in procs:
                proc.kill()
                proc.communicate()
            shutil.rmtree(remote, ignore_errors=True)
            procs, stopped = [], set()
            deadline = time.monotonic() + 60
            for src in sources:
                proc = subprocess.Popen([sys.executable, "-c", PUSH, src, str(remote), KEY],
                                        stdout=subprocess.PIPE, text=True)
                procs.append(proc)
                temp = stop_inside_write(proc, gen_dir, final_name, stopped, deadline)
                if temp is None:
                    break
                stopped.add(temp)
            if len(stopped) == 2:
                break
        else:
            pytest.skip("could not stop both writers between creating and renaming a temp file")
        outcomes = []
        for proc in procs:
            proc.send_signal(signal.SIGCONT)
            out, _ = proc.communicate(timeout=60)
            outcomes.append(json.loads(out))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    assert any("ok" in out for out in outcomes), outcomes
    report = nimbrook.verify(str(remote), KEY)
    assert report["generation"] == 1, outcomes
