"""The type stubs shipped with the package agree with the extension module.

The stub file is parsed (not imported): its functions must be the module's functions, in the
module's order, with the same parameters and defaults as `inspect.signature` reports, and the
result shapes it declares must match what real calls return, key for key and in order, with
every value of the declared type.
"""
import ast
import inspect
import json
import shutil
from pathlib import Path

import pytest

import nimbrook
from nimbrook import _core
from support import veskan_writer

PACKAGE_DIR = Path(nimbrook.__file__).resolve().parent
STUB_PATH = Path(nimbrook.__file__).parent / "_core.pyi"
MANAGED_ID = "nimbrook://demo/main"


# ---- reading the stub ------------------------------------------------------------------------

class Stub:
    def __init__(self, path):
        self.tree = ast.parse(path.read_text(), str(path))
        self.functions = {}
        self.classes = {}
        self.aliases = {}
        for node in self.tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions[node.name] = node
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                self.aliases[node.target.id] = node.value

    def is_typeddict(self, name):
        node = self.classes.get(name)
        if node is None:
            return False
        return any(
            (isinstance(b, ast.Name) and b.id == "TypedDict") or
            (isinstance(b, ast.Name) and self.is_typeddict(b.id))
            for b in node.bases
        )

    def fields(self, name):
        """The TypedDict's keys with their annotations, inherited keys first."""
        node = self.classes[name]
        for kw in node.keywords:
            assert not (kw.arg == "total" and isinstance(kw.value, ast.Constant)
                        and kw.value.value is False), f"{name}: every key is always present"
        out = {}
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id != "TypedDict":
                out.update(self.fields(base.id))
        for stmt in node.body:
            if isinstance(stmt, ast.AnnAssign):
                out[stmt.target.id] = stmt.annotation
        return out

    def typeddicts_in(self, annotation):
        """The TypedDict names an annotation (possibly an alias of a union) stands for."""
        if isinstance(annotation, ast.Name):
            if annotation.id in self.aliases:
                return self.typeddicts_in(self.aliases[annotation.id])
            return [annotation.id] if self.is_typeddict(annotation.id) else []
        if isinstance(annotation, ast.BinOp):
            return self.typeddicts_in(annotation.left) + self.typeddicts_in(annotation.right)
        if isinstance(annotation, ast.Subscript):
            return self.typeddicts_in(annotation.slice)
        return []

    def conform(self, value, annotation, where):
        """Asserts that `value` is of the type `annotation` declares."""
        a = annotation
        if isinstance(a, ast.Constant) and a.value is None:
            assert value is None, f"{where}: expected None, got {value!r}"
        elif isinstance(a, ast.BinOp) and isinstance(a.op, ast.BitOr):
            errors = []
            for side in (a.left, a.right):
                try:
                    self.conform(value, side, where)
                    return
                except AssertionError as e:
                    errors.append(str(e))
            raise AssertionError(" / ".join(errors))
        elif isinstance(a, ast.Subscript) and isinstance(a.value, ast.Name):
            if a.value.id == "list":
                assert isinstance(value, list), f"{where}: expected a list, got {value!r}"
                for i, item in enumerate(value):
                    self.conform(item, a.slice, f"{where}[{i}]")
            elif a.value.id == "Literal":
                options = a.slice.elts if isinstance(a.slice, ast.Tuple) else [a.slice]
                allowed = [ast.literal_eval(o) for o in options]
                assert any(value is o if isinstance(o, bool) else
                           (not isinstance(value, bool) and value == o) for o in allowed), \
                    f"{where}: {value!r} not in {allowed}"
            else:
                raise AssertionError(f"{where}: unexpected annotation {ast.unparse(a)}")
        elif isinstance(a, ast.Name):
            if a.id in self.aliases:
                self.conform(value, self.aliases[a.id], where)
            elif a.id == "str":
                assert isinstance(value, str), f"{where}: expected str, got {value!r}"
            elif a.id == "bool":
                assert isinstance(value, bool), f"{where}: expected bool, got {value!r}"
            elif a.id == "int":
                assert isinstance(value, int) and not isinstance(value, bool), \
                    f"{where}: expected int, got {value!r}"
            elif self.is_typeddict(a.id):
                self.conform_dict(value, a.id, where)
            else:
                raise AssertionError(f"{where}: unknown type {a.id}")
        else:
            raise AssertionError(f"{where}: unexpected annotation {ast.unparse(a)}")

    def conform_dict(self, value, name, where):
        assert isinstance(value, dict), f"{where}: expected a {name} dict, got {value!r}"
        fields = self.fields(name)
        assert list(value) == list(fields), f"{where}: keys differ from {name}"
        for key, annotation in fields.items():
            self.conform(value[key], annotation, f"{where}.{key}")


