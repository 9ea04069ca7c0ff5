/*
 * Rebuilds a state payload from a JSON base snapshot and the framed segments listed in a manifest.
 * read_state reads the base, checked against the manifest's base sha256, then replay_onto_payload
 * builds a ReplayState of four Replayed maps that view the payload's own members. Each segment, in
 * manifest order, is parsed and applied by apply_segment, which checks any document and chunk
 * counts its header gives. Only after every segment is accepted does rebuild_payload move the
 * merged maps back into the payload. check_segment_frame, read_base_bytes and
 * for_each_segment_file are also used by the direct counting path in count_state_directly.
 */
#include "veskan_core/storage/state_journal.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delta_journal.hpp"
#include "state_journal_files.hpp"
#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::state_journal {
namespace {

// Every segment file must begin with these bytes; check_segment_frame rejects any file that does
// not.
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

}  // namespace

// The body is the body_bytes bytes right after the header, at offset 16 plus the header length.
// Its checksum is checked here, but its text is not parsed. The returned body is a view into
// `bytes`, so the caller must keep those bytes alive; count_state_directly holds them in its Texts
// for this reason.
CoreResult<FramedSegment> check_segment_frame(std::string_view bytes, const fs::path& path) {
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
  return FramedSegment{std::move(*header), *body_text};
}

namespace {

CoreResult<Segment> parse_segment(std::string_view bytes, const fs::path& path) {
  auto frame = check_segment_frame(bytes, path);
  if (!frame) return std::unexpected(frame.error());
  auto header = std::move(frame->header);
  auto body = util::parse_json_bytes(frame->body_text, "state journal segment body");
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return corrupt("state journal segment body must be a JSON object");
  // Only the presence of these three members is checked; their types are dealt with in
  // apply_segment. apply_segment dereferences these lookups without null checks, so this check
  // must stay.
  for (std::string_view field : {"upserted_documents", "deleted_document_ids", "state_header"}) {
    if (json::find(*body, field) == nullptr) {
      return corrupt("state journal segment is missing field: " + std::string(field));
    }
  }
  return Segment{std::move(header), std::move(*body)};
}

// One working map of a replay: the base (the payload's own member, only read until the
// rebuild) and, keyed by id, the entries the segments have put or removed (an empty optional
// marks a removal). Segments touch few entries of a large state, so nothing is copied out of
// the payload and a lookup is a search of the changes, then of the base.
template <class Base>
class Replayed {
 public:
  using Changes = std::map<std::string, std::optional<json::Value>, std::less<>>;

  // live_ starts as the base's entry count and follows every put and remove after that.
  explicit Replayed(Base base) : base_(std::move(base)), live_(base_.size()) {}

  std::size_t size() const { return live_; }

  // The current value of `id`, or nullptr when it has none.
  const json::Value* get(std::string_view id) const {
    // The changes are searched first, and an empty optional there hides the base entry of the same
    // id.
    if (auto it = changes_.find(id); it != changes_.end()) {
      return it->second ? &*it->second : nullptr;
    }
    return base_.find(id);
  }

  // live_ grows only when the id had no value before, either as a removal in the changes or as
  // absent from both. For example, with base {a}: put a keeps 1, remove a makes 0, and put a again
  // makes 1.
  void put(std::string_view id, json::Value value) {
    if (auto it = changes_.find(id); it != changes_.end()) {
      if (!it->second) ++live_;
      it->second = std::move(value);
      return;
    }
    if (base_.find(id) == nullptr) ++live_;
    changes_.emplace(std::string(id), std::move(value));
  }

  // Removing an id that exists only in the changes erases its entry, since there is no base entry
  // to hide. A base id gets an empty optional instead. Removing an id with no value does nothing.
  void remove(std::string_view id) {
    if (auto it = changes_.find(id); it != changes_.end()) {
      if (!it->second) return;
      --live_;
      if (base_.find(id) != nullptr) {
        it->second.reset();
      } else {
        changes_.erase(it);
      }
      return;
    }
    if (base_.find(id) == nullptr) return;
    --live_;
    changes_.emplace(std::string(id), std::nullopt);
  }

  // These accessors exist for the rebuild, which moves values out of both the base and the
  // changes.
  Base& base() { return base_; }
  Changes& changes() { return changes_; }

