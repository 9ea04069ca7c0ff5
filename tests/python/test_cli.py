"""The `nimbrook` command, driven as a user drives it: `python3 -m nimbrook ...` in a child
process, checking its output, exit status and the files it leaves behind."""
import io
import json
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import nimbrook
from nimbrook import cli
from support import veskan_writer

TESTS_DIR = Path(__file__).resolve().parent
PYTHONPATH = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(nimbrook.__file__))),
                              str(TESTS_DIR)])


def run(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    return subprocess.run([sys.executable, "-m", "nimbrook", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, env=env, timeout=600)


def pointer_bytes(root, key="main"):
    path = Path(root) / f"{key}.commit.json"
    return path.read_bytes() if path.exists() else None


def error_line(proc):
    """The single stderr line of a failed command."""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    return lines[0]


@pytest.fixture
def pushed(tmp_path):
    """A sample index pushed once to a directory remote."""
    local = veskan_writer.make_sample(tmp_path / "local", "main", docs=12, commits=3, seed=5)
    remote = tmp_path / "remote"
    assert run("push", local.root, remote, "main").returncode == 0
    return local, remote


def diverge(tmp_path, with_base):
    """A local index and a remote whose heads have separate histories.

    With a base, the local index was pushed first, then both ends committed independently
    (diverged); without one, the local index never met the remote (unknown)."""
    local = veskan_writer.make_sample(tmp_path / "local", "main", docs=10, commits=2, seed=1)
    remote = tmp_path / "remote"
    if with_base:
        assert run("push", local.root, remote, "main").returncode == 0
    # Another writer's history; its generations start at 100, so its artifact names differ.
    other = veskan_writer.VeskanIndex(tmp_path / "other", "main", seed=2, start_generation=100)
    other.commit({"doc-x": veskan_writer.Doc("other history", ["other history"])})
    assert nimbrook.push(str(other.root), str(remote), "main")["generation"] == 100
    local.commit({"doc-000001": veskan_writer.Doc("edited here", ["edited here"])})
    return local, remote, other


# ---- help and usage --------------------------------------------------------------------------

HELP_CASES = [
    # command, positionals, options it takes, options it must not take
    ("keys", ["DIR"], ["--json"], ["--include-text", "--force-push", "--progress"]),
    ("push", ["DIR", "REMOTE", "KEY"], ["--include-text", "--include-lexical", "--progress",
                                        "--json"], ["--force-push", "--force-pull"]),
    ("pull", ["REMOTE", "DIR", "KEY"], ["--progress", "--json"],
     ["--include-text", "--include-lexical", "--force-pull"]),
    ("status", ["DIR", "REMOTE", "KEY"], ["--include-text", "--include-lexical", "--json"],
     ["--force-push", "--progress"]),
    ("sync", ["DIR", "REMOTE", "KEY"], ["--include-text", "--include-lexical", "--force-push",
                                        "--force-pull", "--progress", "--json"], []),
    ("verify", ["TARGET", "KEY"], ["--json"], ["--include-text", "--progress"]),
]


def test_top_level_help_lists_every_command_with_a_sentence():
    proc = run("--help")
    assert proc.returncode == 0
    for command, *_ in HELP_CASES:
        assert re.search(rf"^\s+{command}\s+[A-Z][\w-]+ .*", proc.stdout, re.M), command


@pytest.mark.parametrize("command,positionals,options,absent", HELP_CASES)
def test_command_help_shows_its_arguments(command, positionals, options, absent):
    proc = run(command, "--help")
    assert proc.returncode == 0
    usage = proc.stdout.split("\n\n")[0]
    assert re.sub(r"\s+", " ", usage).endswith(" ".join(positionals))
    for option in options:
        assert option in proc.stdout
    for option in absent:
        assert option not in proc.stdout


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["push", "dir"],
    ["verify", "target", "key", "extra"],
    ["sync", "d", "r", "k", "--force-push", "--force-pull"],
    ["pull", "r", "d", "k", "--include-text"],
    ["push", "d", "r", "k", "--force-push"],
])
def test_usage_errors_exit_2_without_touching_anything(tmp_path, args):
    proc = run(*args, cwd=tmp_path)
    assert proc.returncode == 2
    assert "usage: nimbrook" in proc.stderr
    assert proc.stdout == ""
    assert list(tmp_path.iterdir()) == []


