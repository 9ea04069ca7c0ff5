"""nimbrook._core as Python code sees it: import behaviour, the function table, docstrings and
signatures, argument binding, exception classes and texts, `keys`, result dict shapes and the
interpreter lock being released around the core calls."""
import ctypes
import hashlib
import importlib
import inspect
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import nimbrook
import nimbrook._core as core
from support import veskan_writer as vw

FUNCTIONS = ["keys", "status", "push", "pull", "sync", "verify", "managed_plan",
             "managed_record_base", "managed_pull_requirements", "managed_materialize"]

DOCSTRINGS = {
    "keys": "keys(dir)\n--\n\nLists the index keys with a committed generation in a local Veskan "
            "directory.",
    "status": "status(dir, remote, key, include_text=False, include_lexical=False)\n--\n\n"
              "Compares `dir`'s committed generation against `remote` for a push under the\n"
              "given policy flags. Read-only on both ends.",
    "push": "push(dir, remote, key, include_text=False, include_lexical=False)\n--\n\nPushes "
            "`dir`'s committed generation to `remote`. Redacted by default: the\npayload-bearing "
            "text/lexical stores ship only with the explicit opt-ins.",
    "pull": "pull(remote, dir, key)\n--\n\nRestores `key`'s committed generation from `remote` "
            "into the local `dir`.\nThe restore verifies the copy opens through the engine before "
            "reporting\nsuccess (see `client_ops::pull`); the returned dict is the transfer "
            "report\nplus the opened `document_count`/`chunk_count`.",
    "sync": "sync(dir, remote, key, include_text=False, include_lexical=False, force_push=False, "
            "force_pull=False)\n--\n\nSynchronizes `key` between the local `dir` and `remote`: "
            "classifies local\nvs the recorded sidecar base vs remote, then runs at most one "
            "fast-forward\ntransfer. Diverged/unknown lineage raises `RuntimeError` unless "
            "exactly one\nof `force_push`/`force_pull` overrides it; setting both is a "
            "`ValueError`.",
    "verify": "verify(target, key)\n--\n\nRe-hashes every artifact `key`'s committed generation "
              "pins in `target` (a\nlocal directory or object-store URL) against the manifest's "
              "checksums.",
    "managed_plan": "managed_plan(dir, key, remote_id, remote_body_json=None, include_text=False, "
                    "include_lexical=False)\n--\n\nBuilds the decision context for one managed "
                    "(`nimbrook://`) index: local\nidentity + pointer document + artifact "
                    "inventory, the remote head parsed\nfrom `remote_body_json`, the sidecar base "
                    "trusted against `remote_id`\n(compared verbatim), and the three-pointer "
                    "classification. Read-only.",
    "managed_record_base": "managed_record_base(dir, key, remote_id, body_json)\n--\n\nRecords "
                           "`body_json` as the sidecar base for `remote_id` (stored verbatim)\n"
                           "after a successful managed transfer.",
    "managed_pull_requirements": "managed_pull_requirements(dir, key, body_json)\n--\n\nThe "
                                 "artifacts a pull of `body_json` must download into staging: "
                                 "everything\nthe remote body pins that `dir` does not already "
                                 "hold byte-identically.",
    "managed_materialize": "managed_materialize(dir, key, remote_id, body_json, staging_dir)\n--"
                           "\n\nRestores a managed pull from `staging_dir` (holding `<sha256>` "
                           "blob files)\ninto `dir`, verifies the restored copy opens through "
                           "the engine, and\nrecords the sidecar base against `remote_id`. "
                           "Returns the transfer report\nplus the opened document/chunk counts.",
}

TRANSFER_KEYS = ["index_key", "generation", "artifacts_written", "artifacts_skipped",
                 "bytes_written", "pointer_published"]
STATUS_KEYS = ["index_key", "local_generation", "remote_generation", "local_document_count",
               "remote_document_count", "local_chunk_count", "remote_chunk_count",
               "artifacts_to_upload", "bytes_to_upload", "ships_base", "in_sync",
               "sidecar_present", "sidecar_corrupt", "base_generation", "classification"]


