// Document text store: the raw text of every document, keyed by document id.
//
// A base file plus delta segments, each a checksummed JSON envelope {"schema_version": 2,
// "body", "body_sha256"} that may be zstd-compressed; a segment deletes and upserts documents.
// load validates the store manifest, the base and every segment and returns the resulting map;
// a missing base file reads as an empty store. Nothing is written. The returned map is owned
// by the caller. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::text_store {

namespace fs = std::filesystem;

// Document id -> text, in byte order of the id.
using DocumentMap = std::map<std::string, std::string>;

// "g3.qztext" -> "g3.qztext.qztext-delta".
fs::path delta_dir(const fs::path& base_path);

// The store at `base_path` with the segments of `manifest` applied (nullptr: no manifest, the
// base alone).
CoreResult<DocumentMap> load(const fs::path& base_path, const json::Value* manifest);

// load's checks, with the same errors, without building the map: for callers that only need
// to know that the store opens.
CoreResult<void> check(const fs::path& base_path, const json::Value* manifest);
// The same for one base file's or one segment's bytes already in memory.
CoreResult<void> check_base_bytes(std::string_view bytes);
CoreResult<void> check_segment_bytes(std::string_view bytes);

// The document map of one base file whose envelope must carry `expected_schema` (2 for a
// generation's store, 1 for the legacy single-file layout).
CoreResult<DocumentMap> read_wrapped_document_map(const fs::path& path,
                                                  std::int64_t expected_schema);

// The same for base file bytes already in memory.
CoreResult<DocumentMap> parse_wrapped_document_map(std::string_view bytes,
                                                   std::int64_t expected_schema);

// Checks one segment's bytes and applies it to `documents`; on error `documents` is unchanged.
CoreResult<void> apply_segment_bytes(DocumentMap& documents, std::string_view bytes);

}  // namespace veskan_core::storage::text_store
