// Multi-vector store: for every document that has one, a blob of several vectors (patches)
// with its element type and patch count.
//
// Base and delta segments share one framed format: 8 magic bytes ("EEMVB001" for the base,
// "EEMVD001" for a delta), a little-endian 64-bit header length, a JSON header whose
// "documents" array lists each blob's id, length and SHA-256, then the blobs back to back.
// A delta header may also list "deleted" ids. load validates the store manifest, the base and
// every segment and returns the resulting records; a missing base file reads as an empty store.
// Nothing is written. Records own copies of their blobs; the map is owned by the caller.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::multivec_store {

namespace fs = std::filesystem;

inline constexpr std::string_view kBaseMagic = "EEMVB001";
inline constexpr std::string_view kDeltaMagic = "EEMVD001";

struct MultiVecRecord {
  std::string dtype;                // carried as written ("" when missing)
  std::vector<std::uint8_t> bytes;  // the blob
  std::uint64_t patch_count = 0;    // 0 when missing or not a positive integer
};

// Document id -> record, in byte order of the id.
using RecordMap = std::map<std::string, MultiVecRecord>;

struct SegmentFile {
  json::Value header;  // an object
  RecordMap records;
};

// "g3.qzmv" -> "g3.qzmv.qzmv-delta".
fs::path delta_dir(const fs::path& base_path);

// The store at `base_path` with the segments of `manifest` applied (nullptr: no manifest, the
// base alone).
CoreResult<RecordMap> load(const fs::path& base_path, const json::Value* manifest);

// One file of the format above; `label` ("multi-vector base" or "multi-vector segment") starts
// its messages.
CoreResult<SegmentFile> read_segment(const fs::path& path, std::string_view magic,
                                     std::string_view label);

// The same for file bytes already in memory; `path` only names the file in messages.
CoreResult<SegmentFile> parse_segment(std::string_view bytes, std::string_view magic,
                                      std::string_view label, const fs::path& path);

}  // namespace veskan_core::storage::multivec_store
