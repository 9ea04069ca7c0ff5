// nimbrook._core: the ten module functions. Each converts its arguments from its parameter
// table, makes its family's own checks while holding the GIL, runs one core operation with the
// GIL released, and builds plain Python results (dicts in documented key order).
#include <Python.h>

#include "binding.hpp"
#include "nimbrook_core/client_ops.hpp"
#include "nimbrook_core/managed.hpp"
#include "veskan_core/json.hpp"

namespace nimbrook_py {
namespace {

namespace ops = nimbrook_core::client_ops;
namespace managed = nimbrook_core::managed;
using nimbrook_core::Json;

// Shorthands for parameter kinds: S is a required str, B an optional bool that reads as false when
// omitted, and O an optional str that may also be None.
constexpr Param S(const char* n) { return {n, ParamKind::Str, true}; }
constexpr Param B(const char* n) { return {n, ParamKind::Bool, false}; }
constexpr Param O(const char* n) { return {n, ParamKind::OptStr, false}; }

// Positions in each table are the Args indices that the matching fn_ function reads, and count
// must equal the number of listed parameters. For example, in kSync index 5 is force_push and
// index 6 is force_pull.
constexpr FunctionSpec kKeys{"keys", 1, {S("dir")}};
constexpr FunctionSpec kStatus{
    "status", 5, {S("dir"), S("remote"), S("key"), B("include_text"), B("include_lexical")}};
constexpr FunctionSpec kPush{
    "push", 5, {S("dir"), S("remote"), S("key"), B("include_text"), B("include_lexical")}};
// The source comes first for pull, with remote at index 0 and dir at index 1, the reverse of the
// order in push and status.
constexpr FunctionSpec kPull{"pull", 3, {S("remote"), S("dir"), S("key")}};
constexpr FunctionSpec kSync{"sync",
                             7,
                             {S("dir"), S("remote"), S("key"), B("include_text"),
                              B("include_lexical"), B("force_push"), B("force_pull")}};
constexpr FunctionSpec kVerify{"verify", 2, {S("target"), S("key")}};
// remote_body_json is the only OptStr parameter, so given[3] tells fn_managed_plan whether a body
// was passed at all.
constexpr FunctionSpec kManagedPlan{"managed_plan",
                                    6,
                                    {S("dir"), S("key"), S("remote_id"), O("remote_body_json"),
                                     B("include_text"), B("include_lexical")}};
constexpr FunctionSpec kManagedRecordBase{
    "managed_record_base", 4, {S("dir"), S("key"), S("remote_id"), S("body_json")}};
constexpr FunctionSpec kManagedPullRequirements{
    "managed_pull_requirements", 3, {S("dir"), S("key"), S("body_json")}};
constexpr FunctionSpec kManagedMaterialize{
    "managed_materialize",
    5,
    {S("dir"), S("key"), S("remote_id"), S("body_json"), S("staging_dir")}};

// ---- result builders -------------------------------------------------------------------------

void transfer_keys(DictBuilder& d, const ops::TransferReport& r) {
  // Shared by the push, pull, sync and materialize results, so their common keys appear in the
  // same order everywhere.
  d.str("index_key", r.index_key)
      .u64("generation", r.generation)
      .u64("artifacts_written", r.artifacts_written)
      .u64("artifacts_skipped", r.artifacts_skipped)
      .u64("bytes_written", r.bytes_written)
      .flag("pointer_published", r.pointer_published);
}

// Passed by name to run as the builder for push results.
PyObject* transfer_dict(const ops::TransferReport& r) {
  DictBuilder d;
  transfer_keys(d, r);
  return d.finish();
}

// Used by both pull and managed_materialize: the transfer keys, then the counts taken from the
// opened copy.
PyObject* pull_dict(const ops::PullOutcome& o) {
  DictBuilder d;
  transfer_keys(d, o.report);
  d.u64("document_count", o.opened.document_count).u64("chunk_count", o.opened.chunk_count);
  return d.finish();
}

// Verification results have their own four keys and share none with the transfer reports.
PyObject* verify_dict(const ops::VerifyReport& r) {
  DictBuilder d;
  d.str("index_key", r.index_key)
      .u64("generation", r.generation)
      .u64("artifacts_verified", r.artifacts_verified)
      .u64("bytes_verified", r.bytes_verified);
  return d.finish();
}

// Each optional generation, count or classification becomes None when absent, so a status dict
// always carries the same keys.
void status_keys(DictBuilder& d, const nimbrook_core::status::StatusReport& r) {
  d.str("index_key", r.index_key)
      .opt_u64("local_generation", r.local_generation)
      .opt_u64("remote_generation", r.remote_generation)
      .opt_u64("local_document_count", r.local_document_count)
      .opt_u64("remote_document_count", r.remote_document_count)
      .opt_u64("local_chunk_count", r.local_chunk_count)
      .opt_u64("remote_chunk_count", r.remote_chunk_count)
      .u64("artifacts_to_upload", r.artifacts_to_upload)
      .u64("bytes_to_upload", r.bytes_to_upload)
      .flag("ships_base", r.ships_base)
      .flag("in_sync", r.in_sync)
      .flag("sidecar_present", r.sidecar_present)
      .flag("sidecar_corrupt", r.sidecar_corrupt)
      .opt_u64("base_generation", r.base_generation)
      .opt_str("classification", r.classification);
}

// Without a transfer report, only index_key stands in for the transfer keys. document_count and
// chunk_count are added only when an opened copy is reported.
PyObject* sync_dict(const ops::SyncOutcome& o) {
  DictBuilder d;
  if (o.report) transfer_keys(d, *o.report);
  else d.str("index_key", o.index_key);
  d.str("classification", o.classification)
      .str("action", o.action)
      .flag("forced", o.forced)
      .flag("sidecar_corrupt", o.sidecar_corrupt);
  if (o.opened) {
    d.u64("document_count", o.opened->document_count)
        .u64("chunk_count", o.opened->chunk_count);
  }
  return d.finish();
}

// Each artifact becomes its own dict. On any failure it returns nullptr with the Python error set,
// and Ref releases the partly built list.
PyObject* artifact_list(const std::vector<nimbrook_core::generation_inventory::ArtifactRef>& list) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& a : list) {
    DictBuilder d;
    d.str("name", a.name)
        .str("sha256", a.sha256)
        .u64("size_bytes", a.size_bytes)
        .str("kind", a.kind)
        .flag("is_base", a.is_base);
    Ref item(d.finish());
    if (!item || PyList_Append(out.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

// Writes one side's identity and generation plus whether it carries text and lexical data; used
// only for managed_plan.
void side_keys(DictBuilder& d, const managed::ManagedSide& s) {
  d.str("snapshot_id", s.snapshot_id)
      .str("logical_id", s.logical_id)
      .u64("generation", s.generation)
      .flag("has_text", s.has_text)
      .flag("has_lexical", s.has_lexical);
}

// Nested builders reach the outer one through set, which takes ownership of their result. If a
// nested finish() returns nullptr, the outer set fails as well, so one failure anywhere gives
// nullptr for the whole plan. An absent local side, remote side or base becomes None.
PyObject* managed_plan_dict(const managed::ManagedPlan& plan) {
  DictBuilder d;
  status_keys(d, plan.status);
  if (plan.local) {
    DictBuilder local;
    side_keys(local, plan.local->side);
    // The local body is returned as compact JSON text, not as a Python dict.
    local.str("body_json", veskan_core::json::compact(plan.local->body))
        .str("pointer_document", plan.local->pointer_document)
        .set("artifacts", artifact_list(plan.local->artifacts));
    d.set("local", local.finish());
  } else {
    d.set("local", Py_NewRef(Py_None));
  }
  if (plan.remote) {
    DictBuilder remote;
    side_keys(remote, *plan.remote);
    d.set("remote", remote.finish());
  } else {
    d.set("remote", Py_NewRef(Py_None));
  }
  if (plan.base) {
    DictBuilder base;
    base.str("snapshot_id", plan.base->snapshot_id)
        .str("logical_id", plan.base->logical_id)
        .u64("generation", plan.base->generation);
    d.set("base", base.finish());
  } else {
    d.set("base", Py_NewRef(Py_None));
  }
  d.flag("base_is_current", plan.base_is_current);
  return d.finish();
}

// Builds a list of str from the keys, with invalid UTF-8 replaced; any failure returns nullptr
// with the error set.
PyObject* string_list(const std::vector<std::string>& items) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& s : items) {
    Ref item(py_str(s));
    if (!item || PyList_Append(out.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

// Runs the core call without the GIL, then builds the result or raises the mapped error.
template <class Call, class Build>
PyObject* run(Call&& call, Build&& build) {
  // The call runs with the GIL released and must not touch Python objects, which is why arguments
  // are converted and checked beforehand. build runs after the GIL is held again and returns a new
  // object, or nullptr with an error set.
  auto result = without_gil(std::forward<Call>(call));
  if (!result) return raise_store_error(result.error());
  return build(*result);
}

// Parses a JSON text argument while holding the GIL, before any file access.
std::optional<Json> parse_body(const std::string& text, const char* label) {
  // Invalid JSON raises ValueError naming the argument and giving the parser's message, and the
  // core operation is never called.
  auto value = veskan_core::json::parse(text);
  if (!value) {
    PyErr_Format(PyExc_ValueError, "%s is not valid JSON: %s", label, value.error().c_str());
    return std::nullopt;
  }
  return std::move(*value);
}

// Declares Args a in the calling function and returns nullptr from it when binding fails. It
// relies on that function's parameters being named args, nargs and kwnames.
#define BIND(spec)                                                 \
  Args a;                                                          \
  if (!bind_arguments(spec, args, nargs, kwnames, a)) return nullptr

// ---- the ten functions -----------------------------------------------------------------------

PyObject* fn_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kKeys);
  return run([&] { return ops::keys(a.str[0]); },
             [](const std::vector<std::string>& keys) { return string_list(keys); });
}

PyObject* fn_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kStatus);
  // include_text and include_lexical are indices 3 and 4, and read as false when omitted.
  return run([&] { return ops::status(a.str[0], a.str[1], a.str[2], a.flag[3], a.flag[4]); },
             [](const nimbrook_core::status::StatusReport& r) {
               DictBuilder d;
               status_keys(d, r);
               return d.finish();
             });
}

PyObject* fn_push(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kPush);
  return run([&] { return ops::push(a.str[0], a.str[1], a.str[2], a.flag[3], a.flag[4]); },
             transfer_dict);
}

PyObject* fn_pull(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kPull);
  return run([&] { return ops::pull(a.str[0], a.str[1], a.str[2]); }, pull_dict);
}

