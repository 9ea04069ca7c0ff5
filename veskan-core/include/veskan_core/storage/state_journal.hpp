// State journal: the index's main state document (the payload) as a base snapshot plus framed
// delta segments, one per commit.
//
// read_base_payload checks the base snapshot against the store manifest and parses it;
// replay_onto_payload validates every segment the manifest lists and applies its deletions,
// upserts and state header to the payload. A segment file is "EEJSD001", a little-endian 64-bit
// header length, a JSON header object and a JSON body object of header.body_bytes bytes.
// Nothing is written. The caller owns the payload; replay changes it only once every segment
// has been accepted, so on error it is left as it was. Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::state_journal {

namespace fs = std::filesystem;

// The segment directory of a base snapshot: "g7.json" -> "g7.json.json-delta".
fs::path delta_dir(const fs::path& base_path);

// The payload of the base snapshot at `base_path`, checked against `manifest` ("base.sha256")
// when one is given (nullptr: no manifest). The top-level kind is not examined here.
CoreResult<json::Value> read_base_payload(const fs::path& base_path, const json::Value* manifest);

// Applies every segment of `manifest`'s "deltas" to `payload`, then merges the latest state
// header and rebuilds "chunks", "document_hashes", "document_chunk_ids" and
// "document_metadata" from the replayed maps.
CoreResult<void> replay_onto_payload(json::Value& payload, const fs::path& base_path,
                                     const json::Value& manifest);

// One segment file, validated: {"header": {...}, "body": {...}}.
CoreResult<json::Value> read_journal_segment(const fs::path& path);

// The same for segment bytes already in memory; `path` only names the file in messages.
CoreResult<json::Value> parse_journal_segment(std::string_view bytes, const fs::path& path);

}  // namespace veskan_core::storage::state_journal