 private:
  Base base_;
  Changes changes_;
  std::size_t live_;
};

// A document map's base: one member object of the payload (absent: empty).
class ObjectBase {
 public:
  // The pointer is into the payload's member object, so the payload must outlive the replay. Null
  // stands for an absent member.
  explicit ObjectBase(json::Object* object) : object_(object) {}
  std::size_t size() const { return object_ != nullptr ? object_->size() : 0; }
  const json::Value* find(std::string_view id) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(id);
    return it == object_->end() ? nullptr : &it->second;
  }
  json::Object* object() { return object_; }

 private:
  json::Object* object_;
};

// The chunk map's base: the payload's chunks that are objects with a string "chunk_id", by id
// in ascending order; of several with one id the last one counts.
class ChunkBase {
 public:
  struct Entry {
    std::string_view id;
    json::Value* chunk;
  };

  // The entry ids are views into the chunks' own id strings. Chunks without a string chunk_id are
  // left out and do not count in size().
  explicit ChunkBase(json::Value* chunks) {
    if (chunks == nullptr || !chunks->is_array()) return;
    entries_.reserve(chunks->size());
    for (json::Value& chunk : *chunks) {
      const json::Value* id = json::find(chunk, "chunk_id");
      if (id != nullptr && id->is_string()) {
        entries_.push_back({id->get_ref<const std::string&>(), &chunk});
      }
    }
    const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
    // When the ids are already ascending and distinct, the sort and the deduplication are skipped.
    if (std::is_sorted(entries_.begin(), entries_.end(), by_id) &&
        std::adjacent_find(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
          return a.id == b.id;
        }) == entries_.end()) {
      return;
    }
    // A stable sort keeps array order among equal ids, so the last one of each run is the last one
    // in the file. For example, [x(1), a, x(2)] sorts to a, x(1), x(2) and keeps a and x(2).
    std::stable_sort(entries_.begin(), entries_.end(), by_id);
    // Keep the last of every run of equal ids.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].id == entries_[i].id) continue;
      entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
  }

  std::size_t size() const { return entries_.size(); }
  const json::Value* find(std::string_view id) const {
    // A binary search, valid because the entries are sorted and unique by id.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, std::string_view key) { return e.id < key; });
    return it != entries_.end() && it->id == id ? it->chunk : nullptr;
  }
  std::vector<Entry>& entries() { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// There is one Replayed map per journaled member. state_header holds the header object of the last
// applied segment, or nothing.
struct ReplayState {
  Replayed<ChunkBase> chunks;
  Replayed<ObjectBase> hashes;
  Replayed<ObjectBase> chunk_ids;
  Replayed<ObjectBase> metadata;
  std::optional<json::Value> state_header;
};

json::Value* member(json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` of the payload as an object, absent, or the error `message`.
CoreResult<json::Object*> object_member(json::Value& payload, std::string_view key,
                                        std::string_view message) {
  json::Value* value = member(payload, key);
  // An absent member is not an error: the nullptr becomes an empty ObjectBase.
  if (value == nullptr) return nullptr;
  if (!value->is_object()) return corrupt(std::string(message));
  return &value->get_ref<json::Object&>();
}

CoreResult<ReplayState> state_from_payload(json::Value& payload) {
  auto hashes = object_member(payload, "document_hashes", "state document hashes must be an object");
  if (!hashes) return std::unexpected(hashes.error());
  auto ids = object_member(payload, "document_chunk_ids",
                           "state document chunk ids must be an object");
  if (!ids) return std::unexpected(ids.error());
  auto metadata = object_member(payload, "document_metadata",
                                "state document metadata must be an object");
  if (!metadata) return std::unexpected(metadata.error());
  // The chunks member is not type-checked; a missing or non-array value gives an empty ChunkBase.
  return ReplayState{Replayed<ChunkBase>(ChunkBase(member(payload, "chunks"))),
                     Replayed<ObjectBase>(ObjectBase(*hashes)),
                     Replayed<ObjectBase>(ObjectBase(*ids)),
                     Replayed<ObjectBase>(ObjectBase(*metadata)),
                     std::nullopt};
}

// The string elements of `list` (a value that is not an array has none), moved out.
json::Value string_elements(json::Value* list) {
  // The strings are moved out, so `list` keeps moved-from elements. Non-string elements are
  // dropped.
  json::Array out;
  if (list == nullptr || !list->is_array()) return out;
  out.reserve(list->size());
  for (json::Value& e : *list) {
    if (e.is_string()) out.push_back(std::move(e));
  }
  return out;
}

// This removes the chunks named by the document's current list. Callers therefore run it before
// they replace or remove that list.
void drop_chunks_of(ReplayState& state, std::string_view document_id) {
  const json::Value* list = state.chunk_ids.get(document_id);
  if (list == nullptr || !list->is_array()) return;
  for (const json::Value& chunk_id : *list) {
    if (chunk_id.is_string()) state.chunks.remove(chunk_id.get_ref<const std::string&>());
  }
}

CoreResult<void> apply_segment(ReplayState& state, Segment& segment) {
  json::Value& body = segment.body;
  // Deletions are applied before upserts, so a document that is both deleted and upserted in one
  // segment ends up upserted. Non-string ids are skipped.
  if (const json::Value* deleted = json::find(body, "deleted_document_ids"); deleted->is_array()) {
    for (const json::Value& id_value : *deleted) {
      if (!id_value.is_string()) continue;
      const std::string& id = id_value.get_ref<const std::string&>();
      drop_chunks_of(state, id);
      state.chunk_ids.remove(id);
      state.hashes.remove(id);
      state.metadata.remove(id);
    }
  }
  if (json::Value* upserted = member(body, "upserted_documents"); upserted->is_array()) {
    for (json::Value& document : *upserted) {
      if (!document.is_object()) {
        return corrupt("state journal upserted document must be a JSON object");
      }
      const std::string id(util::get_str(document, "document_id"));
      // The old chunks are dropped before the new ones go in, so a chunk kept by the new version
      // stays live. For example, an old list [c1,c2] and new chunks [c2,c3] end with c2 and c3
      // live.
      drop_chunks_of(state, id);
      if (json::Value* chunks = member(document, "chunks");
          chunks != nullptr && chunks->is_array()) {
        for (json::Value& chunk : *chunks) {
          const json::Value* chunk_id = json::find(chunk, "chunk_id");
          if (chunk_id == nullptr || !chunk_id->is_string()) continue;
          // The key is copied before the chunk is moved, because `chunk_id` points into the chunk
          // being moved.
          const std::string key = chunk_id->get<std::string>();
          state.chunks.put(key, std::move(chunk));
        }
      }
      state.hashes.put(id, std::string(util::get_str(document, "document_hash")));
      state.chunk_ids.put(id, string_elements(member(document, "chunk_ids")));
      json::Value* metadata = member(document, "metadata");
      // Metadata that is missing or not an object is stored as an empty object. Each stored value
      // therefore already has the kind the rebuild expects.
      state.metadata.put(id, metadata != nullptr && metadata->is_object()
                                 ? std::move(*metadata)
                                 : json::Value(json::Object()));
    }
  }
  const json::Value& header = segment.header;
  // The header's counts describe the state right after this segment; the size of the hashes map is
  // the document count. A mismatch fails the replay before anything is rebuilt.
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
  // A segment whose state_header is not an object clears any header kept from earlier segments, so
  // only the last segment's header can reach the payload.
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

// The rebuilt chunk list: base and changed chunks merged in ascending id order, each moved.
json::Value take_chunks(Replayed<ChunkBase>& chunks) {
  json::Array out;
  out.reserve(chunks.size());
  auto& base = chunks.base().entries();
  auto& changes = chunks.changes();
  auto b = base.begin();
  auto c = changes.begin();
  while (b != base.end() || c != changes.end()) {
    if (c == changes.end() || (b != base.end() && b->id < c->first)) {
      out.push_back(std::move(*b->chunk));
      ++b;
      continue;
    }
    if (b != base.end() && b->id == c->first) ++b;  // replaced or removed by a segment
    if (c->second) out.push_back(std::move(*c->second));
    ++c;
  }
  return out;
}

// The rebuilt document map: the base member with the changes applied, every value brought to
// its kind by `normalise` (changed values already are).
template <class Normalise>
json::Value take_documents(Replayed<ObjectBase>& map, Normalise normalise) {
  // The base object is moved in and normalised. Changed values skip `normalise`, since
  // apply_segment stored them in the right kind.
  json::Object out;
  if (json::Object* base = map.base().object()) {
    out = std::move(*base);
    for (auto& [id, value] : out) normalise(value);
  }
  for (auto& [id, value] : map.changes()) {
    if (value) {
      out.insert_or_assign(id, std::move(*value));
    } else {
      out.erase(id);
    }
  }
  return out;
}

// Cannot fail: runs only after every segment has been accepted.
void rebuild_payload(json::Value& payload, ReplayState& state) {
  // Header members overwrite payload members of the same name, except the journaled ones. Their
  // values are moved out of the kept header.
  if (state.state_header) {
    for (auto& [key, value] : state.state_header->get_ref<json::Object&>()) {
      if (!is_journaled(key)) payload[key] = std::move(value);
    }
  }
  // Each take_ moves out of the payload's own members, so the results are built first and only
  // then assigned back into the payload below.
  json::Value chunks = take_chunks(state.chunks);
  json::Value hashes = take_documents(state.hashes, [](json::Value& v) {
    if (!v.is_string()) v = std::string();
  });
  json::Value chunk_ids = take_documents(state.chunk_ids, [](json::Value& v) {
    if (!v.is_array()) {
      // An array that holds any non-string element is reduced to its strings. An all-string array
      // is left as it is.
      v = json::Array();
    } else if (!std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); })) {
      v = string_elements(&v);
    }
  });
  json::Value metadata = take_documents(state.metadata, [](json::Value& v) {
    if (!v.is_object()) v = json::Object();
  });
  payload["chunks"] = std::move(chunks);
  payload["document_hashes"] = std::move(hashes);
  payload["document_chunk_ids"] = std::move(chunk_ids);
  payload["document_metadata"] = std::move(metadata);
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".json-delta");
}

CoreResult<std::string> read_base_bytes(const fs::path& base_path, const json::Value* manifest) {
  // The digest stays empty when there is no manifest or the manifest has no "base" object.
  std::string_view digest;
  if (manifest != nullptr) {
    if (!manifest->is_object()) return corrupt("state journal manifest must be a JSON object");
    if (const json::Value* base = json::find(*manifest, "base"); base && base->is_object()) {
      digest = util::get_str(*base, "sha256");
    }
  }
  return store_file::read_checked(base_path, digest, kBaseLabel, kBaseLabel);
}

CoreResult<void> for_each_segment_file(
    const json::Value& manifest, const fs::path& base_path,
    const std::function<CoreResult<void>(delta_journal::Segment&)>& apply) {
  // The replay and the direct counting path share this one walk over the manifest's segments.
  return delta_journal::for_each_segment(manifest, delta_dir(base_path), kDeltaLabels, apply);
}

CoreResult<json::Value> read_base_payload(const fs::path& base_path, const json::Value* manifest) {
  auto bytes = read_base_bytes(base_path, manifest);
  if (!bytes) return std::unexpected(bytes.error());
  return store_file::parse_text(*bytes, kBaseLabel);
}

CoreResult<void> replay_onto_payload(json::Value& payload, const fs::path& base_path,
                                     const json::Value& manifest) {
  if (!manifest.is_object()) return corrupt("state journal manifest must be a JSON object");
  if (!payload.is_object()) return corrupt("state journal base snapshot must be a JSON object");
  auto state = state_from_payload(payload);
  if (!state) return std::unexpected(state.error());
  auto replayed = for_each_segment_file(
      manifest, base_path, [&](delta_journal::Segment& file) -> CoreResult<void> {
        auto segment = parse_segment(file.bytes, file.path);
        if (!segment) return std::unexpected(segment.error());
        return apply_segment(*state, *segment);
      });
  // On failure nothing has been moved out of the payload yet, since the replay only read the
  // payload through the bases. The payload therefore still holds the base snapshot.
  if (!replayed) return replayed;
  rebuild_payload(payload, *state);
  return {};
}

CoreResult<json::Value> read_state(const fs::path& base_path, const json::Value* manifest) {
  auto payload = read_base_payload(base_path, manifest);
  // With no manifest the base is returned as read, with no replay. A read error is returned as it
  // is.
  if (!payload || manifest == nullptr) return payload;
  if (auto replayed = replay_onto_payload(*payload, base_path, *manifest); !replayed) {
    return std::unexpected(replayed.error());
  }
  return payload;
}

// A missing or mistyped document_hashes or chunks member leaves its count at its default value.
// has_ann is true for an "ann" member of any type.
StateCounts counts_of(const json::Value& state) {
  StateCounts counts;
  if (const json::Value* hashes = json::find(state, "document_hashes");
      hashes != nullptr && hashes->is_object()) {
    counts.document_count = hashes->size();
  }
  if (const json::Value* chunks = json::find(state, "chunks");
      chunks != nullptr && chunks->is_array()) {
    counts.chunk_count = chunks->size();
  }
  counts.has_ann = json::find(state, "ann") != nullptr;
  return counts;
}

// The segment is returned as one object with "body" and "header" members, both moved out of the
// parsed segment.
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
