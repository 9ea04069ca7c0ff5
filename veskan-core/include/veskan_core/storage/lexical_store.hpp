// Lexical index store: for every document, the token lists of its chunks.
//
// A base file plus delta segments, each a plain (never compressed) checksummed JSON envelope
// {"schema_version": 1, "body", "body_sha256"}; a segment deletes and upserts whole documents.
// load validates the store manifest, the base and every segment and returns the resulting map;
// a missing base file reads as an empty store. Nothing is written. The returned map is owned
// by the caller. Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::lexical_store {

namespace fs = std::filesystem;

// One document's chunks, each a list of tokens.
using TokenLists = std::vector<std::vector<std::string>>;
// Document id -> token lists, in byte order of the id.
using LexicalMap = std::map<std::string, TokenLists>;

// "g3.qzlex" -> "g3.qzlex.qzlex-delta".
fs::path delta_dir(const fs::path& base_path);

// The store at `base_path` with the segments of `manifest` applied (nullptr: no manifest, the
// base alone).
CoreResult<LexicalMap> load(const fs::path& base_path, const json::Value* manifest);

// The map of a base file's bytes (envelope, checksum and token lists checked). A file in the
// engine's own layout is read straight into the map; any other goes through parse_base_tree.
CoreResult<LexicalMap> parse_base(std::string_view bytes);
// The same through a JSON tree: the general reader, which parse_base agrees with everywhere.
CoreResult<LexicalMap> parse_base_tree(std::string_view bytes);

// load's checks, with the same errors, without building the map: for callers that only need
// to know that the store opens.
CoreResult<void> check(const fs::path& base_path, const json::Value* manifest);
// The same for one base file's or one segment's bytes already in memory.
CoreResult<void> check_base_bytes(std::string_view bytes);
CoreResult<void> check_segment_bytes(std::string_view bytes);

// Checks one segment's bytes and applies it to `lexical`. A failing token-list conversion may
// leave earlier upserts of the segment applied; the loader then discards the map.
CoreResult<void> apply_segment_bytes(LexicalMap& lexical, std::string_view bytes);

}  // namespace veskan_core::storage::lexical_store