# ---- keys ------------------------------------------------------------------------------------

def test_keys_lists_one_key_per_line(tmp_path):
    for key in ("zeta", "alpha"):
        veskan_writer.make_sample(tmp_path / "idx", key, docs=4, commits=0)
    proc = run("keys", tmp_path / "idx")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "alpha\nzeta\n", "")
    proc = run("keys", tmp_path / "idx", "--json")
    assert json.loads(proc.stdout) == ["alpha", "zeta"]


@pytest.mark.parametrize("target", ["missing-dir", "s3://bucket/never-contacted"])
def test_keys_of_nothing_prints_nothing_and_says_why(tmp_path, target):
    proc = run("keys", target, cwd=tmp_path)
    assert proc.returncode == 0
    assert proc.stdout == ""
    assert "no committed index" in proc.stderr


# ---- push, status, pull, verify ---------------------------------------------------------------

def test_status_before_push_reports_what_a_push_uploads(tmp_path):
    local = veskan_writer.make_sample(tmp_path / "local", "main", docs=12, commits=2, seed=4)
    remote = tmp_path / "remote"
    raw = json.loads(run("status", local.root, remote, "main", "--json").stdout)
    proc = run("status", local.root, remote, "main")
    assert proc.returncode == 0
    out = proc.stdout
    assert f"local:  generation {local.generation}, {local.expected_document_count} documents, " \
           f"{local.expected_chunk_count} chunks" in out
    assert "remote: no committed generation" in out
    assert "state:  local_ahead" in out
    assert re.search(rf"push:   {raw['artifacts_to_upload']} artifacts, \d+\.\d KiB to upload, "
                     r"including a base", out)
    assert f"next:   nimbrook sync {local.root} {remote} main" in out
    assert not remote.exists() and not (local.root / "main.nimbrook").exists()


@pytest.mark.parametrize("flags,note", [
    ([], "document text and lexical stores not shipped (add --include-text --include-lexical"),
    (["--include-text"], "lexical store not shipped (add --include-lexical"),
    (["--include-text", "--include-lexical"], None),
])
def test_push_summarises_the_transfer(tmp_path, flags, note):
    local = veskan_writer.make_sample(tmp_path / "local", "main", docs=12, commits=2, seed=4)
    remote = tmp_path / "remote"
    planned = nimbrook.status(str(local.root), str(remote), "main",
                              "--include-text" in flags, "--include-lexical" in flags)
    proc = run("push", local.root, remote, "main", *flags)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"pushed main generation {local.generation} to {remote}"
    assert re.fullmatch(rf"  {planned['artifacts_to_upload']} artifacts written "
                        r"\(\d+\.\d KiB\), 0 already there", lines[1])
    assert (note in proc.stdout) if note else ("not shipped" not in proc.stdout)
    assert pointer_bytes(remote) is not None

    again = run("push", local.root, remote, "main", *flags)
    assert f"0 artifacts written (0 B), {planned['artifacts_to_upload']} already there" \
        in again.stdout
    assert "the destination pointer already named this generation" in again.stdout


def test_status_after_push_is_in_sync(pushed):
    local, remote = pushed
    out = run("status", local.root, remote, "main").stdout
    assert f"base:   generation {local.generation} (recorded at the last transfer)" in out
    assert "state:  in_sync" in out
    assert "push:   nothing to upload" in out
    assert "next:" not in out


