// The binding's shared machinery: argument binding and conversion from a parameter table,
// running a core call with the GIL released, mapping errors to exceptions, and result builders.
//
// Every module function is described by a FunctionSpec (name and parameters); bind_arguments()
// applies Python's usual rules (positional, then keywords) and converts each argument in order.
// Nothing here touches a Python object while the GIL is released.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "nimbrook_core/error.hpp"

namespace nimbrook_py {

enum class ParamKind { Str, Bool, OptStr };

struct Param {
  const char* name;
  ParamKind kind;
  bool required;
};

inline constexpr std::size_t kMaxParams = 8;

struct FunctionSpec {
  const char* name;
  std::size_t count;
  std::array<Param, kMaxParams> params;
};

// Converted arguments, by parameter position.
struct Args {
  std::array<std::string, kMaxParams> str;
  std::array<bool, kMaxParams> flag{};
  std::array<bool, kMaxParams> given{};  // OptStr: a str was passed (not omitted, not None)
};

// Binds and converts; on failure a TypeError (or the conversion's error) is set and false
// returned.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Args& out);

// Raises the exception class of the error's variant with its display text.
PyObject* raise_store_error(const nimbrook_core::ArtifactStoreError& error);

// Runs `call` with the GIL released. A C++ exception escaping the core (allocation failure) is
// turned into an Other error so that nothing unwinds through the interpreter.
template <class F>
auto without_gil(F&& call) -> decltype(call()) {
  using R = decltype(call());
  std::optional<R> result;
  Py_BEGIN_ALLOW_THREADS;
  try {
    result.emplace(call());
  } catch (const std::exception& e) {
    result.emplace(std::unexpected(
        nimbrook_core::ArtifactStoreError::other(std::string("internal error: ") + e.what())));
  }
  Py_END_ALLOW_THREADS;
  return std::move(*result);
}

// Small owning reference for building results.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    std::swap(o_, r.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Inserts keys in call order; after the first failure every later call does nothing and
// finish() returns nullptr with the Python error set.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()), ok_(dict_.get() != nullptr) {}
  DictBuilder& set(const char* key, PyObject* value);  // steals `value`
  DictBuilder& str(const char* key, const std::string& value);
  DictBuilder& u64(const char* key, std::uint64_t value);
  DictBuilder& opt_u64(const char* key, const std::optional<std::uint64_t>& value);
  DictBuilder& opt_str(const char* key, const std::optional<std::string>& value);
  DictBuilder& flag(const char* key, bool value);
  PyObject* finish() { return ok_ ? dict_.release() : nullptr; }
  bool ok() const { return ok_; }

 private:
  Ref dict_;
  bool ok_;
};

PyObject* py_str(const std::string& s);

}  // namespace nimbrook_py
