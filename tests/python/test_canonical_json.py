"""Canonical and compact JSON, differentially against Python's json module.

The C++ tool json_tool (tests/cpp/tools) reads one JSON document per line and prints its
canonical text (or, with the argument "compact", its compact text), or "ERROR: ..." when the
reader refuses the line. Hypothesis generates batches of values (deep nesting, every class of
string escape, astral characters, floats of every class, integers beyond 64 bits); each batch
is fed to one tool process as json.dumps(value) lines and the output is compared with
json.dumps(value, sort_keys=True).

The reader holds an integer literal outside [-2**63, 2**64) as the nearest float, so the
expected text is computed from the value as the reader models it (`as_read` below), not from
Python's unbounded integer.

The tool is found through NIMBROOK_TOOLS_DIR, the directory of the built tools.
"""

from __future__ import annotations

import json
import math
import os
import random
import struct
import subprocess

import pytest

TOOLS_DIR = os.environ.get("NIMBROOK_TOOLS_DIR")
if not TOOLS_DIR:
    pytest.skip(
        "NIMBROOK_TOOLS_DIR is unset; point it at the directory holding the built json_tool",
        allow_module_level=True,
    )

from hypothesis import HealthCheck, Phase, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

TOOL = os.path.join(TOOLS_DIR, "json_tool")

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


class Unreadable(Exception):
    """The reader refuses this value's text (an integer too large even for a float)."""


def run_tool(lines: list[str], mode: str = "canonical") -> list[bytes]:
    """Feeds the lines to one tool process and returns its output lines as bytes."""
    data = "".join(line + "\n" for line in lines).encode("utf-8")
    proc = subprocess.run([TOOL, mode], input=data, capture_output=True, check=True, timeout=120)
    out = proc.stdout.split(b"\n")
    assert out[-1] == b"", "output does not end with a line feed"
    out = out[:-1]
    assert len(out) == len(lines)
    return out


def as_read(value):
    """The value as the reader holds it: out-of-range integers become the nearest float."""
    if isinstance(value, bool) or value is None or isinstance(value, (str, float)):
        return value
    if isinstance(value, int):
        if I64_MIN <= value <= U64_MAX:
            return value
        try:
            return float(value)
        except OverflowError as exc:
            raise Unreadable from exc
    if isinstance(value, list):
        return [as_read(v) for v in value]
    return {k: as_read(v) for k, v in value.items()}


def has_float(value) -> bool:
    if isinstance(value, float):
        return True
    if isinstance(value, list):
        return any(has_float(v) for v in value)
    if isinstance(value, dict):
        return any(has_float(v) for v in value.values())
    return False


