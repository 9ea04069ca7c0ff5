"""The S3 client's request URLs and SigV4 signatures, differentially against botocore.

The C++ tool sigv4_tool (tests/cpp/tools) prints what the client would send for a described
request. Hypothesis generates requests (keys and query parameters with any Unicode, header
sets, payloads, endpoints, addressing styles, session tokens); botocore's S3SigV4Auth signs the
same request and botocore's own percent-encoding of key paths gives the expected URL.

The tool is found through NIMBROOK_TOOLS_DIR, the directory of the built tools.
"""

from __future__ import annotations

import datetime
import json
import os
import subprocess
from unittest import mock

import pytest

TOOLS_DIR = os.environ.get("NIMBROOK_TOOLS_DIR")
if not TOOLS_DIR:
    pytest.skip(
        "NIMBROOK_TOOLS_DIR is unset; point it at the directory holding the built sigv4_tool",
        allow_module_level=True,
    )

botocore_auth = pytest.importorskip("botocore.auth")
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.utils import percent_encode  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402


class Tool:
    """One sigv4_tool process answering one JSON line per request."""

    def __init__(self, path: str) -> None:
        self.proc = subprocess.Popen(
            [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8"
        )

    def ask(self, request: dict) -> dict:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "sigv4_tool exited"
        return json.loads(line)

    def close(self) -> None:
        assert self.proc.stdin
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def tool():
    path = os.path.join(TOOLS_DIR, "sigv4_tool")
    assert os.access(path, os.X_OK), f"{path} is missing; build the sigv4_tool target"
    t = Tool(path)
    yield t
    t.close()


def botocore_sign(method, url, headers, query, payload, creds, region, timestamp):
    """Signs with botocore; returns (Authorization, canonical request)."""
    request = AWSRequest(method=method, url=url, headers=dict(headers), data=payload,
                         params=list(query))
    auth = botocore_auth.S3SigV4Auth(Credentials(*creds), "s3", region)
    when = datetime.datetime.strptime(timestamp, "%Y%m%dT%H%M%SZ")
    with mock.patch.object(botocore_auth, "get_current_datetime", return_value=when):
        auth.add_auth(request)
    authorization = request.headers["Authorization"]
    # The canonical request as add_auth built it, before the Authorization header existed.
    del request.headers["Authorization"]
    return authorization, auth.canonical_request(request)


# --- strategies ---------------------------------------------------------------------------

ASCII_PRINTABLE = st.characters(min_codepoint=0x21, max_codepoint=0x7E)
# Header values: printable ASCII with runs of spaces and tabs, which signing must fold.
HEADER_VALUE = st.lists(
    st.one_of(st.text(alphabet=ASCII_PRINTABLE, min_size=1, max_size=8),
              st.sampled_from([" ", "   ", "\t", " \t "])),
    min_size=1, max_size=6,
).map("".join).filter(lambda v: v.strip(" \t"))
# Headers the client may send; botocore leaves a few others (User-Agent, Expect, ...) unsigned.
HEADER_NAMES = ["Range", "If-Match", "If-None-Match", "Content-Type", "Content-MD5",
                "Cache-Control", "x-amz-meta-note", "x-amz-storage-class", "X-Custom-Thing"]
KEY_TEXT = st.text(min_size=1, max_size=40)
QUERY_TEXT = st.text(max_size=12)
BUCKET = st.from_regex(r"[a-z0-9][a-z0-9-]{1,14}[a-z0-9]", fullmatch=True)
DOTTED_BUCKET = st.builds(lambda a, b: f"{a}.{b}", BUCKET, BUCKET)
REGIONS = ["us-east-1", "eu-west-3", "ap-southeast-2", "auto", "garage"]


@st.composite
def headers_strategy(draw):
    names = draw(st.lists(st.sampled_from(HEADER_NAMES), unique=True, max_size=4))
    cases = [str, str.lower, str.upper]
    return [[draw(st.sampled_from(cases))(name), draw(HEADER_VALUE)] for name in names]


@st.composite
def credentials_strategy(draw):
    key_id = draw(st.from_regex(r"AKIA[A-Z0-9]{16}", fullmatch=True))
    secret = draw(st.text(alphabet=ASCII_PRINTABLE, min_size=8, max_size=40))
    token = draw(st.none() | st.text(alphabet=ASCII_PRINTABLE, min_size=8, max_size=60))
    return key_id, secret, token


@st.composite
def endpoint_strategy(draw):
    """(variables, expected origin, virtual-hosted?) for a custom endpoint or AWS itself."""
    kind = draw(st.sampled_from(["custom", "custom-virtual", "aws", "aws-path"]))
    if kind.startswith("aws"):
        env = {} if kind == "aws" else {"AWS_VIRTUAL_HOSTED_STYLE_REQUEST": "false"}
        return env, None, kind == "aws"
    scheme = draw(st.sampled_from(["http", "https"]))
    host = draw(st.sampled_from(["127.0.0.1", "minio.internal", "S3.Example.COM", "[::1]"]))
    port = draw(st.sampled_from([None, "80", "443", "9000"]))
    url = f"{scheme}://{host}" + (f":{port}" if port else "") + draw(st.sampled_from(["", "/"]))
    default_port = {"http": "80", "https": "443"}[scheme]
    origin = f"{scheme}://{host.lower()}" + (f":{port}" if port and port != default_port else "")
    env = {"AWS_ENDPOINT": url, "AWS_ALLOW_HTTP": "true"}
    virtual = kind == "custom-virtual" and not host.startswith(("[", "1"))
    if virtual:
        env["AWS_VIRTUAL_HOSTED_STYLE_REQUEST"] = "true"
    return env, origin, virtual


def expected_url(origin, virtual, bucket, region, key):
    path = percent_encode(key, safe="/~")
    if origin is None:
        if virtual and "." not in bucket:
            return f"https://{bucket}.s3.{region}.amazonaws.com/{path}"
        return f"https://s3.{region}.amazonaws.com/{bucket}/{path}"
    if virtual:
        scheme, rest = origin.split("://", 1)
        return f"{scheme}://{bucket}.{rest}/{path}"
    return f"{origin}/{bucket}/{path}"


TIMESTAMP = st.datetimes(
    min_value=datetime.datetime(2000, 1, 1), max_value=datetime.datetime(2099, 12, 31)
).map(lambda d: d.strftime("%Y%m%dT%H%M%SZ"))


# --- tests --------------------------------------------------------------------------------

@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    method=st.sampled_from(["GET", "HEAD", "PUT"]),
    endpoint=endpoint_strategy(),
    bucket=st.one_of(BUCKET, DOTTED_BUCKET),
    region=st.sampled_from(REGIONS),
    key=KEY_TEXT,
    query=st.lists(st.tuples(QUERY_TEXT, QUERY_TEXT), max_size=3),
    headers=headers_strategy(),
    payload=st.binary(max_size=64),
    creds=credentials_strategy(),
    timestamp=TIMESTAMP,
)
def test_signed_requests_match_botocore(tool, method, endpoint, bucket, region, key, query,
                                        headers, payload, creds, timestamp):
    env, origin, virtual = endpoint
    key_id, secret, token = creds
    env = dict(env, AWS_REGION=region, AWS_ACCESS_KEY_ID=key_id, AWS_SECRET_ACCESS_KEY=secret)
    if token is not None:
        env["AWS_SESSION_TOKEN"] = token
    if method != "PUT":
        payload = b""

    out = tool.ask({"env": env, "bucket": bucket, "method": method, "key": key,
                    "query": [list(q) for q in query], "headers": headers,
                    "payload_hex": payload.hex(), "timestamp": timestamp})
    assert "error" not in out, out

    url = expected_url(origin, virtual, bucket, region, key)
    sent_url = out["url"].split("?", 1)[0]
    assert sent_url == url

    authorization, canonical_request = botocore_sign(
        method, url, headers, query, payload, (key_id, secret, token), region, timestamp)
    assert out["canonical_request"] == canonical_request
    assert out["authorization"] == authorization

    sent = {name.lower(): value for name, value in out["headers"]}
    assert sent["authorization"] == authorization
    assert sent["x-amz-date"] == timestamp
    assert sent.get("x-amz-security-token") == token


