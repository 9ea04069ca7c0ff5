// Shared helpers for the sync-client tests: a fresh temporary directory per test, JSON
// literals, whole-file reads and writes, commit bodies with real artifacts, an in-memory
// ArtifactStore, and matchers for ArtifactStoreError kinds and texts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrook_core/artifact_store.hpp"
#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/error.hpp"
#include "veskan_core/json.hpp"

namespace sync_fixtures {

namespace fs = std::filesystem;
using nimbrook_core::ArtifactStoreError;
using nimbrook_core::Json;
using Kind = ArtifactStoreError::Kind;

inline Json J(std::string_view text) {
  auto v = veskan_core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v.value_or(Json());
}

inline std::string sha(std::string_view bytes) { return nimbrook_core::digest::sha256_hex(bytes); }

inline void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory per test (its canonical path, so symbolic links above it never confuse a
// comparison), removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "nimbrook-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Runs a test body with the working directory switched to `dir`, restoring it afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

// Sets (or unsets, with nullopt) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

template <class T>
void expect_error(const nimbrook_core::Result<T>& result, Kind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected error: " << text;
  EXPECT_EQ(result.error().kind, kind) << result.error().display();
  EXPECT_EQ(result.error().display(), text);
}

template <class T>
void expect_ok(const nimbrook_core::Result<T>& result) {
  ASSERT_TRUE(result.has_value()) << result.error().display();
}

// One artifact of a generation: its name relative to the index directory and its bytes.
struct Artifact {
  std::string name;
  std::string bytes;
};

// Builds a commit body for `key` whose stores pin the given files (base and deltas per store),
// recording each file's digest and size, and keeps the bytes so a test can place them in a
// store.
class BodyBuilder {
 public:
  explicit BodyBuilder(std::string key, std::uint64_t generation = 1, std::uint64_t epoch = 1)
      : key_(std::move(key)), epoch_(epoch) {
    body_ = Json::object();
    body_["index_key"] = key_;
    body_["generation"] = generation;
    body_["base_epoch"] = epoch;
    body_["document_count"] = 3u;
    body_["chunk_count"] = 7u;
  }

  // Adds store `store` with a base file of `base_bytes` and one delta per entry of `deltas`
  // (file name, bytes).
  BodyBuilder& store(std::string_view store, std::string base_bytes,
                     std::vector<std::pair<std::string, std::string>> deltas = {},
                     std::string_view delta_suffix = "") {
    const std::string base_name = "g" + std::to_string(epoch_) + "." + std::string(store);
    Json sub = Json::object();
    sub["base"] = Json{{"file_name", base_name},
                       {"sha256", sha(base_bytes)},
                       {"file_bytes", base_bytes.size()}};
    artifacts_.push_back({key_ + ".gen/" + base_name, std::move(base_bytes)});
    Json list = Json::array();
    const std::string suffix =
        delta_suffix.empty() ? "." + std::string(store) + "-delta" : std::string(delta_suffix);
    for (auto& [file, bytes] : deltas) {
      list.push_back(
          Json{{"file_name", file}, {"sha256", sha(bytes)}, {"file_bytes", bytes.size()}});
      artifacts_.push_back({key_ + ".gen/" + base_name + suffix + "/" + file, std::move(bytes)});
    }
    sub["deltas"] = std::move(list);
    body_[std::string(store)] = std::move(sub);
    return *this;
  }

  BodyBuilder& set(const std::string& member, Json value) {
    body_[member] = std::move(value);
    return *this;
  }

  const Json& body() const { return body_; }
  const std::vector<Artifact>& artifacts() const { return artifacts_; }

 private:
  std::string key_;
  std::uint64_t epoch_;
  Json body_;
  std::vector<Artifact> artifacts_;
};

// An ArtifactStore held in memory, with the contract of the real stores (digest check first,
// write-once, pointer compare-and-swap) and a log of every call, so tests can see exactly what
// an operation read and wrote.
class MemoryStore : public nimbrook_core::ArtifactStore {
 public:
  std::map<std::string, std::string> artifacts;
  std::map<std::string, Json> pointers;
  std::vector<std::string> calls;

  void put_all(const std::vector<Artifact>& list) {
    for (const auto& a : list) artifacts[a.name] = a.bytes;
  }

  nimbrook_core::Result<nimbrook_core::Bytes> read_bytes(const std::string& name) override {
    calls.push_back("read_bytes " + name);
    auto it = artifacts.find(name);
    if (it == artifacts.end()) return nimbrook_core::fail(ArtifactStoreError::not_found(name));
    return it->second;
  }
  nimbrook_core::Result<void> write_bytes_if_absent(const std::string& name,
                                                    std::string_view bytes,
                                                    const std::string& expected) override {
    calls.push_back("write " + name);
    const std::string digest = sha(bytes);
    if (digest != expected) {
      return nimbrook_core::fail(ArtifactStoreError::integrity(
          "artifact " + nimbrook_core::quote(name) + " failed checksum: expected " + expected +
          ", computed " + digest));
    }
    auto it = artifacts.find(name);
    if (it != artifacts.end()) {
      if (sha(it->second) == expected) return {};
      return nimbrook_core::fail(ArtifactStoreError::integrity(
          "artifact " + nimbrook_core::quote(name) +
          " already exists with different content; refusing to overwrite an immutable artifact"));
    }
    artifacts[name] = std::string(bytes);
    return {};
  }
  nimbrook_core::Result<bool> contains(const std::string& name) override {
    calls.push_back("contains " + name);
    return artifacts.count(name) > 0;
  }
  nimbrook_core::Result<std::optional<Json>> read_pointer(const std::string& key) override {
    calls.push_back("read_pointer " + key);
    auto it = pointers.find(key);
    if (it == pointers.end()) return std::optional<Json>();
    return std::optional<Json>(it->second);
  }
  nimbrook_core::Result<void> compare_and_swap_pointer(const std::string& key,
                                                       const std::optional<Json>& expected,
                                                       const Json& new_body) override {
    calls.push_back("swap " + key);
    auto it = pointers.find(key);
    std::optional<Json> current;
    if (it != pointers.end()) current = it->second;
    if (!nimbrook_core::artifact_store::pointer_matches(expected, current)) {
      return nimbrook_core::fail(ArtifactStoreError::pointer_conflict(
          key, nimbrook_core::artifact_store::body_generation(expected),
          nimbrook_core::artifact_store::body_generation(current)));
    }
    pointers[key] = new_body;
    return {};
  }

  std::size_t count_calls(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

}  // namespace sync_fixtures