def quoted(text):
    """The quoted form the error texts use, for the plain printable names used here."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def not_found_text(sentence):
    return f"artifact {quoted(sentence)} not found"


@pytest.fixture
def small(tmp_path):
    """A committed index with every store: one base commit and one delta commit."""
    return vw.make_sample(tmp_path / "local", "main", docs=6, commits=1)


# --------------------------------------------------------------------------- the module itself

def test_package_reexports_the_core_functions():
    assert nimbrook.__all__ == FUNCTIONS
    for name in FUNCTIONS:
        assert getattr(nimbrook, name) is getattr(core, name)


def test_import_returns_the_same_module_object():
    again = importlib.import_module("nimbrook._core")
    import nimbrook._core as third  # noqa: PLC0415
    assert again is core
    assert third is core
    assert sys.modules["nimbrook._core"] is core


def test_initialising_again_returns_the_original_module_object():
    # Calling the init function a second time (as a re-initialisation in the same interpreter
    # does) must hand back the module created by the import, not a new one.
    lib = ctypes.PyDLL(core.__file__)
    init = lib.PyInit__core
    init.restype = ctypes.py_object
    assert init() is core


def test_initialising_from_a_subinterpreter_raises_import_error():
    script = textwrap.dedent(f"""
        import nimbrook._core
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        code = '''
        import ctypes
        init = ctypes.PyDLL({core.__file__!r}).PyInit__core
        init.restype = ctypes.py_object
        try:
            init()
        except ImportError as exc:
            print("ImportError:", exc)
        else:
            print("no error")
        '''
        interp = interpreters.create()
        interpreters.run_string(interp, code)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=_child_env(), timeout=300)
    if "No module named" in result.stderr and "interpreters" in result.stderr:
        pytest.skip("this interpreter has no subinterpreter module")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError:"), result.stdout


def test_shared_library_exports_only_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", core.__file__], capture_output=True,
                         text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert exported == ["PyInit__core"]


def test_module_namespace_holds_exactly_the_ten_functions_in_order():
    public = [name for name in core.__dict__ if not (name.startswith("__") and name.endswith("__"))]
    assert public == FUNCTIONS
    for name in FUNCTIONS:
        assert inspect.isbuiltin(getattr(core, name))
    assert core.__doc__ == "Registers the `nimbrook._core` extension module."


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_and_signature(name):
    fn = getattr(core, name)
    # The interpreter splits the docstring into the text signature and the description.
    assert f"{name}{fn.__text_signature__}\n--\n\n{fn.__doc__}" == DOCSTRINGS[name]
    first_line = DOCSTRINGS[name].split("\n", 1)[0]
    sig = inspect.signature(fn)
    assert f"{name}{sig}" == first_line
    for param in sig.parameters.values():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


# --------------------------------------------------------------------------- argument binding

BINDING_ERRORS = [
    # (function, args, kwargs, words the message must name)
    ("keys", (), {}, ["keys", "'dir'"]),
    ("pull", ("r", "d"), {}, ["pull", "'key'"]),
    ("managed_materialize", ("d", "k", "id", "{}"), {}, ["managed_materialize", "'staging_dir'"]),
    ("keys", ("d",), {"extra": 1}, ["keys", "'extra'"]),
    ("push", ("d", "r", "k"), {"include_txt": True}, ["push", "'include_txt'"]),
    ("push", ("d", "r", "k"), {"dir": "x"}, ["push", "'dir'"]),
    ("pull", ("r", "d", "k"), {"remote": "x"}, ["pull", "'remote'"]),
    ("keys", ("a", "b"), {}, ["keys", "2"]),
    ("verify", ("t", "k", "x"), {}, ["verify", "3"]),
    ("sync", ("d", "r", "k", False, False, False, False, False), {}, ["sync", "8"]),
]


@pytest.mark.parametrize("name,args,kwargs,words", BINDING_ERRORS)
def test_binding_errors(name, args, kwargs, words):
    with pytest.raises(TypeError) as info:
        getattr(core, name)(*args, **kwargs)
    for word in words:
        assert word in str(info.value)