PyObject* fn_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kSync);
  // Setting both overrides is rejected while the GIL is still held, before any core work.
  // Otherwise at most one flag is set, and it selects the matching ForceMode, with None when
  // neither is set.
  if (a.flag[5] && a.flag[6]) {
    PyErr_SetString(PyExc_ValueError, "force_push and force_pull are mutually exclusive");
    return nullptr;
  }
  const ops::ForceMode force =
      a.flag[5] ? ops::ForceMode::Push : a.flag[6] ? ops::ForceMode::Pull : ops::ForceMode::None;
  return run(
      [&] { return ops::sync(a.str[0], a.str[1], a.str[2], a.flag[3], a.flag[4], force); },
      sync_dict);
}

PyObject* fn_verify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kVerify);
  return run([&] { return ops::verify(a.str[0], a.str[1]); }, verify_dict);
}

PyObject* fn_managed_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BIND(kManagedPlan);
  std::optional<Json> remote_body;
  // given[3] is false both when the argument is omitted and when it is None, and in those cases
  // remote_body stays empty.
  if (a.given[3]) {
    remote_body = parse_body(a.str[3], "remote body");
    if (!remote_body) return nullptr;
  }
  return run(
      [&] {
        return managed::managed_plan(a.str[0], a.str[1], a.str[2], remote_body, a.flag[4],
                                     a.flag[5]);
      },
      managed_plan_dict);
}

