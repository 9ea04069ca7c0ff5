"""The package as users install it: `pip wheel` builds one stable-ABI wheel (cp311-abi3), and
that single wheel installs and runs under CPython 3.11, 3.12 and 3.13 in fresh virtual
environments, without the development tree on the path."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from support import veskan_writer as vw

pytestmark = [pytest.mark.slow,
              pytest.mark.unsanitized("pip wheel builds and installs a separate, "
                                      "uninstrumented copy of the module")]

SOURCE = Path(__file__).resolve().parents[2]
VERSIONS = ["3.11", "3.12", "3.13"]


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYTHONSTARTUP")}
    env["PYTHONNOUSERSITE"] = "1"
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheelhouse")
    # The build directory is fixed by pyproject.toml, so a rebuild is incremental.
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(SOURCE), "--no-deps", "--no-build-isolation",
         "-w", str(out)],
        capture_output=True, text=True, env=_clean_env(CMAKE_BUILD_PARALLEL_LEVEL="2"),
        timeout=7200)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    built = sorted(p.name for p in out.iterdir())
    assert len(built) == 1, built
    assert re.fullmatch(r"nimbrook-[^-]+-cp311-abi3-[^-]+\.whl", built[0]), built
    return out / built[0]


def test_wheel_holds_one_stable_abi_extension(wheel):
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        wheel_meta = next(n for n in names if n.endswith(".dist-info/WHEEL"))
        meta = zf.read(wheel_meta).decode()
    assert "nimbrook/_core.abi3.so" in names
    assert "nimbrook/__init__.py" in names
    assert [n for n in names if n.endswith(".so")] == ["nimbrook/_core.abi3.so"]
    assert "Root-Is-Purelib: false" in meta
    assert re.search(r"^Tag: cp311-abi3-\S+$", meta, re.M)


def _interpreter(version):
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.path.expanduser("~/.pyenv")
    found = glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", "python3"))
    found = [p for p in found if re.search(rf"/{re.escape(version)}\.\d+/", p)]
    if not found:
        return None
    return max(found, key=lambda p: int(re.search(rf"/{re.escape(version)}\.(\d+)/", p)[1]))


_CHECK = r"""
import json, os, sys
import nimbrook
import nimbrook._core as core
index, venv = sys.argv[1], sys.argv[2]
print(json.dumps({
    "version": list(sys.version_info[:2]),
    "core_in_venv": os.path.realpath(core.__file__).startswith(os.path.realpath(venv)),
    "core_file": os.path.basename(core.__file__),
    "keys": nimbrook.keys(index),
    "verify": nimbrook.verify(index, "beta"),
    "signature": core.push.__text_signature__,
}))
"""


@pytest.mark.parametrize("version", VERSIONS)
def test_wheel_installs_and_runs(wheel, tmp_path, version):
    python = _interpreter(version)
    if python is None:
        pytest.skip(f"no CPython {version} interpreter under pyenv")
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True, env=_clean_env(),
                   capture_output=True, timeout=600)
    vpython = venv / "bin" / "python"
    installed = subprocess.run(
        [str(vpython), "-m", "pip", "install", "--no-deps", "--no-index", "--no-cache-dir",
         str(wheel)], capture_output=True, text=True, env=_clean_env(), timeout=600)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    index = tmp_path / "index"
    idx = vw.make_sample(index, "beta", docs=4, commits=1)
    vw.write_commit_manifest(index, "alpha", {"index_key": "alpha", "generation": 1})

    workdir = tmp_path / "elsewhere"  # nothing importable from the working directory
    workdir.mkdir()
    run = subprocess.run([str(vpython), "-c", _CHECK, str(index), str(venv)],
                         capture_output=True, text=True, env=_clean_env(), cwd=workdir,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["version"] == [int(part) for part in version.split(".")]
    assert report["core_in_venv"] is True
    assert report["core_file"] == "_core.abi3.so"
    assert report["keys"] == ["alpha", "beta"]
    assert report["verify"] == {
        "index_key": "beta", "generation": idx.generation, "artifacts_verified": 11,
        "bytes_verified": sum(p.stat().st_size for p in idx.gen_dir.rglob("*")
                              if p.is_file() and p.name != "manifest.json")}
    assert report["signature"] == "(dir, remote, key, include_text=False, include_lexical=False)"
    shutil.rmtree(venv)
