#include "veskan_core/storage/state_journal.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delta_journal.hpp"
#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::state_journal {
namespace {

constexpr std::string_view kMagic = "EEJSD001";
constexpr std::string_view kBaseLabel = "state journal base snapshot";
constexpr std::string_view kSegmentLabel = "state journal segment";

constexpr delta_journal::Labels kDeltaLabels{"state journal delta manifest entry",
                                             "state journal manifest", kSegmentLabel,
                                             delta_journal::DigestRule::kSkipWhenEmpty};

// Members the journal owns; a state header never replaces them.
constexpr std::string_view kJournaledMembers[] = {"chunks", "document_hashes", "document_chunk_ids",
                                                  "document_metadata", "query_latency_ms"};

struct Segment {
  json::Value header;
  json::Value body;
};

CoreResult<Segment> parse_segment(std::string_view bytes, const fs::path& path) {
  if (bytes.size() < 16 || !bytes.starts_with(kMagic)) {
    return corrupt("not a state journal segment: " + path.string());
  }
  const auto header_text = store_file::framed_header(bytes);
  if (!header_text) return corrupt("state journal segment header is truncated");
  auto header = util::parse_json_bytes(*header_text, "state journal segment header");
  if (!header) return std::unexpected(header.error());
  if (!header->is_object()) return corrupt("state journal segment header must be a JSON object");
  if (util::get_i64(*header, "schema_version", -1) != 1) {
    return corrupt("unsupported state journal segment schema version");
  }
  const json::Value* length = json::find(*header, "body_bytes");
  const auto body_bytes = length != nullptr ? json::as_u64(*length) : std::nullopt;
  if (!body_bytes) return corrupt("state journal segment body length is missing");
  const auto body_text = store_file::slice(bytes, 16 + header_text->size(), *body_bytes);
  if (!body_text) return corrupt("state journal segment body is truncated");
  if (util::sha256_bytes_hex(*body_text) != util::get_str(*header, "body_sha256")) {
    return corrupt("state journal segment body failed checksum");
  }
  auto body = util::parse_json_bytes(*body_text, "state journal segment body");
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return corrupt("state journal segment body must be a JSON object");
  for (std::string_view field : {"upserted_documents", "deleted_document_ids", "state_header"}) {
    if (json::find(*body, field) == nullptr) {
      return corrupt("state journal segment is missing field: " + std::string(field));
    }
  }
  return Segment{std::move(*header), std::move(*body)};
}

// A value of the replayed state: borrowed from the payload (which stays untouched until every
// segment has been accepted) or owned after being moved out of a segment. Rebuilding the
// payload moves each value exactly once, so no chunk or metadata object is ever copied.
struct Held {
  json::Value* borrowed = nullptr;
  json::Value owned;