def test_pull_reports_the_counts_the_copy_opened_with(pushed, tmp_path):
    local, remote = pushed
    restored = tmp_path / "restored"
    proc = run("pull", remote, restored, "main")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"pulled main generation {local.generation} from {remote} into {restored}"
    assert lines[-1] == (f"  opened: {local.expected_document_count} documents, "
                         f"{local.expected_chunk_count} chunks")
    assert (restored / "main.nimbrook").is_file()


def test_verify_reports_what_it_hashed(pushed):
    local, remote = pushed
    raw = nimbrook.verify(str(remote), "main")
    proc = run("verify", remote, "main")
    assert proc.returncode == 0
    assert re.fullmatch(
        rf"verified main generation {local.generation} in {re.escape(str(remote))}: "
        rf"{raw['artifacts_verified']} artifacts, \d+\.\d KiB, all checksums match\n",
        proc.stdout)


@pytest.mark.parametrize("argv,api", [
    (["keys", "{local}"], lambda local, remote: nimbrook.keys(local)),
    (["status", "{local}", "{remote}", "main"],
     lambda local, remote: nimbrook.status(local, remote, "main")),
    (["verify", "{remote}", "main"], lambda local, remote: nimbrook.verify(remote, "main")),
    (["sync", "{local}", "{remote}", "main"],
     lambda local, remote: nimbrook.sync(local, remote, "main")),
])
def test_json_prints_the_function_result(pushed, argv, api):
    local, remote = pushed
    names = {"local": local.root, "remote": remote}
    proc = run(*(a.format(**names) for a in argv), "--json")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == api(str(local.root), str(remote))


def test_json_of_transfers_keeps_the_key_order(tmp_path):
    local = veskan_writer.make_sample(tmp_path / "local", "main", docs=8, commits=1, seed=9)
    remote, restored = tmp_path / "remote", tmp_path / "restored"
    planned = nimbrook.status(str(local.root), str(remote), "main")
    pushed = json.loads(run("push", local.root, remote, "main", "--json").stdout)
    assert list(pushed) == ["index_key", "generation", "artifacts_written",
                            "artifacts_skipped", "bytes_written", "pointer_published"]
    assert (pushed["artifacts_written"], pushed["bytes_written"]) == \
        (planned["artifacts_to_upload"], planned["bytes_to_upload"])
    pulled = json.loads(run("pull", remote, restored, "main", "--json").stdout)
    assert list(pulled) == list(pushed) + ["document_count", "chunk_count"]
    assert (pulled["document_count"], pulled["chunk_count"]) == \
        (local.expected_document_count, local.expected_chunk_count)


# ---- failures --------------------------------------------------------------------------------

def damage_remote(remote):
    victim = sorted(p for p in (remote / "main.gen").rglob("*") if p.is_file())[0]
    veskan_writer.flip_byte(victim)


@pytest.mark.parametrize("args,damage,message", [
    (("push", "{local}", "{remote}", "nope"), None,
     'no committed generation to export for index key \\"nope\\"'),
    (("pull", "{remote}", "{tmp}/fresh", "nope"), None, "not found"),
    (("push", "{local}", "gs://bucket/x", "main"), None, 'unsupported target scheme in "gs://'),
    (("sync", "s3://bucket/x", "{remote}", "main"), None,
     "sync's local end must be a directory path"),
    (("verify", "{remote}", "main"), damage_remote, "checksum"),
    (("pull", "{remote}", "{tmp}/fresh", "main"), damage_remote, "checksum"),
])
def test_failures_exit_1_with_one_error_line(pushed, tmp_path, args, damage, message):
    local, remote = pushed
    if damage:
        damage(remote)
    names = {"local": local.root, "remote": remote, "tmp": tmp_path}
    for extra in ([], ["--json"]):
        proc = run(*(a.format(**names) for a in args), *extra)
        assert proc.returncode == 1
        line = error_line(proc)
        assert line.startswith("nimbrook: error: ")
        assert message in line
        assert proc.stdout == ""


# ---- sync ------------------------------------------------------------------------------------