CONVERSION_ERRORS = [
    # (function, args, kwargs, parameter named, type named)
    ("keys", (pathlib.Path("/tmp"),), {}, "dir", "PosixPath"),
    ("keys", (b"/tmp",), {}, "dir", "bytes"),
    ("verify", (b"/tmp", "k"), {}, "target", "bytes"),
    ("pull", ("r", "d", 5), {}, "key", "int"),
    ("status", ("d", None, "k"), {}, "remote", "NoneType"),
    ("push", ("d", "r", "k"), {"include_text": 1}, "include_text", "int"),
    ("push", ("d", "r", "k", False, None), {}, "include_lexical", "NoneType"),
    ("push", ("d", "r", "k"), {"include_text": "yes"}, "include_text", "str"),
    ("push", ("d", "r", "k"), {"include_text": np.int64(1)}, "include_text", "int64"),
    ("sync", ("d", "r", "k"), {"force_pull": 0}, "force_pull", "int"),
    ("managed_plan", ("d", "k", "id"), {"remote_body_json": 5}, "remote_body_json", "int"),
    ("managed_record_base", ("d", "k", "id", None), {}, "body_json", "NoneType"),
    # Conversion runs in parameter order: the first bad argument is the one reported.
    ("push", (pathlib.Path("d"), "r", "k"), {"include_text": 1}, "dir", "PosixPath"),
]


@pytest.mark.parametrize("name,args,kwargs,param,type_name", CONVERSION_ERRORS)
def test_conversion_errors_name_parameter_and_type(name, args, kwargs, param, type_name):
    with pytest.raises(TypeError) as info:
        getattr(core, name)(*args, **kwargs)
    message = str(info.value)
    assert message.startswith(f"argument '{param}': "), message
    assert type_name in message.split(": ", 1)[1]


def test_missing_argument_is_reported_before_any_conversion():
    with pytest.raises(TypeError) as info:
        core.push(pathlib.Path("d"), "r")
    assert "'key'" in str(info.value)
    assert "argument 'dir'" not in str(info.value)


def test_bad_flag_touches_nothing(small, tmp_path):
    remote = tmp_path / "remote"
    with pytest.raises(TypeError):
        core.push(str(small.root), str(remote), "main", include_text=1)
    assert not remote.exists()
    assert not (small.root / "main.nimbrook").exists()


@pytest.mark.parametrize("include_text,include_lexical", [
    (np.True_, np.False_),
    (np.False_, np.True_),
    (np.bool_(True), True),
])
def test_numpy_bools_are_read_by_value(small, tmp_path, include_text, include_lexical):
    remote = tmp_path / "remote"
    core.push(str(small.root), str(remote), "main", include_text, include_lexical)
    body = vw.read_commit_body(remote, "main")
    assert (body["qztext"] is not None) == bool(include_text)
    assert (body["qzlex"] is not None) == bool(include_lexical)


def test_keyword_arguments_bind_by_name(small, tmp_path):
    # pull takes the remote first; by keyword the order does not matter.
    remote = tmp_path / "remote"
    core.push(str(small.root), str(remote), "main")
    dest = tmp_path / "dest"
    result = core.pull(key="main", dir=str(dest), remote=str(remote))
    assert result["document_count"] == small.expected_document_count
    assert (dest / "main.commit.json").is_file()


# --------------------------------------------------------------------------- exception mapping

def _setup_missing_key(tmp_path):
    (tmp_path / "empty").mkdir()
    return (lambda: core.verify(str(tmp_path / "empty"), "k"),
            FileNotFoundError,
            not_found_text('no committed generation to verify for index key "k"'))


def _setup_sidecar_is_directory(tmp_path):
    (tmp_path / "local" / "k.nimbrook").mkdir(parents=True)
    return (lambda: core.status(str(tmp_path / "local"), str(tmp_path / "remote"), "k"),
            OSError, "Is a directory (os error 21)")


