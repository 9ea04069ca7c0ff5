/*
 * Holds the binding's argument handling, exception raising and dict building. bind_arguments puts
 * each positional and keyword argument into one slot per parameter and rejects extra, duplicate
 * and missing required ones. It then passes each slot to convert, which fills the Args arrays at
 * the same index. raise_store_error maps an ArtifactStoreError to a Python exception, and
 * DictBuilder inserts one new value per call, doing nothing once any step has failed.
 */
#include "binding.hpp"

#include <cstring>

namespace nimbrook_py {
namespace {

// Falls back to "object" and clears the Python error on failure, so that building an error message
// never itself fails.
std::string type_name(PyObject* o) {
  Ref name(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// NumPy's boolean scalar, recognised by its type without importing NumPy.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  const std::string name = type_name(o);
  // NumPy scalars are accepted only if the type's __module__ is exactly "numpy" and its name is
  // "bool_" or "bool".
  return name == "bool_" || name == "bool";
}

bool conversion_error(const Param& p, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", p.name, expected,
               type_name(got).c_str());
  return false;
}

// Fills out at index i. A null value means the argument was not passed, and leaves the defaults in
// place: empty string, flag false and given false.
bool convert(const Param& p, PyObject* value, Args& out, std::size_t i) {
  switch (p.kind) {
    case ParamKind::OptStr:
      // Omitted or None leaves given[i] false; any other value falls through to the str check
      // shared with Str.
      if (value == nullptr || value == Py_None) return true;
      [[fallthrough]];
    case ParamKind::Str: {
      if (!PyUnicode_Check(value))
        return conversion_error(p, p.kind == ParamKind::OptStr ? "str or None" : "str", value);
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      // Returns false without calling conversion_error, leaving the exception set by the encoder
      // in place.
      if (text == nullptr) return false;  // e.g. lone surrogates: UnicodeEncodeError
      out.str[i].assign(text, static_cast<std::size_t>(size));
      out.given[i] = true;
      return true;
    }
    case ParamKind::Bool: {
      if (value == nullptr) return true;
      if (PyBool_Check(value)) {
        out.flag[i] = value == Py_True;
        return true;
      }
      if (is_numpy_bool(value)) {
        // The truth value is taken through PyObject_IsTrue, whose negative result means a Python
        // error is already set.
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return false;
        out.flag[i] = truth == 1;
        return true;
      }
      return conversion_error(p, "bool", value);
    }
  }
  return false;
}

}  // namespace

bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Args& out) {
  // Slots hold borrowed references; nullptr marks a parameter not supplied. The nargs check below
  // keeps positional indices within spec.count, which must not exceed kMaxParams.
  std::array<PyObject*, kMaxParams> slots{};
  const auto count = static_cast<Py_ssize_t>(spec.count);
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", spec.name,
                 count, count == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GetItem(kwnames, k);
    if (kw == nullptr) return false;
    std::size_t match = spec.count;
    for (std::size_t i = 0; i < spec.count; ++i) {
      if (PyUnicode_CompareWithASCIIString(kw, spec.params[i].name) == 0) {
        match = i;
        break;
      }
    }
    if (match == spec.count) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", kw, spec.name);
      return false;
    }
    if (slots[match] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   spec.name, spec.params[match].name, match + 1);
      return false;
    }
    // Under the fastcall convention, keyword values follow the nargs positional ones in args, in
    // kwnames order. For example, push("d", "r", key="k") gives nargs 2, and "key" matches index
    // 2, taking args[2].
    slots[match] = args[nargs + k];
  }
  // Every missing required argument is reported before any conversion runs, so this error wins
  // over a type error in an earlier argument.
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (slots[i] == nullptr && spec.params[i].required) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", spec.name,
                   spec.params[i].name, i + 1);
      return false;
    }
  }
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (!convert(spec.params[i], slots[i], out, i)) return false;
  }
  return true;
}

// NotFound maps to FileNotFoundError, Io to OSError and every other kind to RuntimeError. It
// always returns nullptr, so callers can return its result directly.
PyObject* raise_store_error(const nimbrook_core::ArtifactStoreError& error) {
  using Kind = nimbrook_core::ArtifactStoreError::Kind;
  PyObject* cls = PyExc_RuntimeError;
  if (error.kind == Kind::NotFound) cls = PyExc_FileNotFoundError;
  else if (error.kind == Kind::Io) cls = PyExc_OSError;
  const std::string text = error.display();
  // Invalid UTF-8 in the message is replaced rather than failing, so the store error is still
  // raised.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  Ref exc(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
  if (!exc) return nullptr;
  PyErr_SetObject(cls, exc.get());
  return nullptr;
}

PyObject* py_str(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

DictBuilder& DictBuilder::set(const char* key, PyObject* value) {
  // The value is owned before the ok_ check, so a stolen reference is released even when the
  // builder has already failed; a null value marks the builder failed with the creating call's
  // error left set.
  Ref v(value);
  if (!ok_) return *this;
  if (!v || PyDict_SetItemString(dict_.get(), key, v.get()) != 0) ok_ = false;
  return *this;
}
DictBuilder& DictBuilder::str(const char* key, const std::string& value) {
  return ok_ ? set(key, py_str(value)) : *this;
}
DictBuilder& DictBuilder::u64(const char* key, std::uint64_t value) {
  return ok_ ? set(key, PyLong_FromUnsignedLongLong(value)) : *this;
}
DictBuilder& DictBuilder::opt_u64(const char* key, const std::optional<std::uint64_t>& value) {
  if (!ok_) return *this;
  if (!value) return set(key, Py_NewRef(Py_None));
  return u64(key, *value);
}
DictBuilder& DictBuilder::opt_str(const char* key, const std::optional<std::string>& value) {
  if (!ok_) return *this;
  if (!value) return set(key, Py_NewRef(Py_None));
  return str(key, *value);
}
DictBuilder& DictBuilder::flag(const char* key, bool value) {
  return ok_ ? set(key, PyBool_FromLong(value ? 1 : 0)) : *this;
}

}  // namespace nimbrook_py