@pytest.fixture(scope="module")
def stub():
    return Stub(STUB_PATH)


def module_functions():
    return [name for name, value in vars(_core).items()
            if not name.startswith("_") and callable(value)]


# ---- signatures ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["py.typed", "_core.pyi"])
def test_package_ships_type_information(name):
    assert (PACKAGE_DIR / name).is_file()


def test_stub_declares_the_module_functions_in_order(stub):
    assert list(stub.functions) == module_functions()


@pytest.mark.parametrize("name", module_functions())
def test_stub_signature_matches_runtime(stub, name):
    node = stub.functions[name]
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs
    assert args.vararg is None and args.kwarg is None
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    declared = [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d))
                for a, d in zip(args.args, defaults)]
    runtime = inspect.signature(getattr(_core, name)).parameters.values()
    assert declared == [(p.name, p.default) for p in runtime]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in runtime)
    for a, d in zip(args.args, defaults):
        assert a.annotation is not None, f"{name}({a.arg}) has no annotation"
        if d is not None:
            # A default must be a value of the parameter's declared type.
            stub.conform(ast.literal_eval(d), a.annotation, f"{name}({a.arg})")
    assert node.returns is not None


# ---- results ---------------------------------------------------------------------------------

def staged_blobs(remote, staging, requirements):
    staging.mkdir()
    for artifact in requirements:
        shutil.copyfile(remote / artifact["name"], staging / artifact["sha256"])


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Real results of every function, covering each shape a result can take."""
    root = tmp_path_factory.mktemp("stub-results")
    local_dir, remote, other = root / "local", root / "remote", root / "other"
    local = veskan_writer.make_sample(local_dir, "main", docs=10, commits=2, seed=3)
    out = []

    def call(name, *args):
        out.append((f"{name}#{len(out)}", name, getattr(_core, name)(*map(str, args))))
        return out[-1][2]

    call("keys", local_dir)
    call("status", local_dir, remote, "main")                  # no remote: optional Nones
    call("push", local_dir, remote, "main")
    call("status", local_dir, remote, "main")                  # every field set
    assert call("sync", local_dir, remote, "main")["action"] == "none"
    local.commit({"doc-new": veskan_writer.Doc("fresh words", ["fresh words"])})
    assert call("sync", local_dir, remote, "main")["action"] == "push"
    call("pull", remote, other, "main")
    local.commit(deletes=["doc-new"])
    call("push", local_dir, remote, "main")
    assert call("sync", other, remote, "main")["action"] == "pull"
    call("verify", remote, "main")

    body_json = json.dumps(json.loads((remote / "main.commit.json").read_text())["body"])
    assert call("managed_record_base", local_dir, "main", MANAGED_ID, body_json) is None
    plan = call("managed_plan", local_dir, "main", MANAGED_ID, body_json)
    assert None not in (plan["local"], plan["remote"], plan["base"])
    plan = call("managed_plan", root / "missing", "main", MANAGED_ID)
    assert (plan["local"], plan["remote"], plan["base"]) == (None, None, None)
    fresh, staging = root / "fresh", root / "staging"
    needed = call("managed_pull_requirements", fresh, "main", body_json)
    assert needed
    staged_blobs(remote, staging, needed)
    call("managed_materialize", fresh, "main", MANAGED_ID, body_json, staging)
    return out


def test_results_cover_every_function(results):
    assert {name for _, name, _ in results} == set(module_functions())


def test_results_match_declared_types(stub, results):
    for label, name, value in results:
        stub.conform(value, stub.functions[name].returns, label)


def test_sync_shapes_are_told_apart_by_action(stub):
    actions = {}
    for shape in stub.typeddicts_in(stub.aliases["SyncResult"]):
        annotation = stub.fields(shape)["action"]
        actions[shape] = ast.literal_eval(annotation.slice)
    assert sorted(actions.values()) == ["none", "pull", "push"]