def _setup_damaged_commit_manifest(tmp_path):
    idx = vw.make_sample(tmp_path / "local", "main", docs=4, commits=0)
    idx.rewrite_commit({"generation": 99}, body_sha256=vw.body_sha256_hex(idx.body))
    return (lambda: core.push(str(idx.root), str(tmp_path / "remote"), "main"),
            RuntimeError, "CorruptStore: commit manifest failed body checksum")


def _setup_immutable_conflict(tmp_path):
    idx = vw.make_sample(tmp_path / "local", "main", docs=4, commits=0)
    remote = tmp_path / "remote"
    clash = remote / "main.gen" / "g1.json"
    clash.parent.mkdir(parents=True)
    clash.write_bytes(b"other bytes")
    stored = hashlib.sha256(b"other bytes").hexdigest()
    incoming = idx.body["json"]["base"]["sha256"]
    return (lambda: core.push(str(idx.root), str(remote), "main"), RuntimeError,
            f'artifact "main.gen/g1.json" already exists with different content (stored '
            f'{stored}, incoming {incoming}); refusing to overwrite an immutable artifact')


def _setup_unsupported_scheme(tmp_path):
    return (lambda: core.push(str(tmp_path), "gs://bucket/x", "k"), RuntimeError,
            'unsupported target scheme in "gs://bucket/x"; expected a local directory path or '
            's3://bucket/prefix')


def _setup_bad_source_reported_first(tmp_path):
    return (lambda: core.push("file:///a", "s3://", "k"), RuntimeError,
            'unsupported target scheme in "file:///a"; expected a local directory path or '
            's3://bucket/prefix')


def _setup_s3_without_bucket(tmp_path):
    return (lambda: core.verify("s3:///x", "k"), RuntimeError,
            's3 target "s3:///x" has no bucket; expected s3://bucket[/prefix]')


@pytest.mark.parametrize("setup", [
    _setup_missing_key, _setup_sidecar_is_directory, _setup_damaged_commit_manifest,
    _setup_immutable_conflict, _setup_unsupported_scheme, _setup_bad_source_reported_first,
    _setup_s3_without_bucket,
], ids=lambda f: f.__name__[len("_setup_"):])
def test_errors_map_to_exception_classes(tmp_path, setup):
    call, cls, text = setup(tmp_path)
    with pytest.raises(Exception) as info:
        call()
    exc = info.value
    assert type(exc) is cls
    assert exc.args == (text,)
    assert str(exc) == text
    assert exc.__cause__ is None and exc.__context__ is None
    # Callers catching OSError get not-found and I/O failures, never the RuntimeErrors.
    assert isinstance(exc, OSError) == (cls is not RuntimeError)
    if isinstance(exc, OSError):
        assert exc.errno is None


# --------------------------------------------------------------------------- keys

def test_keys_sorted_by_bytes_and_filtered(tmp_path):
    d = tmp_path / "idx"
    d.mkdir()
    names = ["b", "a", "B", "é", "z", "a.b", "a b", "~"]
    for name in names:
        (d / f"{name}.commit.json").write_bytes(b"not even json")
    (d / ".commit.json").write_bytes(b"")  # the empty key
    (d / "dir.commit.json").mkdir()  # kept whatever the entry's type
    for ignored in ["x.commit.json.tmp", "y.json", "main.gen", "commit.json", "x.commit.jsonx",
                    "w.nimbrook"]:
        (d / ignored).write_bytes(b"")
    expected = sorted(names + ["", "dir"], key=lambda k: k.encode("utf-8"))
    assert core.keys(str(d)) == expected
    assert expected[:3] == ["", "B", "a"]


def test_keys_skips_names_that_are_not_utf8(tmp_path):
    d = tmp_path / "idx"
    d.mkdir()
    (d / "ok.commit.json").write_bytes(b"")
    fd = os.open(os.fsencode(d) + b"/\xff\xfe.commit.json", os.O_CREAT | os.O_WRONLY, 0o644)
    os.close(fd)
    assert core.keys(str(d)) == ["ok"]