def test_sync_fast_forwards_in_either_direction(pushed, tmp_path):
    local, remote = pushed
    follower = tmp_path / "follower"
    assert run("pull", remote, follower, "main").returncode == 0

    local.commit({"doc-new": veskan_writer.Doc("new words", ["new words"])}, ["doc-000003"])
    proc = run("sync", local.root, remote, "main")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == (
        f"sync main: local_ahead -> pushed generation {local.generation} to {remote}")

    proc = run("sync", follower, remote, "main")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == (
        f"sync main: remote_ahead -> pulled generation {local.generation} into {follower}")
    assert lines[-1] == (f"  opened: {local.expected_document_count} documents, "
                         f"{local.expected_chunk_count} chunks")

    proc = run("sync", follower, remote, "main")
    assert proc.stdout == "sync main: in_sync -> nothing to transfer\n"


@pytest.mark.parametrize("with_base,classification", [(True, "diverged"), (False, "unknown")])
def test_sync_refusal_exits_3_with_the_commands_that_resolve_it(tmp_path, with_base,
                                                               classification):
    local, remote, _ = diverge(tmp_path, with_base)
    before = (pointer_bytes(local.root), pointer_bytes(remote))
    proc = run("sync", local.root, remote, "main", "--include-text")
    assert proc.returncode == 3
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert lines[0] == (f"nimbrook: sync refused: local and remote are {classification}; re-run "
                        "with --force-push to keep the local copy or --force-pull to keep the "
                        "remote copy")
    assert lines[1:] == [
        f"  keep the local copy:  nimbrook sync {local.root} {remote} main --include-text "
        "--force-push",
        f"  keep the remote copy: nimbrook sync {local.root} {remote} main --include-text "
        "--force-pull",
    ]
    assert (pointer_bytes(local.root), pointer_bytes(remote)) == before

    status = run("status", local.root, remote, "main").stdout
    assert f"state:  {classification}" in status
    assert "--force-push  (keep local)" in status and "--force-pull  (keep remote)" in status


@pytest.mark.parametrize("flag", ["--force-push", "--force-pull"])
def test_force_flags_resolve_a_refusal(tmp_path, flag):
    local, remote, other = diverge(tmp_path, with_base=True)
    assert run("sync", local.root, remote, "main").returncode == 3
    proc = run("sync", local.root, remote, "main", flag)
    assert proc.returncode == 0, proc.stderr
    first = proc.stdout.splitlines()[0]
    if flag == "--force-push":
        assert first == (f"sync main: diverged, forced -> pushed generation {local.generation} "
                         f"to {remote}")
        kept = local.generation
    else:
        assert first == (f"sync main: diverged, forced -> pulled generation {other.generation} "
                         f"into {local.root}")
        assert proc.stdout.splitlines()[-1] == (
            f"  opened: {other.expected_document_count} document, "
            f"{other.expected_chunk_count} chunk")
        kept = other.generation
    for end in (local.root, remote):
        assert veskan_writer.read_commit_body(end, "main")["generation"] == kept
    again = run("sync", local.root, remote, "main")
    assert (again.returncode, again.stdout) == (0, "sync main: in_sync -> nothing to transfer\n")


# ---- progress --------------------------------------------------------------------------------

@pytest.mark.parametrize("args,flag,expect", [
    (("push", "{local}", "{tmp}/second", "main"), "--progress", "to upload"),
    (("pull", "{remote}", "{tmp}/fresh", "main"), "--progress", "to download"),
    (("push", "{local}", "{tmp}/second", "main"), "--no-progress", None),
    (("push", "{local}", "{tmp}/second", "main"), None, None),
    (("sync", "{local}", "{remote}", "main"), "--progress", None),  # nothing to transfer
])
def test_progress_goes_to_stderr_only(pushed, tmp_path, args, flag, expect):
    local, remote = pushed
    names = {"local": local.root, "remote": remote, "tmp": tmp_path}
    argv = [a.format(**names) for a in args]
    planned = nimbrook.verify(str(remote), "main")["artifacts_verified"]
    proc = run(*argv, "--json", *([flag] if flag else []))
    assert proc.returncode == 0, proc.stderr
    json.loads(proc.stdout)
    if expect is None:
        assert proc.stderr == ""
    else:
        lines = proc.stderr.splitlines()
        assert re.fullmatch(rf"{argv[0]} main: {planned} artifacts, \d+\.\d KiB {expect}",
                            lines[0])
        assert re.fullmatch(rf"{argv[0]} main: finished in \d+\.\ds", lines[-1])