@settings(max_examples=100, deadline=None)
@given(
    endpoint=endpoint_strategy(),
    bucket=BUCKET,
    key=KEY_TEXT,
    headers=headers_strategy(),
)
def test_anonymous_requests_are_unsigned(tool, endpoint, bucket, key, headers):
    env, origin, virtual = endpoint
    out = tool.ask({"env": env, "bucket": bucket, "method": "GET", "key": key, "query": [],
                    "headers": headers, "payload_hex": "", "timestamp": "20240101T000000Z"})
    assert "error" not in out, out
    assert out["url"] == expected_url(origin, virtual, bucket, "us-east-1", key)
    assert out["authorization"] == ""
    names = [name.lower() for name, _ in out["headers"]]
    assert "authorization" not in names
    assert not [n for n in names if n.startswith("x-amz-") and not n.startswith("x-amz-meta-")
                and n != "x-amz-storage-class"]


@pytest.mark.parametrize(
    "query",
    [
        [("list-type", "2"), ("prefix", "a b/ü")],
        [("k", "z"), ("k", "a"), ("K", "m")],
        [("acl", "")],
        [("sp ace", "p+l=u&s"), ("~tilde", "*star*")],
    ],
)
def test_query_strings_match_botocore(tool, query):
    creds = ("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", None)
    env = {"AWS_ENDPOINT": "https://s3.example", "AWS_ACCESS_KEY_ID": creds[0],
           "AWS_SECRET_ACCESS_KEY": creds[1]}
    out = tool.ask({"env": env, "bucket": "b", "method": "GET", "key": "k",
                    "query": [list(q) for q in query], "headers": [], "payload_hex": "",
                    "timestamp": "20130524T000000Z"})
    # The query that is sent is the canonical one, the third line of the canonical request.
    assert out["url"].split("?", 1)[1] == out["canonical_request"].split("\n")[2]
    authorization, canonical_request = botocore_sign(
        "GET", "https://s3.example/b/k", [], query, b"", creds, "us-east-1", "20130524T000000Z")
    assert out["canonical_request"] == canonical_request
    assert out["authorization"] == authorization