def test_keys_relative_path(tmp_path, monkeypatch):
    (tmp_path / "idx").mkdir()
    (tmp_path / "idx" / "k.commit.json").write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    assert core.keys("idx") == ["k"]
    assert core.keys("./idx/") == ["k"]


@pytest.mark.parametrize("target", ["missing", "a-file", "missing/below"])
def test_keys_of_something_that_is_not_a_directory_is_empty(tmp_path, target):
    (tmp_path / "a-file").write_bytes(b"x")
    assert core.keys(str(tmp_path / target)) == []


def test_keys_of_an_s3_target_contacts_nothing(monkeypatch):
    # An endpoint that would accept a connection: any attempt would be queued on it.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        monkeypatch.setenv("AWS_ENDPOINT", f"http://127.0.0.1:{listener.getsockname()[1]}")
        monkeypatch.setenv("AWS_ALLOW_HTTP", "true")
        assert core.keys("s3://bucket/prefix") == []
        assert core.keys("s3://bucket") == []
        with pytest.raises(BlockingIOError):
            listener.accept()


def test_keys_of_an_unlistable_directory_raises_oserror(tmp_path):
    d = tmp_path / "locked"
    d.mkdir()
    (d / "k.commit.json").write_bytes(b"")
    d.chmod(0)
    try:
        try:
            os.listdir(d)
        except PermissionError:
            pass
        else:
            pytest.skip("this user can list any directory (running as root)")
        with pytest.raises(OSError) as info:
            core.keys(str(d))
        assert type(info.value) is OSError
        assert str(info.value) == "Permission denied (os error 13)"
    finally:
        d.chmod(0o755)


# --------------------------------------------------------------------------- result shapes

def _assert_types(result, types):
    assert list(result) == list(types)
    for key, expected in types.items():
        allowed = expected if isinstance(expected, tuple) else (expected,)
        assert type(result[key]) in allowed, (key, result[key])


COUNT = int
OPT_COUNT = (int, type(None))


def test_transfer_pull_and_verify_dicts(small, tmp_path):
    remote, dest = tmp_path / "remote", tmp_path / "dest"
    pushed = core.push(str(small.root), str(remote), "main", True, True)
    transfer_types = {"index_key": str, "generation": COUNT, "artifacts_written": COUNT,
                      "artifacts_skipped": COUNT, "bytes_written": COUNT,
                      "pointer_published": bool}
    _assert_types(pushed, transfer_types)

    pulled = core.pull(str(remote), str(dest), "main")
    _assert_types(pulled, {**transfer_types, "document_count": COUNT, "chunk_count": COUNT})
    assert pulled["document_count"] == small.expected_document_count

    verified = core.verify(str(dest), "main")
    _assert_types(verified, {"index_key": str, "generation": COUNT, "artifacts_verified": COUNT,
                             "bytes_verified": COUNT})
    assert verified["generation"] == small.generation


@pytest.mark.parametrize("pushed", [False, True])
def test_status_dict(small, tmp_path, pushed):
    remote = tmp_path / "remote"
    if pushed:
        core.push(str(small.root), str(remote), "main")
    result = core.status(str(small.root), str(remote), "main")
    _assert_types(result, {
        "index_key": str,
        "local_generation": COUNT, "remote_generation": int if pushed else type(None),
        "local_document_count": COUNT,
        "remote_document_count": int if pushed else type(None),
        "local_chunk_count": COUNT, "remote_chunk_count": int if pushed else type(None),
        "artifacts_to_upload": COUNT, "bytes_to_upload": COUNT, "ships_base": bool,
        "in_sync": bool, "sidecar_present": bool, "sidecar_corrupt": bool,
        "base_generation": int if pushed else type(None), "classification": str,
    })


def test_status_dict_with_neither_side(tmp_path):
    result = core.status(str(tmp_path / "a"), str(tmp_path / "b"), "k")
    assert list(result) == STATUS_KEYS
    assert result == {
        "index_key": "k", "local_generation": None, "remote_generation": None,
        "local_document_count": None, "remote_document_count": None, "local_chunk_count": None,
        "remote_chunk_count": None, "artifacts_to_upload": 0, "bytes_to_upload": 0,
        "ships_base": False, "in_sync": True, "sidecar_present": False,
        "sidecar_corrupt": False, "base_generation": None, "classification": "in_sync"}


