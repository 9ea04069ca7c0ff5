"""Pulls from directory remotes crafted to attack the destination, and pulls into destination
directories where someone planted symbolic or hard links. Whatever the remote says, nothing may
be written outside the destination directory, and a refused pull records no sync base."""
import hashlib
import os

import pytest

import nimbrook._core as core
from support import veskan_writer as vw
from support.veskan_writer import OMIT

KEY = "main"


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def tree(root):
    out = {}
    if not os.path.lexists(root):
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), os.stat(path).st_mtime_ns)
    return out


def outside_of(snapshot, dest_name):
    return {rel: entry for rel, entry in snapshot.items()
            if rel != dest_name and not rel.startswith(dest_name + os.sep)}


def escapes(candidate, root):
    return f"path {quoted(candidate)} escapes store root {quoted(os.path.realpath(root))}"


@pytest.fixture
def remote(tmp_path):
    """A directory remote with every store, a base commit and one delta commit (epoch 1)."""
    return vw.make_sample(tmp_path / "remote", KEY, docs=6, commits=1)


# --------------------------------------------------------------------------- crafted pointers

def _set(path, value):
    return {path: value}


def _unsafe(store, name):
    return (_set(f"{store}.deltas.0.file_name", name),
            f"{store} sub-manifest has an unsafe artifact file name {quoted(name)}; expected a "
            f"plain file name")


def _base_name(store, name):
    return (_set(f"{store}.base.file_name", name),
            f"{store} base file_name {quoted(name)} does not match the engine-derived name "
            f"\"g1.{store}\"")


def _unknown(member):
    return (_set((member,), {"base": {"file_name": "x", "sha256": "0" * 64}}),
            f"commit body carries an unknown store sub-manifest {quoted(member)}; this Nimbrook "
            f"build does not know how to inventory it \u2014 upgrade Nimbrook before "
            f"transferring this generation")


def _not_object(store, value):
    return (_set(store, value), f"{store} sub-manifest is non-null but not a JSON object")


def _no_base(store, value):
    return (_set(store, value), f"{store} sub-manifest is a non-null object without a base; "
                                f"expected a journaled {{base, deltas}} manifest")


def _index_key(value):
    shown = value if isinstance(value, str) else ""
    return (_set("index_key", value),
            f"commit manifest body index_key {quoted(shown)} does not match requested key "
            f"\"{KEY}\"")


CRAFTED = {
    "delta-dotdot-slash": _unsafe("json", "../x"),
    "delta-deep-escape": _unsafe("qzim", "../../../../outside.bin"),
    "delta-subdir": _unsafe("qztext", "a/b"),
    "delta-backslash": _unsafe("qzlex", "a\\b"),
    "delta-dot": _unsafe("qzmv", "."),
    "delta-dotdot": _unsafe("json", ".."),
    "delta-empty": _unsafe("qzim", ""),
    "delta-absolute": _unsafe("qzmv", "/etc/passwd"),
    "delta-name-missing": (_set("qztext.deltas.0.file_name", OMIT),
                           'qztext sub-manifest has an unsafe artifact file name ""; expected a '
                           'plain file name'),
    "delta-name-number": (_set("json.deltas.0.file_name", 7),
                          'json sub-manifest has an unsafe artifact file name ""; expected a '
                          'plain file name'),
    "base-other-epoch": _base_name("json", "g9.json"),
    "base-absolute": _base_name("qzann", "/etc/passwd"),
    "base-parent": _base_name("qzim", "../g1.qzim"),
    "unknown-store": _unknown("extra"),
    "unknown-store-path-name": _unknown("../evil"),
    "legacy-layout": (_set("qzim", {"present": True}),
                      "qzim sub-manifest uses the legacy pre-journal layout, which the generation "
                      "inventory does not support; rewrite the generation first"),
    "no-base": _no_base("qzmv", {"present": False}),
    "base-not-object": _no_base("qztext", {"base": "../../x", "deltas": []}),
    "delta-not-object": (_set("json.deltas.0", "../../x"),
                         "json sub-manifest has a non-object delta entry"),
    "store-string": _not_object("qzann", "../../x"),
    "store-array": _not_object("qzlex", [{"file_name": "../x"}]),
    "index-key-other": _index_key("../outside"),
    "index-key-missing": _index_key(OMIT),
    "index-key-number": _index_key(3),
}


@pytest.mark.parametrize("mutation,message", CRAFTED.values(), ids=CRAFTED.keys())
def test_crafted_pointer_is_refused_before_anything_is_written(remote, tmp_path, mutation,
                                                               message):
    vw.rewrite_commit(remote.root, KEY, mutation, journals=False)
    before = tree(tmp_path)
    with pytest.raises(RuntimeError) as info:
        core.pull(str(remote.root), str(tmp_path / "dest"), KEY)
    assert str(info.value) == message
    # Not even the destination directory is created: the pointer is judged first.
    assert tree(tmp_path) == before


def test_crafted_update_leaves_a_previous_restore_untouched(remote, tmp_path):
    dest = tmp_path / "dest"
    core.pull(str(remote.root), str(dest), KEY)
    vw.rewrite_commit(remote.root, KEY, _set("qzmv.deltas.0.file_name", "../../../x"),
                      journals=False)
    before = tree(tmp_path)
    with pytest.raises(RuntimeError) as info:
        core.pull(str(remote.root), str(dest), KEY)
    assert "unsafe artifact file name" in str(info.value)
    assert tree(tmp_path) == before