def same(a, b) -> bool:
    """Equality that also distinguishes int from float and the sign of a zero float."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


# Characters of every escape class: named escapes, other C0 controls, DEL, C1 controls,
# non-ASCII BMP, the last BMP character, astral characters (surrogate pairs in the canonical
# form), the solidus (never escaped) and plain ASCII.
SPECIAL_CHARS = list(
    '\x00\x01\x07\x08\t\n\x0b\x0c\r\x1b\x1f "\\/~\x7f\x80\x9f\xa0\xe9\u0301\u2028\u2029'
    "\ud7ff\ue000\ufeff\uffff\U00010000\U0001f600\U000e0001\U0010ffff"
)
chars = st.one_of(st.characters(codec="utf-8"), st.sampled_from(SPECIAL_CHARS))
texts = st.text(alphabet=chars, max_size=12)

SPECIAL_FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1, 1e-5, 1e-4, 1e15, 1e16, 1e17, 1e22, 5e-324, -5e-324,
    2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308, 9007199254740993.0,
    123456789.0, 0.30000000000000004, 1.5e-7, 9999999999999998.0, 1e-100, 1.5e300,
]
floats = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from(SPECIAL_FLOATS),
    st.integers(min_value=-340, max_value=340).map(lambda e: 10.0**e if abs(e) < 308 else 0.0),
)
integers = st.one_of(
    st.integers(min_value=I64_MIN, max_value=U64_MAX),
    st.sampled_from([0, -1, U64_MAX, U64_MAX + 1, I64_MIN, I64_MIN - 1, 2**53 + 1, 10**30]),
    st.integers(min_value=-(10**60), max_value=10**60),
)
scalars = st.one_of(st.none(), st.booleans(), integers, floats, texts)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=5),
        st.dictionaries(texts, inner, max_size=5),
    ),
    max_leaves=25,
)


@st.composite
def deep_values(draw):
    """A value nested a few hundred levels deep in lists and objects."""
    value = draw(scalars)
    for wrap_in_object in draw(st.lists(st.booleans(), min_size=1, max_size=300)):
        value = {draw(texts): value, "k": 1} if wrap_in_object else [value, 0]
    return value


# Bulk generation: hypothesis strategies draw only a few values per example, so the batches of
# thousands come from a generator seeded by hypothesis (a failing line is named in the
# assertion, so no shrinking is needed to read it).

SCALAR_RANGES = [
    (0x20, 0x7E), (0x00, 0x1F), (0x7F, 0x9F), (0xA0, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF),
    (0x10000, 0x10FFFF),
]


def random_text(rng: random.Random) -> str:
    out = []
    for _ in range(rng.randrange(0, 10)):
        if rng.random() < 0.3:
            out.append(rng.choice(SPECIAL_CHARS))
        else:
            lo, hi = rng.choice(SCALAR_RANGES)
            out.append(chr(rng.randint(lo, hi)))
    return "".join(out)


def random_float(rng: random.Random) -> float:
    pick = rng.randrange(6)
    if pick == 0:
        return rng.choice(SPECIAL_FLOATS)
    if pick == 1:  # any finite bit pattern
        while True:
            f = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(f):
                return f
    if pick == 2:  # subnormal
        return struct.unpack("<d", rng.getrandbits(52).to_bytes(8, "little"))[0] * rng.choice(
            [1, -1])
    if pick == 3:  # powers of ten around every print-form boundary
        return rng.choice([1, -1]) * 10.0 ** rng.randint(-30, 30)
    if pick == 4:  # integral floats, also beyond 2**53
        return float(rng.randint(-(2**70), 2**70))
    return rng.uniform(-1e6, 1e6)


def random_int(rng: random.Random) -> int:
    pick = rng.randrange(12)
    if pick < 3:
        return rng.randint(-1000, 1000)
    if pick < 6:
        return rng.randint(I64_MIN, U64_MAX)
    if pick < 8:
        return rng.choice([U64_MAX, U64_MAX + 1, I64_MIN, I64_MIN - 1, 2**63, -(2**63) + 1])
    if pick < 11:  # beyond 64 bits: read as the nearest float
        return rng.choice([1, -1]) * rng.randint(2**64, 2**300)
    return rng.choice([1, -1]) * 10 ** rng.randint(300, 320)  # may overflow even a float


def random_value(rng: random.Random, depth: int = 0):
    roll = rng.random()
    if depth < 4 and roll < 0.15:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    if depth < 4 and roll < 0.3:
        return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}
    if depth == 0 and roll < 0.32:  # deep nesting
        value = random_value(rng, 4)
        for _ in range(rng.randrange(50, 300)):
            value = [value] if rng.random() < 0.5 else {random_text(rng): value}
        return value
    kind = rng.randrange(6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2):
        return random_int(rng)
    if kind == 3:
        return random_float(rng)
    return random_text(rng)


def check_canonical(batch: list) -> None:
    lines = [json.dumps(v) for v in batch]
    got = run_tool(lines)
    for value, line, out in zip(batch, lines, got):
        try:
            expected = json.dumps(as_read(value), sort_keys=True).encode("utf-8")
        except Unreadable:
            assert out.startswith(b"ERROR: "), line
            continue
        assert out == expected, line


def check_compact(batch: list) -> None:
    """Compact text: byte-exact against Python for values without floats (Python's float repr
    is not the compact form), and for every value it reads back as the same value."""
    lines = [json.dumps(v) for v in batch]
    got = run_tool(lines, "compact")
    for value, line, out in zip(batch, lines, got):
        try:
            model = as_read(value)
        except Unreadable:
            assert out.startswith(b"ERROR: "), line
            continue
        text = out.decode("utf-8")
        assert same(json.loads(text), model), line
        if not has_float(model):
            expected = json.dumps(model, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            assert text == expected, line


SLOW_OK = [HealthCheck.too_slow, HealthCheck.data_too_large]
# Shrinking a seed teaches nothing (the failing line is in the assertion) and re-runs the batch.
NO_SHRINK = [Phase.explicit, Phase.reuse, Phase.generate]


@settings(max_examples=20, deadline=None, suppress_health_check=SLOW_OK)
@given(st.lists(values, max_size=40))
def test_canonical_text_matches_python(batch):
    check_canonical(batch)


@settings(max_examples=10, deadline=None, suppress_health_check=SLOW_OK)
@given(st.lists(deep_values(), min_size=1, max_size=5))
def test_canonical_text_of_deep_nesting_matches_python(batch):
    check_canonical(batch)


@settings(max_examples=5, deadline=None, phases=NO_SHRINK)
@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_canonical_text_of_bulk_batches_matches_python(seed):
    rng = random.Random(seed)
    check_canonical([random_value(rng) for _ in range(3000)])


@settings(max_examples=15, deadline=None, suppress_health_check=SLOW_OK)
@given(st.lists(values, max_size=40))
def test_compact_text_reads_back_and_matches_python(batch):
    check_compact(batch)


@settings(max_examples=3, deadline=None, phases=NO_SHRINK)
@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_compact_text_of_bulk_batches(seed):
    rng = random.Random(seed)
    check_compact([random_value(rng) for _ in range(3000)])


@pytest.mark.parametrize(
    "line",
    [
        "1e400",
        "-1e400",
        '"\\ud800"',
        '"\\udc00x"',
        '{"a": 1} 2',
        '"tab\tinside"',
        "[1,]",
        "",
        "1" + "0" * 400,
    ],
)
def test_reader_refusals(line):
    """Documents that Python's reader may accept but this reader refuses: float overflow,
    unpaired surrogate escapes, trailing text, raw control characters."""
    assert run_tool([line])[0].startswith(b"ERROR: ")
