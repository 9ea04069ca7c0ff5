"""Walks a sample Veskan index through the `nimbrook` command: push to a directory remote,
status, a new local commit, sync, pull into a fresh directory and verify; then the same push
and pull against an S3 bucket served by a local moto server (when moto is installed).

Every step runs the real command in a child process and prints it first, so the output reads
like a terminal session. Run it through scripts/demo, which builds the module first.
"""
import argparse
import importlib.util
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from support import veskan_writer

BOLD = "\033[1m" if sys.stdout.isatty() else ""
PLAIN = "\033[0m" if sys.stdout.isatty() else ""


def heading(text):
    print(f"\n{BOLD}== {text}{PLAIN}", flush=True)


def note(text):
    print(f"# {text}", flush=True)


def nimbrook(*args, cwd, expect=0):
    """Runs one `python3 -m nimbrook` command in `cwd`, showing it before its output."""
    words = [str(a) for a in args]
    print(f"{BOLD}$ {shlex.join(['python3', '-m', 'nimbrook', *words])}{PLAIN}", flush=True)
    proc = subprocess.run([sys.executable, "-m", "nimbrook", *words], cwd=cwd)
    if proc.returncode != expect:
        raise SystemExit(f"demo: `nimbrook {' '.join(words)}` exited with {proc.returncode}, "
                         f"expected {expect}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto(port):
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise SystemExit("demo: the moto S3 server did not start")
            time.sleep(0.1)


def directory_walkthrough(work):
    heading("A sample index")
    index = veskan_writer.make_sample(work / "local", "main", docs=200, commits=3, seed=7)
    note(f"wrote index 'main' in ./local: generation {index.generation}, "
         f"{index.expected_document_count} documents, {index.expected_chunk_count} chunks")
    nimbrook("keys", "local", cwd=work)

    heading("Push to a directory remote")
    nimbrook("status", "local", "backup", "main", cwd=work)
    nimbrook("push", "local", "backup", "main", cwd=work)
    nimbrook("status", "local", "backup", "main", cwd=work)

    heading("A new local commit, then sync")
    upserts = {
        "doc-000001": veskan_writer.Doc("rewritten first document",
                                        ["rewritten first", "document text"]),
        "doc-new-1": veskan_writer.Doc("a brand new document", ["a brand new", "document"]),
        "doc-new-2": veskan_writer.Doc("another new one", ["another new one"]),
    }
    deletes = ["doc-000010", "doc-000011"]
    index.commit(upserts, deletes)
    note(f"the engine committed generation {index.generation} in ./local "
         f"({len(upserts)} upserts, {len(deletes)} deletes)")
    nimbrook("status", "local", "backup", "main", cwd=work)
    nimbrook("sync", "local", "backup", "main", cwd=work)
    nimbrook("sync", "local", "backup", "main", cwd=work)

    heading("Restore into a fresh directory and verify")
    nimbrook("pull", "backup", "restored", "main", cwd=work)
    nimbrook("verify", "restored", "main", cwd=work)
    nimbrook("verify", "backup", "main", "--json", cwd=work)
    return index


def s3_walkthrough(work):
    if not (importlib.util.find_spec("moto") and importlib.util.find_spec("boto3")):
        heading("S3 remote skipped: moto and boto3 are not installed")
        return
    import boto3

    heading("Push and pull through S3 (a local moto server)")
    port = free_port()
    server = start_moto(port)
    try:
        settings = {
            "AWS_ACCESS_KEY_ID": "demo",
            "AWS_SECRET_ACCESS_KEY": "demo-secret",
            "AWS_REGION": "us-east-1",
            "AWS_ENDPOINT": f"http://127.0.0.1:{port}",
            "AWS_ALLOW_HTTP": "true",
        }
        for name, value in settings.items():
            print(f"{BOLD}$ export {name}={shlex.quote(value)}{PLAIN}")
        os.environ.update(settings)
        os.environ.pop("AWS_SESSION_TOKEN", None)
        boto3.client("s3", endpoint_url=settings["AWS_ENDPOINT"], region_name="us-east-1",
                     aws_access_key_id="demo",
                     aws_secret_access_key="demo-secret").create_bucket(Bucket="demo-bucket")
        note("created the bucket demo-bucket")
        url = "s3://demo-bucket/demo"
        nimbrook("push", "local", url, "main", "--include-text", "--include-lexical", cwd=work)
        nimbrook("status", "local", url, "main", "--include-text", "--include-lexical", cwd=work)
        nimbrook("pull", url, "restored-from-s3", "main", cwd=work)
        nimbrook("verify", url, "main", cwd=work)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", action="store_true",
                        help="keep the demo's working directory instead of removing it")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="nimbrook-demo-"))
    note(f"working directory: {work}")
    try:
        directory_walkthrough(work)
        s3_walkthrough(work)
    finally:
        if args.keep:
            note(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    heading("Done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
