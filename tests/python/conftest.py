"""Shared fixtures: the engine-format writer, and one moto S3 server per test session."""
import os
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import SANITIZED, veskan_writer  # noqa: E402


def pytest_collection_modifyitems(config, items):
    """In the sanitized build's run (the interpreter has the AddressSanitizer runtime
    preloaded) the tests marked `unsanitized` are skipped, each with the marker's reason."""
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("unsanitized")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason=f"under AddressSanitizer: {marker.args[0]}"))


@pytest.fixture
def sample(tmp_path):
    """Factory: writes a realistic committed index and returns its VeskanIndex."""

    def make(name="local", key="main", **kw):
        kw.setdefault("docs", 12)
        kw.setdefault("commits", 3)
        return veskan_writer.make_sample(tmp_path / name, key, **kw)

    return make


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def s3_server():
    """A moto S3 server on loopback, with the AWS_ variables pointing at it for the session.

    Yields the endpoint URL. Tests create their own buckets with `s3_bucket`."""
    port = _free_port()
    endpoint = f"http://127.0.0.1:{port}"
    log = open(os.devnull, "wb")
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=log,
        stderr=log,
    )
    deadline = time.time() + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                pytest.fail("moto S3 server did not start")
            time.sleep(0.1)
    saved = {k: os.environ.get(k) for k in _S3_ENV}
    os.environ.update(
        {
            "AWS_ACCESS_KEY_ID": "testing",
            "AWS_SECRET_ACCESS_KEY": "testing-secret-key",
            "AWS_REGION": "us-east-1",
            "AWS_ENDPOINT": endpoint,
            "AWS_ALLOW_HTTP": "true",
        }
    )
    os.environ.pop("AWS_SESSION_TOKEN", None)
    try:
        yield endpoint
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


_S3_ENV = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_ENDPOINT",
           "AWS_ALLOW_HTTP", "AWS_SESSION_TOKEN")


@pytest.fixture
def s3_client(s3_server):
    import boto3

    return boto3.client(
        "s3",
        endpoint_url=s3_server,
        aws_access_key_id="testing",
        aws_secret_access_key="testing-secret-key",
        region_name="us-east-1",
    )


@pytest.fixture
def s3_bucket(s3_client):
    """A fresh, empty bucket per test; yields its name."""
    name = "b-" + uuid.uuid4().hex[:20]
    s3_client.create_bucket(Bucket=name)
    yield name