  json::Value take() { return std::move(borrowed != nullptr ? *borrowed : owned); }
};

struct ReplayState {
  std::map<std::string, Held> chunks;
  std::map<std::string, std::string> hashes;
  std::map<std::string, std::vector<std::string>> chunk_ids;
  std::map<std::string, Held> metadata;
  std::optional<json::Value> state_header;
};

json::Value* member(json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> string_elements(const json::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  out.reserve(array->size());
  for (const json::Value& e : *array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

CoreResult<ReplayState> state_from_payload(json::Value& payload) {
  ReplayState state;
  if (json::Value* chunks = member(payload, "chunks"); chunks != nullptr && chunks->is_array()) {
    for (json::Value& chunk : *chunks) {
      const json::Value* id = json::find(chunk, "chunk_id");
      if (id != nullptr && id->is_string()) {
        state.chunks.insert_or_assign(id->get<std::string>(), Held{&chunk, {}});
      }
    }
  }
  if (const json::Value* hashes = member(payload, "document_hashes")) {
    if (!hashes->is_object()) return corrupt("state document hashes must be an object");
    for (const auto& [id, hash] : hashes->get_ref<const json::Object&>()) {
      state.hashes.emplace_hint(state.hashes.end(), id,
                                hash.is_string() ? hash.get<std::string>() : std::string());
    }
  }
  if (const json::Value* ids = member(payload, "document_chunk_ids")) {
    if (!ids->is_object()) return corrupt("state document chunk ids must be an object");
    for (const auto& [id, list] : ids->get_ref<const json::Object&>()) {
      state.chunk_ids.emplace_hint(state.chunk_ids.end(), id, string_elements(&list));
    }
  }
  if (json::Value* metadata = member(payload, "document_metadata")) {
    if (!metadata->is_object()) return corrupt("state document metadata must be an object");
    for (auto& [id, value] : metadata->get_ref<json::Object&>()) {
      Held held = value.is_object() ? Held{&value, {}} : Held{nullptr, json::Object()};
      state.metadata.emplace_hint(state.metadata.end(), id, std::move(held));
    }
  }
  return state;
}

void drop_chunks_of(ReplayState& state, const std::string& document_id) {
  auto it = state.chunk_ids.find(document_id);
  if (it == state.chunk_ids.end()) return;
  for (const std::string& chunk_id : it->second) state.chunks.erase(chunk_id);
}

CoreResult<void> apply_segment(ReplayState& state, Segment& segment) {
  json::Value& body = segment.body;
  if (const json::Value* deleted = json::find(body, "deleted_document_ids"); deleted->is_array()) {
    for (const json::Value& id_value : *deleted) {
      if (!id_value.is_string()) continue;
      const std::string& id = id_value.get_ref<const std::string&>();
      drop_chunks_of(state, id);
      state.chunk_ids.erase(id);
      state.hashes.erase(id);
      state.metadata.erase(id);
    }
  }
  if (json::Value* upserted = member(body, "upserted_documents"); upserted->is_array()) {
    for (json::Value& document : *upserted) {
      if (!document.is_object()) {
        return corrupt("state journal upserted document must be a JSON object");
      }
      std::string id(util::get_str(document, "document_id"));
      drop_chunks_of(state, id);
      if (json::Value* chunks = member(document, "chunks");
          chunks != nullptr && chunks->is_array()) {
        for (json::Value& chunk : *chunks) {
          const json::Value* chunk_id = json::find(chunk, "chunk_id");
          if (chunk_id == nullptr || !chunk_id->is_string()) continue;
          std::string key = chunk_id->get<std::string>();
          state.chunks.insert_or_assign(std::move(key), Held{nullptr, std::move(chunk)});
        }
      }
      state.hashes.insert_or_assign(id, std::string(util::get_str(document, "document_hash")));
      state.chunk_ids.insert_or_assign(id, string_elements(json::find(document, "chunk_ids")));
      json::Value* metadata = member(document, "metadata");
      state.metadata.insert_or_assign(std::move(id),
                                      Held{nullptr, metadata != nullptr && metadata->is_object()
                                                        ? std::move(*metadata)
                                                        : json::Value(json::Object())});
    }
  }
  const json::Value& header = segment.header;
  if (const json::Value* expected = json::find(header, "document_count_after")) {
    if (auto count = json::as_u64(*expected); count && *count != state.hashes.size()) {
      return corrupt("state journal replay rejected: document count mismatch");
    }
  }
  if (const json::Value* expected = json::find(header, "chunk_count_after")) {
    if (auto count = json::as_u64(*expected); count && *count != state.chunks.size()) {
      return corrupt("state journal replay rejected: chunk count mismatch");
    }
  }
  if (json::Value* state_header = member(body, "state_header"); state_header->is_object()) {
    state.state_header = std::move(*state_header);
  } else {
    state.state_header.reset();
  }
  return {};
}

bool is_journaled(const std::string& key) {
  for (std::string_view name : kJournaledMembers) {
    if (key == name) return true;
  }
  return false;
}

// Cannot fail: runs only after every segment has been accepted.
void rebuild_payload(json::Value& payload, ReplayState& state) {
  if (state.state_header) {
    for (auto& [key, value] : state.state_header->get_ref<json::Object&>()) {
      if (!is_journaled(key)) payload[key] = std::move(value);
    }
  }
  json::Array chunks;
  chunks.reserve(state.chunks.size());
  for (auto& [id, chunk] : state.chunks) chunks.push_back(chunk.take());
  json::Object hashes;
  for (auto& [id, hash] : state.hashes) hashes.emplace_hint(hashes.end(), id, std::move(hash));
  json::Object chunk_ids;
  for (auto& [id, list] : state.chunk_ids) {
    json::Array ids;
    ids.reserve(list.size());
    for (std::string& chunk_id : list) ids.emplace_back(std::move(chunk_id));
    chunk_ids.emplace_hint(chunk_ids.end(), id, std::move(ids));
  }
  json::Object metadata;
  for (auto& [id, held] : state.metadata) metadata.emplace_hint(metadata.end(), id, held.take());
  payload["chunks"] = std::move(chunks);
  payload["document_hashes"] = std::move(hashes);
  payload["document_chunk_ids"] = std::move(chunk_ids);
  payload["document_metadata"] = std::move(metadata);
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".json-delta");
}

CoreResult<json::Value> read_base_payload(const fs::path& base_path, const json::Value* manifest) {
  std::string_view digest;
  if (manifest != nullptr) {
    if (!manifest->is_object()) return corrupt("state journal manifest must be a JSON object");
    if (const json::Value* base = json::find(*manifest, "base"); base && base->is_object()) {
      digest = util::get_str(*base, "sha256");
    }
  }
  auto bytes = store_file::read_checked(base_path, digest, kBaseLabel, kBaseLabel);
  if (!bytes) return std::unexpected(bytes.error());
  return store_file::parse_text(*bytes, kBaseLabel);
}

CoreResult<void> replay_onto_payload(json::Value& payload, const fs::path& base_path,
                                     const json::Value& manifest) {
  if (!manifest.is_object()) return corrupt("state journal manifest must be a JSON object");
  if (!payload.is_object()) return corrupt("state journal base snapshot must be a JSON object");
  auto state = state_from_payload(payload);
  if (!state) return std::unexpected(state.error());
  auto replayed =
      delta_journal::for_each_segment(manifest, delta_dir(base_path), kDeltaLabels,
                                      [&](delta_journal::Segment& file) -> CoreResult<void> {
                                        auto segment = parse_segment(file.bytes, file.path);
                                        if (!segment) return std::unexpected(segment.error());
                                        return apply_segment(*state, *segment);
                                      });
  if (!replayed) return replayed;
  rebuild_payload(payload, *state);
  return {};
}

CoreResult<json::Value> parse_journal_segment(std::string_view bytes, const fs::path& path) {
  auto segment = parse_segment(bytes, path);
  if (!segment) return std::unexpected(segment.error());
  json::Object out;
  out.emplace("body", std::move(segment->body));
  out.emplace("header", std::move(segment->header));
  return json::Value(std::move(out));
}

CoreResult<json::Value> read_journal_segment(const fs::path& path) {
  auto bytes = store_file::read_whole(path, kSegmentLabel);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_journal_segment(*bytes, path);
}

}  // namespace veskan_core::storage::state_journal