PyObject* fn_managed_record_base(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BIND(kManagedRecordBase);
  auto body = parse_body(a.str[3], "body");
  if (!body) return nullptr;
  // Calls without_gil directly because there is no result to convert; success returns None.
  auto result = without_gil([&] { return managed::managed_record_base(a.str[0], a.str[1], a.str[2], *body); });
  if (!result) return raise_store_error(result.error());
  Py_RETURN_NONE;
}

PyObject* fn_managed_pull_requirements(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  BIND(kManagedPullRequirements);
  auto body = parse_body(a.str[2], "body");
  if (!body) return nullptr;
  // The artifacts come back as a list of dicts built by artifact_list.
  return run([&] { return managed::managed_pull_requirements(a.str[0], a.str[1], *body); },
             artifact_list);
}

PyObject* fn_managed_materialize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BIND(kManagedMaterialize);
  auto body = parse_body(a.str[3], "body");
  if (!body) return nullptr;
  return run(
      [&] {
        // staging_dir is index 4 in kManagedMaterialize.
        return managed::managed_materialize(a.str[0], a.str[1], a.str[2], *body, a.str[4]);
      },
      pull_dict);
}

#undef BIND

// The fastcall signature differs from PyCFunction, so the pointer is cast through a generic
// function-pointer type. kFlags tells the interpreter to call it with the vector-and-kwnames
// signature.
#define FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with the signature, then a line of two dashes and a blank line, the form
// CPython turns into __text_signature__. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"keys", FAST(fn_keys), kFlags,
     "keys(dir)\n--\n\nLists the index keys with a committed generation in a local Veskan "
     "directory."},
    {"status", FAST(fn_status), kFlags,
     "status(dir, remote, key, include_text=False, include_lexical=False)\n--\n\nCompares "
     "`dir`'s committed generation against `remote` for a push under the\ngiven policy flags. "
     "Read-only on both ends."},
    {"push", FAST(fn_push), kFlags,
     "push(dir, remote, key, include_text=False, include_lexical=False)\n--\n\nPushes `dir`'s "
     "committed generation to `remote`. Redacted by default: the\npayload-bearing text/lexical "
     "stores ship only with the explicit opt-ins."},
    {"pull", FAST(fn_pull), kFlags,
     "pull(remote, dir, key)\n--\n\nRestores `key`'s committed generation from `remote` into the "
     "local `dir`.\nThe restore verifies the copy opens through the engine before reporting\n"
     "success (see `client_ops::pull`); the returned dict is the transfer report\nplus the "
     "opened `document_count`/`chunk_count`."},
    {"sync", FAST(fn_sync), kFlags,
     "sync(dir, remote, key, include_text=False, include_lexical=False, force_push=False, "
     "force_pull=False)\n--\n\nSynchronizes `key` between the local `dir` and `remote`: "
     "classifies local\nvs the recorded sidecar base vs remote, then runs at most one "
     "fast-forward\ntransfer. Diverged/unknown lineage raises `RuntimeError` unless exactly "
     "one\nof `force_push`/`force_pull` overrides it; setting both is a `ValueError`."},
    {"verify", FAST(fn_verify), kFlags,
     "verify(target, key)\n--\n\nRe-hashes every artifact `key`'s committed generation pins in "
     "`target` (a\nlocal directory or object-store URL) against the manifest's checksums."},
    {"managed_plan", FAST(fn_managed_plan), kFlags,
     "managed_plan(dir, key, remote_id, remote_body_json=None, include_text=False, "
     "include_lexical=False)\n--\n\nBuilds the decision context for one managed (`nimbrook://`) "
     "index: local\nidentity + pointer document + artifact inventory, the remote head parsed\n"
     "from `remote_body_json`, the sidecar base trusted against `remote_id`\n(compared "
     "verbatim), and the three-pointer classification. Read-only."},
    {"managed_record_base", FAST(fn_managed_record_base), kFlags,
     "managed_record_base(dir, key, remote_id, body_json)\n--\n\nRecords `body_json` as the "
     "sidecar base for `remote_id` (stored verbatim)\nafter a successful managed transfer."},
    {"managed_pull_requirements", FAST(fn_managed_pull_requirements), kFlags,
     "managed_pull_requirements(dir, key, body_json)\n--\n\nThe artifacts a pull of `body_json` "
     "must download into staging: everything\nthe remote body pins that `dir` does not already "
     "hold byte-identically."},
    {"managed_materialize", FAST(fn_managed_materialize), kFlags,
     "managed_materialize(dir, key, remote_id, body_json, staging_dir)\n--\n\nRestores a "
     "managed pull from `staging_dir` (holding `<sha256>` blob files)\ninto `dir`, verifies the "
     "restored copy opens through the engine, and\nrecords the sidecar base against "
     "`remote_id`. Returns the transfer report\nplus the opened document/chunk counts."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in process globals and cannot support
// sub-interpreters, a rule PyInit__core enforces.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Registers the `nimbrook._core` extension module.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Single-phase initialisation: the module object is created once and handed out again on
// re-initialisation in the same interpreter; other interpreters are refused.
PyObject* g_module = nullptr;
// -1 means no interpreter has loaded the module yet.
std::int64_t g_interpreter = -1;

}  // namespace
}  // namespace nimbrook_py

// Exported with default visibility so the interpreter's loader finds it by name even when other
// symbols are hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
  using namespace nimbrook_py;
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  // A later import in the same interpreter gets a new reference to the module built first, and a
  // different interpreter is refused with ImportError.
  if (g_module != nullptr) {
    if (interpreter != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "nimbrook._core cannot be loaded into more than one interpreter");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // g_module keeps its own reference, which is never released, so the module survives for
  // re-initialisation; the reference from PyModule_Create goes to the caller.
  g_module = Py_NewRef(module);
  g_interpreter = interpreter;
  return module;
}