def test_progress_counts_bytes_arriving_under_the_generation_directory(tmp_path):
    dest = tmp_path / "dest"
    gen = dest / "main.gen"
    gen.mkdir(parents=True)
    (gen / "already-there").write_bytes(b"x" * 5000)
    plan = cli.Plan("pull", artifacts=2, total_bytes=2048, destination=str(dest))
    stream = io.StringIO()
    progress = cli.Progress(stream, "pull main", "main", plan)
    assert " 0% 0 B / 2.0 KiB " in progress.status_text()
    (gen / "g1.json.tmp").write_bytes(b"y" * 1024)
    assert " 50% 1.0 KiB / 2.0 KiB " in progress.status_text()
    (gen / "g1.json.tmp").rename(gen / "g1.json")
    (gen / "g1.qzim").write_bytes(b"z" * 4096)
    assert "[========================] 100% 2.0 KiB / 2.0 KiB " in progress.status_text()


@pytest.mark.parametrize("destination", ["s3://bucket/prefix", "{tmp}/dest"])
def test_progress_without_a_byte_total_shows_elapsed_time(tmp_path, destination):
    dest = destination.format(tmp=tmp_path)
    plan = cli.Plan("push", artifacts=0, total_bytes=0, destination=dest)
    text = cli.Progress(io.StringIO(), "push main", "main", plan).status_text()
    assert re.fullmatch(r"push main: working\.\.\. \d\d:\d\d", text)


@pytest.mark.parametrize("size,text", [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1536, "1.5 KiB"),
    (1024 ** 2 - 1, "1024.0 KiB"), (1024 ** 2, "1.0 MiB"), (5 * 1024 ** 3, "5.0 GiB"),
    (3 * 1024 ** 4, "3072.0 GiB"),
])
def test_sizes_are_shown_in_binary_units(size, text):
    assert cli.format_size(size) == text


# ---- S3 and the installed entry point ---------------------------------------------------------

def test_push_pull_verify_through_s3(tmp_path, s3_bucket, s3_client):
    local = veskan_writer.make_sample(tmp_path / "local", "main", docs=10, commits=2, seed=6)
    url = f"s3://{s3_bucket}/indexes/"
    proc = run("push", local.root, url, "main")
    assert proc.returncode == 0, proc.stderr
    listed = {o["Key"] for o in s3_client.list_objects_v2(Bucket=s3_bucket)["Contents"]}
    assert "indexes/main.commit.json" in listed
    assert "state:  in_sync" in run("status", local.root, url, "main").stdout
    proc = run("pull", url, tmp_path / "restored", "main", "--progress")
    assert proc.returncode == 0, proc.stderr
    assert f"opened: {local.expected_document_count} documents" in proc.stdout
    assert "to download" in proc.stderr
    assert run("verify", url, "main").stdout.startswith(
        f"verified main generation {local.generation} in {url}: ")


def test_console_script_entry_point_runs_the_command(tmp_path, capsys):
    pyproject = tomllib.loads((TESTS_DIR.parents[1] / "pyproject.toml").read_text())
    module, _, attr = pyproject["project"]["scripts"]["nimbrook"].partition(":")
    main = getattr(__import__(module, fromlist=[attr]), attr)
    veskan_writer.make_sample(tmp_path, "main", docs=4, commits=0)
    assert main(["keys", str(tmp_path)]) == 0
    assert capsys.readouterr().out == "main\n"
    with pytest.raises(SystemExit) as exc:
        main(["keys"])
    assert exc.value.code == 2
