// ArtifactStore: one interface over the places a generation lives (a local directory, an
// object-storage prefix, the read-only staging directory of a managed pull).
//
// Artifacts are immutable files named by a relative "/"-separated path and checked by SHA-256;
// writes are write-once (same bytes again succeed, different bytes are refused). Each index
// key has at most one pointer body (a commit manifest body), replaced only by compare-and-swap
// against the body the caller read. A store value is used by one operation on one thread at a
// time; safety against other processes rests on write-once artifacts and the pointer swap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrook_core/error.hpp"
#include "veskan_core/json.hpp"

namespace nimbrook_core {

using Json = veskan_core::json::Value;
using Bytes = std::string;

struct ContentDigest {
  std::string sha256;
  std::uint64_t size = 0;
};

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;

  // The complete bytes of artifact `name`, unchecked; NotFound when it does not exist.
  virtual Result<Bytes> read_bytes(const std::string& name) = 0;
  // Stores `bytes` as `name` after checking them against `expected_sha256`; write-once.
  virtual Result<void> write_bytes_if_absent(const std::string& name, std::string_view bytes,
                                             const std::string& expected_sha256) = 0;
  // Stores artifact `name` of `source` here, checked against `expected_sha256` exactly like
  // write_bytes_if_absent (same errors, write-once). The default reads the bytes whole; a store
  // that can stream from that kind of source overrides it.
  virtual Result<void> copy_from(ArtifactStore& source, const std::string& name,
                                 const std::string& expected_sha256);
  // SHA-256 (lower-case hex) and size of artifact `name`; NotFound when it does not exist. The
  // default reads the bytes whole; a store that can stream them overrides it.
  virtual Result<ContentDigest> digest_of(const std::string& name);
  // Whether an artifact of that name exists (existence only).
  virtual Result<bool> contains(const std::string& name) = 0;
  // The pointer body of `key` (a verified commit-manifest body), or nothing.
  virtual Result<std::optional<Json>> read_pointer(const std::string& key) = 0;
  // Replaces the pointer of `key` with `new_body` only if the current pointer equals
  // `expected` (absent: only if there is none). PointerConflict otherwise.
  virtual Result<void> compare_and_swap_pointer(const std::string& key,
                                                const std::optional<Json>& expected,
                                                const Json& new_body) = 0;
};

namespace artifact_store {

// The body's "generation" when it is a non-negative integer.
std::optional<std::uint64_t> body_generation(const Json& body);
std::optional<std::uint64_t> body_generation(const std::optional<Json>& body);

// Expected vs current pointer: both absent, or both present and equal as JSON values.
bool pointer_matches(const std::optional<Json>& expected, const std::optional<Json>& current);

}  // namespace artifact_store
}  // namespace nimbrook_core