def test_results_are_fresh_objects(small, tmp_path):
    first = core.verify(str(small.root), "main")
    first["generation"] = -1
    second = core.verify(str(small.root), "main")
    assert second["generation"] == small.generation
    assert second is not first


# --------------------------------------------------------------------------- the interpreter lock

def _child_env():
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(core.__file__)), here])
    return env


_GIL_SCRIPT = r"""
import json, sys, threading
import nimbrook._core as core

remote_a, remote_b, fifo_a, fifo_b, data_a, data_b = sys.argv[1:7]
results = {}

def run(name, remote):
    try:
        results[name] = core.verify(remote, "main")
    except BaseException as exc:
        results[name] = repr(exc)

ta = threading.Thread(target=run, args=("a", remote_a))
ta.start()
# Opening the FIFO for writing returns only once verify in thread a has opened it for reading,
# so from here on thread a is inside its core call, waiting for the FIFO's data.
with open(fifo_a, "wb") as wa:
    tb = threading.Thread(target=run, args=("b", remote_b))
    tb.start()
    with open(fifo_b, "wb") as wb:
        wb.write(open(data_b, "rb").read())
    tb.join()
    # Thread b ran its whole call while thread a was still blocked inside its own: only
    # possible when both calls released the interpreter lock.
    a_still_in_call = ta.is_alive()
    wa.write(open(data_a, "rb").read())
ta.join()
print(json.dumps({"a": results["a"], "b": results["b"], "a_still_in_call": a_still_in_call}))
"""


def test_calls_release_the_interpreter_lock(tmp_path):
    remotes, fifos, datas, expected = [], [], [], []
    for name in ("a", "b"):
        idx = vw.make_sample(tmp_path / name, "main", docs=6, commits=1)
        first = idx.base_path("json")  # the first artifact verify reads
        data = tmp_path / f"{name}.bytes"
        data.write_bytes(first.read_bytes())
        first.unlink()
        os.mkfifo(first)
        total = sum(p.stat().st_size for p in idx.gen_dir.rglob("*")
                    if p.is_file() and p.name != "manifest.json") + data.stat().st_size
        expected.append({"index_key": "main", "generation": idx.generation,
                         "artifacts_verified": 11, "bytes_verified": total})
        remotes.append(str(idx.root))
        fifos.append(str(first))
        datas.append(str(data))
    try:
        out = subprocess.run(
            [sys.executable, "-c", _GIL_SCRIPT, *remotes, *fifos, *datas],
            capture_output=True, text=True, env=_child_env(), timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: a core call kept the interpreter lock while it waited (or never "
                    "reached the FIFO)")
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["a_still_in_call"] is True
    assert report["a"] == expected[0]
    assert report["b"] == expected[1]


def test_concurrent_pushes_and_pulls_of_different_keys(tmp_path):
    local, remote, dest = tmp_path / "local", tmp_path / "remote", tmp_path / "dest"
    keys = [f"k{i}" for i in range(4)]
    indexes = {key: vw.make_sample(local, key, docs=6, commits=1, seed=i)
               for i, key in enumerate(keys)}
    results, errors = {}, []

    def run(fn, *args):
        try:
            results[(fn.__name__, args[-1])] = fn(*args)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    for fn, src, dst in ((core.push, local, remote), (core.pull, remote, dest)):
        threads = [threading.Thread(target=run, args=(fn, str(src), str(dst), key))
                   for key in keys]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
    assert core.keys(str(remote)) == keys
    assert core.keys(str(dest)) == keys
    for key, idx in indexes.items():
        assert results[("push", key)]["pointer_published"] is True
        assert results[("pull", key)]["document_count"] == idx.expected_document_count
        assert results[("pull", key)]["chunk_count"] == idx.expected_chunk_count
        assert core.verify(str(dest), key)["artifacts_verified"] == \
            results[("push", key)]["artifacts_written"]