def test_remote_artifact_linking_outside_the_remote_is_not_read(remote, tmp_path):
    # The remote pins, under a legitimate name, a link to a file outside the remote, with the
    # digest of that file: a pull would copy the outside file into the destination.
    secret = tmp_path / "secret.bin"
    secret.write_bytes(b"private bytes " * 50)
    target = remote.base_path("qzann")
    target.unlink()
    os.symlink(secret, target)
    vw.rewrite_commit(remote.root, KEY, {
        "qzann.base.sha256": hashlib.sha256(secret.read_bytes()).hexdigest(),
        "qzann.base.file_bytes": secret.stat().st_size}, journals=False)
    dest = tmp_path / "dest"
    before = outside_of(tree(tmp_path), "dest")
    with pytest.raises(RuntimeError) as info:
        core.pull(str(remote.root), str(dest), KEY)
    assert str(info.value) == escapes(f"{remote.root}/{KEY}.gen/g1.qzann", remote.root)
    assert outside_of(tree(tmp_path), "dest") == before
    assert not (dest / f"{KEY}.commit.json").exists()
    assert not (dest / f"{KEY}.nimbrook").exists()
    for entry in tree(dest).values():
        assert entry[0] != "file" or entry[1] != secret.read_bytes()


# --------------------------------------------------------------------------- planted local links

VICTIM = b"outside file that must keep its content"


def _plant_link(rel, to="victim"):
    def plant(dest, outside):
        path = dest / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(outside / to, path)
    return plant


def _plant_hardlink(rel):
    def plant(dest, outside):
        path = dest / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        os.link(outside / "victim", path)
    return plant


GEN = f"{KEY}.gen"
JSON_DELTAS = f"{GEN}/g1.json.json-delta"

# (plant, remote has delta segments, outcome): outcome is the refused candidate path relative
# to the destination, "ok" when the pull must succeed (replacing the planted link), or None
# where either is acceptable as long as nothing outside is written.
PLANTED = {
    "generation-dir-to-outside-dir": (_plant_link(GEN, "dir"), True, f"{GEN}/g1.json"),
    "delta-dir-to-outside-dir": (_plant_link(JSON_DELTAS, "dir"), True,
                                 f"{JSON_DELTAS}/00000002.jsd"),
    "sidecar-to-outside-file": (_plant_link(f"{KEY}.nimbrook"), True, f"{KEY}.nimbrook"),
    "commit-manifest-to-outside-file": (_plant_link(f"{KEY}.commit.json"), True,
                                        f"{KEY}.commit.json"),
    "sidecar-dangling": (_plant_link(f"{KEY}.nimbrook", "absent"), True, "ok"),
    "commit-manifest-dangling": (_plant_link(f"{KEY}.commit.json", "absent"), True, "ok"),
    "artifact-dangling": (_plant_link(f"{GEN}/g1.qzmv", "absent"), True, "ok"),
    "journal-dir-to-outside-dir": (_plant_link(JSON_DELTAS, "dir"), False, None),
    "journal-manifest-to-outside-file": (_plant_link(f"{JSON_DELTAS}/manifest.json"), True,
                                         None),
    "artifact-temp-link": (_plant_link(f"{GEN}/g1.json.tmp"), True, None),
    "artifact-temp-hardlink": (_plant_hardlink(f"{GEN}/g1.json.tmp"), True, None),
    "commit-temp-link": (_plant_link(f"{KEY}.commit.json.tmp"), True, None),
    "commit-temp-hardlink": (_plant_hardlink(f"{KEY}.commit.json.tmp"), True, None),
    "journal-temp-link": (_plant_link(f"{JSON_DELTAS}/.manifest.json.tmp"), True, None),
    "journal-temp-hardlink": (_plant_hardlink(f"{JSON_DELTAS}/.manifest.json.tmp"), True, None),
    "journal-manifest-hardlink": (_plant_hardlink(f"{JSON_DELTAS}/manifest.json"), True, None),
}


@pytest.mark.parametrize("plant,with_deltas,outcome", PLANTED.values(), ids=PLANTED.keys())
def test_planted_links_never_redirect_writes_outside(tmp_path, plant, with_deltas, outcome):
    source = vw.make_sample(tmp_path / "remote", KEY, docs=6, commits=1 if with_deltas else 0)
    outside = tmp_path / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "victim").write_bytes(VICTIM)
    dest = tmp_path / "dest"
    plant(dest, outside)
    before = outside_of(tree(tmp_path), "dest")

    try:
        result = core.pull(str(source.root), str(dest), KEY)
        error = None
    except (RuntimeError, OSError) as exc:
        result, error = None, exc

    assert (outside / "victim").read_bytes() == VICTIM
    assert outside_of(tree(tmp_path), "dest") == before
    if outcome == "ok" or (outcome is None and error is None):
        assert error is None
        assert result["document_count"] == source.expected_document_count
        assert core.verify(str(dest), KEY)["artifacts_verified"] == result["artifacts_written"]
        for rel, entry in tree(dest).items():
            # Every planted link at a name the generation uses was replaced, none followed; a
            # link at a temporary file's name is simply left alone (the write picks a fresh name).
            if not rel.endswith(".tmp"):
                assert entry[0] != "link", rel
    if outcome not in ("ok", None):
        assert isinstance(error, RuntimeError) and not isinstance(error, OSError)
        assert str(error) == escapes(f"{dest}/{outcome}", dest)
    if error is not None:
        sidecar = dest / f"{KEY}.nimbrook"
        assert not sidecar.exists() or sidecar.is_symlink()
