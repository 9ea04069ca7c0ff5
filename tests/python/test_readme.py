"""The README's examples work as written.

How the README's code blocks are read:
- The examples run in document order, as one session, in a workspace directory that holds a
  sample Veskan index directory ./indexes with the key main.
- ```console blocks: each line starting with "$ " is a shell command and the lines after it
  are its standard output. The output must match line for line, except that numbers may differ
  (the README's index is not the test's sample).
- ```sh blocks are run by bash with -euo pipefail; ```python blocks by python3.
- Blocks without a language are illustrations and are not run.
- Placeholders: `nimbrook` is the installed command (here a script on PATH that runs
  `python3 -m nimbrook` against the module under test), the bucket my-bucket lives on the test
  session's moto server, and http://127.0.0.1:9000 stands for that server's endpoint.
- Lines that install or rebuild (`pip install`, scripts/test, scripts/demo) are not run; the
  files they name are checked instead, and the demo's program (scripts/demo.py, what
  scripts/demo runs after its setup and build) is run against the module under test.
"""
import importlib.util
import os
import re
import shlex
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import nimbrook
from support import veskan_writer

TESTS_DIR = Path(__file__).resolve().parent
ROOT = TESTS_DIR.parents[1]
README = ROOT / "README.md"
PYTHONPATH = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(nimbrook.__file__))),
                              str(TESTS_DIR)])
PLACEHOLDER_ENDPOINT = "http://127.0.0.1:9000"
BUCKET = "my-bucket"
NOT_RUN = re.compile(r"^(python3 -m )?pip install\b|^scripts/(test|demo)\b")


def code_blocks():
    """(language, first line number, text) of every fenced block of the README."""
    blocks, lines = [], README.read_text().splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)", lines[i])
        if m:
            start = i
            i += 1
            body = []
            while not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append((m.group(1), start + 1, "\n".join(body) + "\n"))
        i += 1
    return blocks


def commands(text):
    """The command lines of a shell block, comments and blank lines dropped."""
    return [line.split(" #")[0].strip() for line in text.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def number_free(line):
    return "".join(re.escape(part) if i % 2 == 0 else r"\d+"
                   for i, part in enumerate(re.split(r"(\d+)", line)))


def console_steps(text):
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            assert steps, "console output before any command"
            steps[-1][1].append(line)
    return steps


@pytest.fixture
def workspace(tmp_path, s3_server, s3_client):
    veskan_writer.make_sample(tmp_path / "indexes", "main", docs=40, commits=3, seed=11)
    bin_dir = tmp_path / ".bin"
    bin_dir.mkdir()
    shim = bin_dir / "nimbrook"
    shim.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -m nimbrook "$@"\n')
    shim.chmod(0o755)
    existing = {b["Name"] for b in s3_client.list_buckets()["Buckets"]}
    if BUCKET not in existing:
        s3_client.create_bucket(Bucket=BUCKET)
    for obj in s3_client.list_objects_v2(Bucket=BUCKET).get("Contents", []):
        s3_client.delete_object(Bucket=BUCKET, Key=obj["Key"])
    env = dict(os.environ, PYTHONPATH=PYTHONPATH,
               PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return tmp_path, env, s3_server


def run(argv, cwd, env, stdin=None):
    return subprocess.run(argv, cwd=cwd, env=env, input=stdin, capture_output=True, text=True,
                          timeout=600)


def test_readme_examples_run_in_order(workspace):
    cwd, env, endpoint = workspace
    ran = 0
    for language, line, text in code_blocks():
        text = text.replace(PLACEHOLDER_ENDPOINT, endpoint)
        where = f"README.md:{line}"
        if language == "console":
            for command, expected in console_steps(text):
                proc = run(["bash", "-c", command], cwd, env)
                assert proc.returncode == 0, f"{where}: `{command}` failed:\n{proc.stderr}"
                actual = proc.stdout.splitlines()
                assert len(actual) == len(expected), \
                    f"{where}: `{command}` printed\n{proc.stdout}"
                for want, got in zip(expected, actual):
                    assert re.fullmatch(number_free(want), got), \
                        f"{where}: `{command}` printed {got!r}, the README shows {want!r}"
                ran += 1
        elif language == "sh":
            lines = commands(text)
            skipped = [c for c in lines if NOT_RUN.search(c)]
            if skipped:
                assert skipped == lines, f"{where}: mixes runnable and install/build commands"
                continue
            proc = run(["bash", "-euo", "pipefail", "-c", text], cwd, env)
            assert proc.returncode == 0, f"{where}: failed:\n{proc.stdout}\n{proc.stderr}"
            ran += 1
        elif language == "python":
            proc = run([sys.executable, "-"], cwd, env, stdin=text)
            assert proc.returncode == 0, f"{where}: failed:\n{proc.stderr}"
            ran += 1
    assert ran > 0


def test_python_examples_cover_every_function():
    shown = "".join(text for language, _, text in code_blocks() if language == "python")
    missing = [name for name in nimbrook.__all__ if f"nimbrook.{name}(" not in shown]
    assert missing == []


def test_the_two_commands_section_holds_exactly_the_two_commands():
    text = README.read_text()
    section = text[text.index("## The two commands"):]
    block = section[section.index("```sh"):]
    block = block[:block.index("```", 3)]
    assert commands(block.removeprefix("```sh\n")) == ["scripts/demo", "scripts/test"]


def test_commands_that_are_not_run_name_existing_files():
    install_and_build = [c for language, _, text in code_blocks() if language == "sh"
                         for c in commands(text) if NOT_RUN.search(c)]
    assert install_and_build
    for command in install_and_build:
        words = shlex.split(command)
        if words[0].startswith("scripts/"):
            script = ROOT / words[0]
            assert script.is_file() and os.access(script, os.X_OK), command
            continue
        # pip install [options] PATH: PATH is a buildable project.
        project = ROOT / words[-1]
        config = tomllib.loads((project / "pyproject.toml").read_text())
        assert config["project"]["scripts"]["nimbrook"] == "nimbrook.cli:main"
        if "--no-build-isolation" in words:
            # Installing offline needs the build backend already present.
            for requirement in config["build-system"]["requires"]:
                name = re.split(r"[<>=!~ ;\[]", requirement)[0].replace("-", "_")
                assert importlib.util.find_spec(name), f"{command}: {requirement} missing"
    for script in ("scripts/setup", "scripts/build"):
        assert os.access(ROOT / script, os.X_OK)


def test_demo_program_runs():
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.run([sys.executable, "scripts/demo.py"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    shown = [line[2:] for line in proc.stdout.splitlines() if line.startswith("$ ")]
    for step in ("keys", "push", "status", "sync", "pull", "verify"):
        assert any(line.startswith(f"python3 -m nimbrook {step} ") for line in shown), step
    assert "sync main: local_ahead -> pushed generation 5 to backup" in proc.stdout
    if importlib.util.find_spec("moto"):
        assert "python3 -m nimbrook pull s3://demo-bucket/demo restored-from-s3 main" in shown
