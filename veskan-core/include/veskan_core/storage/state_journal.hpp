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

#include <cstdint>
#include <filesystem>
#include <optional>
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

// The payload of a generation's state: the base snapshot, with the journal replayed when there
// is a manifest.
CoreResult<json::Value> read_state(const fs::path& base_path, const json::Value* manifest);

// What an open check takes from the state: its document and chunk counts (the members of
// "document_hashes" when it is an object, the elements of "chunks" when it is an array) and
// whether it names an ANN index (has an "ann" member).
struct StateCounts {
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
  bool has_ann = false;

  bool operator==(const StateCounts&) const = default;
};
StateCounts counts_of(const json::Value& state);

// counts_of(read_state(...)) without keeping the state: the same checks and the same result or
// error, but a base and segments in the engine's own layout are read as id lists instead of a
// JSON tree; anything else is read through read_state.
CoreResult<StateCounts> count_state(const fs::path& base_path, const json::Value* manifest);
// The direct reading alone: the counts, or nothing wherever read_state has to decide (any
// error, any file not in the engine's layout).
std::optional<StateCounts> count_state_directly(const fs::path& base_path,
                                                const json::Value& manifest);

// A segment's frame, checked (prefix, header, schema, body length and body digest); the body
// text is a view into the segment's bytes and is not parsed.
struct FramedSegment {
  json::Value header;
  std::string_view body_text;
};
CoreResult<FramedSegment> check_segment_frame(std::string_view bytes, const fs::path& path);

// One segment file, validated: {"header": {...}, "body": {...}}.
CoreResult<json::Value> read_journal_segment(const fs::path& path);

// The same for segment bytes already in memory; `path` only names the file in messages.
CoreResult<json::Value> parse_journal_segment(std::string_view bytes, const fs::path& path);

}  // namespace veskan_core::storage::state_journal
