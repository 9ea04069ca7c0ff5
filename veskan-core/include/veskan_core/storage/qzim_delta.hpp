// Vector index (Quazel) deltas: proof that the vector store of a generation is intact.
//
// The base snapshot is only hashed against the store manifest, never parsed. Each delta
// segment is "EEQZD001", a little-endian 64-bit header length, a JSON header whose "arrays"
// lists named byte arrays (length and SHA-256), then the arrays back to back; every segment
// must carry the arrays "upsert_stable_ids", "upsert_codes", "upsert_scales" and
// "removed_stable_ids". validate checks the manifest, the base digest and every segment, array
// by array, and reports the segment count and the row sums of the manifest entries. Vectors are
// never decoded. Nothing is written. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::qzim_delta {

namespace fs = std::filesystem;

inline constexpr std::string_view kMagic = "EEQZD001";

struct DeltaCounts {
  std::uint64_t segments = 0;
  std::uint64_t upsert_rows = 0;   // sum of the entries' "upsert_rows" (saturating)
  std::uint64_t removed_rows = 0;  // sum of the entries' "removed_rows" (saturating)
};

// A verified segment whose arrays are views into the caller's buffer.
struct SegmentView {
  json::Value header;  // an object
  std::map<std::string, std::string_view> arrays;
};

// A verified segment that owns copies of its arrays.
struct SegmentPayload {
  json::Value header;  // an object
  std::map<std::string, std::string> arrays;
};

// "g3.qzim" -> "g3.qzim.qzim-delta".
fs::path delta_dir(const fs::path& base_path);

// Checks the store at `base_path` against `manifest` (nullptr: nothing to check, all zeros).
CoreResult<DeltaCounts> validate(const fs::path& base_path, const json::Value* manifest);

// Reads and verifies one segment file.
CoreResult<SegmentPayload> read_delta_segment_payload(const fs::path& path);

// Verifies segment bytes already in memory; the views point into `bytes`. `path` only names the
// file in messages.
CoreResult<SegmentView> parse_delta_segment(std::string_view bytes, const fs::path& path);

}  // namespace veskan_core::storage::qzim_delta
