// Counting a replayed state without building it.
//
// An open check only needs the document and chunk counts of the replayed payload and whether
// it names an ANN index. Those depend on ids alone: which documents the hash map holds, which
// chunk ids are live, and which chunk ids each document lists (an upsert or deletion drops
// them). So the base snapshot and the segment bodies are read with a JSON cursor into lists of
// ids that are views into the file bytes, and the replay runs over sets of those views.
//
// The direct reading only takes files in the engine's own layout and never decides an error:
// at anything else (a member given twice, a mistyped map, a failed check, a count that does
// not match) it gives up and read_state reads everything again as a tree and decides, with its
// messages. Where it succeeds, the counts are those of counts_of(read_state(...)).
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delta_journal.hpp"
#include "state_journal_files.hpp"
#include "veskan_core/storage/state_journal.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::state_journal {
namespace {

using Id = std::string_view;

// Keeps what ids point into: the files' bytes, and the decoded text of ids with escapes.
class Texts {
 public:
  std::string_view hold(std::string bytes) { return files_.emplace_back(std::move(bytes)); }
  // `id` as read by Cursor::read_string(view, scratch): kept as is when it views the file,
  // copied when it views the scratch buffer.
  Id keep(Id id, const std::string& scratch) {
    if (id.empty() || id.data() != scratch.data()) return id;
    return decoded_.emplace_back(id);
  }

 private:
  std::deque<std::string> files_;
  std::deque<std::string> decoded_;
};

// Marks a member as seen; false when it was seen before (a repeated member: give up).
bool first_time(bool& seen) { return !std::exchange(seen, true); }

// A cursor over one file's text whose ids stay valid as long as `texts`.
class IdReader {
 public:
  IdReader(std::string_view text, Texts& texts) : in(text), texts_(texts) {}

  json::Cursor in;

  bool read_id(Id& id) {
    if (!in.read_string(id, scratch_)) return false;
    id = texts_.keep(id, scratch_);
    return true;
  }

  // Calls `member(key)` for each member of the object that comes next; `member` reads the
  // value. The key is kept, like any id.
  template <class Member>
  bool for_each_member(Member member) {
    if (!in.take('{')) return false;
    if (in.take('}')) return true;
    do {
      Id key;
      if (!read_id(key) || !in.take(':') || !member(key)) return false;
    } while (in.take(','));
    return in.take('}');
  }

  // Calls `element()` for each element of the array that comes next; `element` reads it.
  template <class Element>
  bool for_each_element(Element element) {
    if (!in.take('[')) return false;
    if (in.take(']')) return true;
    do {
      if (!element()) return false;
    } while (in.take(','));
    return in.take(']');
  }

  // The string elements of the array that comes next (other elements are stepped over), added
  // to `items`; a value that is not an array is stepped over and adds none, as the tree
  // reader treats it as an empty list.
  bool read_id_list(std::size_t depth, std::vector<Id>& items) {
    if (in.peek() != '[') return in.skip_value(depth);
    return for_each_element([&] {
      if (in.peek() != '"') return in.skip_value(depth + 1);
      return read_id(items.emplace_back());
    });
  }

  // The string "chunk_id" of the chunk that comes next, added to `ids`; a chunk that is not an
  // object or has no string id adds none.
  bool read_chunk_id(std::size_t depth, std::vector<Id>& ids) {
    if (in.peek() != '{') return in.skip_value(depth);
    bool seen = false;
    return for_each_member([&](Id key) {
      if (key != "chunk_id") return in.skip_value(depth + 1);
      if (!first_time(seen)) return false;
      if (in.peek() != '"') return in.skip_value(depth + 1);
      return read_id(ids.emplace_back());
    });
  }

 private:
  Texts& texts_;
  std::string scratch_;
};

// A range of ids in one shared list.
struct Range {
  std::size_t first = 0;
  std::size_t count = 0;
};

// Id -> V, by open addressing with linear probing. Entries are never taken out (a removal is a
// value), so probing needs no tombstones. A replay looks ids up by the million in no useful
// order; one probe of a flat table costs far less than a search of a sorted list or a node
// map, whose every step is a cache miss.
template <class V>
class IdTable {
 public:
  explicit IdTable(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // The value of `id`, inserted as `fresh` when absent; `added` tells which.
  V& slot(Id id, const V& fresh, bool& added) {
    if ((size_ + 1) * 10 > slots_.size() * 7) rehash(slots_.size() * 2);
    const std::size_t hash = std::hash<Id>{}(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.data == nullptr) {
        s = Slot{id.data() != nullptr ? id.data() : kEmptyId, id.size(), hash, fresh};
        ++size_;
        added = true;
        return s.value;
      }
      if (s.hash == hash && Id(s.data, s.size) == id) {
        added = false;
        return s.value;
      }
    }
  }

  const V* find(Id id) const {
    const std::size_t hash = std::hash<Id>{}(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.data == nullptr) return nullptr;
      if (s.hash == hash && Id(s.data, s.size) == id) return &s.value;
    }
  }

 private:
  static constexpr const char* kEmptyId = "";  // marks an occupied slot of the empty id

  struct Slot {
    const char* data = nullptr;  // nullptr: free
    std::size_t size = 0;
    std::size_t hash = 0;
    V value{};
  };

  static std::size_t capacity_for(std::size_t entries) {
    std::size_t capacity = 16;
    while (capacity * 7 < entries * 10 + 10) capacity *= 2;
    return capacity;
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    const std::size_t mask = capacity - 1;
    for (const Slot& s : old) {
      if (s.data == nullptr) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].data != nullptr) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// A set of ids with its number of members.
class IdSet {
 public:
  explicit IdSet(std::size_t expected = 0) : table_(expected) {}
  std::size_t size() const { return live_; }
  void put(Id id) {
    bool added = false;
    bool& present = table_.slot(id, false, added);
    if (!present) ++live_;
    present = true;
  }
  void remove(Id id) {
    bool added = false;
    bool& present = table_.slot(id, false, added);
    if (present) --live_;
    present = false;
  }

 private:
  IdTable<bool> table_;
  std::size_t live_ = 0;
};

// Document id -> the chunk ids it lists, as ranges of one shared list of ids (a removed
// document lists none, like one never seen).
class ChunkLists {
 public:
  std::vector<Id> items;

  Range get(Id id) const {
    const Range* range = table_.find(id);
    return range != nullptr ? *range : Range{};
  }
  void put(Id id, Range range) {
    bool added = false;
    table_.slot(id, range, added) = range;
  }
  void remove(Id id) { put(id, Range{}); }

 private:
  IdTable<Range> table_;
};

struct CountState {
  Texts texts;
  IdSet chunks;
  IdSet documents;
  ChunkLists lists;
  bool base_has_ann = false;
  bool header_has_ann = false;

  void drop_chunks_of(Id document) {
    const Range range = lists.get(document);
    for (std::size_t i = range.first; i < range.first + range.count; ++i) {
      chunks.remove(lists.items[i]);
    }
  }
};

// The base snapshot's ids, read into `state`; false where read_state must decide.
bool read_base(std::string_view text, CountState& state) {
  IdReader reader(text, state.texts);
  json::Cursor& in = reader.in;
  std::vector<Id> chunk_ids;
  std::vector<Id> documents;
  std::vector<std::pair<Id, Range>> lists;
  bool seen_chunks = false, seen_hashes = false, seen_lists = false, seen_metadata = false,
       seen_ann = false;
  if (in.peek() != '{') return false;
  const bool read = reader.for_each_member([&](Id key) {
    if (key == "chunks") {
      if (!first_time(seen_chunks)) return false;
      if (in.peek() != '[') return in.skip_value(1);
      return reader.for_each_element([&] { return reader.read_chunk_id(2, chunk_ids); });
    }
    if (key == "document_hashes") {
      if (!first_time(seen_hashes) || in.peek() != '{') return false;
      return reader.for_each_member([&](Id id) {
        documents.push_back(id);
        return in.skip_value(2);
      });
    }
    if (key == "document_chunk_ids") {
      if (!first_time(seen_lists) || in.peek() != '{') return false;
      return reader.for_each_member([&](Id id) {
        const std::size_t first = state.lists.items.size();
        if (!reader.read_id_list(2, state.lists.items)) return false;
        lists.emplace_back(id, Range{first, state.lists.items.size() - first});
        return true;
      });
    }
    if (key == "document_metadata") {
      if (!first_time(seen_metadata) || in.peek() != '{') return false;
      return in.skip_value(1);
    }
    if (key == "ann" && !first_time(seen_ann)) return false;
    return in.skip_value(1);
  });
  if (!read || !in.at_end()) return false;
  // Of a repeated id the last entry counts, as in a JSON object read as a tree.
  state.chunks = IdSet(chunk_ids.size());
  for (Id id : chunk_ids) state.chunks.put(id);
  state.documents = IdSet(documents.size());
  for (Id id : documents) state.documents.put(id);
  for (const auto& [id, range] : lists) state.lists.put(id, range);
  state.base_has_ann = seen_ann;
  return true;
}

// One upserted document of a segment: its id, the ids of its chunks, and the chunk ids it
// lists (both ranges of the state's shared list).
struct Upsert {
  Id id;
  Range chunks;
  Range listed;
};

// Reads one segment body and applies it to `state`; false where read_state must decide.
bool apply_body(std::string_view text, const json::Value& header, CountState& state) {
  IdReader reader(text, state.texts);
  json::Cursor& in = reader.in;
  std::vector<Id>& items = state.lists.items;
  std::vector<Id> deleted;
  std::vector<Upsert> upserts;
  std::vector<Id> chunk_ids;  // the upserts' chunks, ranges of this list
  std::optional<bool> header_has_ann;
  bool seen_deleted = false, seen_upserted = false;
  if (in.peek() != '{') return false;
  const bool read = reader.for_each_member([&](Id key) {
    if (key == "deleted_document_ids") {
      if (!first_time(seen_deleted)) return false;
      return reader.read_id_list(1, deleted);
    }
    if (key == "upserted_documents") {
      if (!first_time(seen_upserted)) return false;
      if (in.peek() != '[') return in.skip_value(1);
      return reader.for_each_element([&] {
        if (in.peek() != '{') return false;  // the tree reader rejects it
        Upsert& upsert = upserts.emplace_back();
        bool seen_id = false, seen_chunks = false, seen_listed = false;
        return reader.for_each_member([&](Id member) {
          if (member == "document_id") {
            if (!first_time(seen_id)) return false;
            if (in.peek() != '"') return in.skip_value(3);  // no string id: ""
            return reader.read_id(upsert.id);
          }
          if (member == "chunks") {
            if (!first_time(seen_chunks)) return false;
            upsert.chunks.first = chunk_ids.size();
            if (in.peek() != '[') return in.skip_value(3);
            const bool ok =
                reader.for_each_element([&] { return reader.read_chunk_id(4, chunk_ids); });
            upsert.chunks.count = chunk_ids.size() - upsert.chunks.first;
            return ok;
          }
          if (member == "chunk_ids") {
            if (!first_time(seen_listed)) return false;
            upsert.listed.first = items.size();
            const bool ok = reader.read_id_list(3, items);
            upsert.listed.count = items.size() - upsert.listed.first;
            return ok;
          }
          return in.skip_value(3);
        });
      });
    }
    if (key == "state_header") {
      if (header_has_ann) return false;
      json::Value value;
      if (!in.read_value(value, 1)) return false;
      header_has_ann = value.is_object() && json::find(value, "ann") != nullptr;
      return true;
    }
    return in.skip_value(1);
  });
  if (!read || !in.at_end() || !seen_deleted || !seen_upserted || !header_has_ann) return false;

  for (Id id : deleted) {
    state.drop_chunks_of(id);
    state.lists.remove(id);
    state.documents.remove(id);
  }
  for (const Upsert& upsert : upserts) {
    state.drop_chunks_of(upsert.id);
    for (std::size_t i = upsert.chunks.first; i < upsert.chunks.first + upsert.chunks.count; ++i) {
      state.chunks.put(chunk_ids[i]);
    }
    state.documents.put(upsert.id);
    state.lists.put(upsert.id, upsert.listed);
  }
  for (const auto& [field, count] : {std::pair{"document_count_after", state.documents.size()},
                                     std::pair{"chunk_count_after", state.chunks.size()}}) {
    if (const json::Value* expected = json::find(header, field)) {
      if (auto stated = json::as_u64(*expected); stated && *stated != count) return false;
    }
  }
  state.header_has_ann = *header_has_ann;
  return true;
}

}  // namespace

std::optional<StateCounts> count_state_directly(const fs::path& base_path,
                                                const json::Value& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto bytes = read_base_bytes(base_path, &manifest);
  if (!bytes) return std::nullopt;
  CountState state;
  if (!read_base(state.texts.hold(std::move(*bytes)), state)) return std::nullopt;
  bool direct = true;
  auto replayed = for_each_segment_file(
      manifest, base_path,
      [&](delta_journal::Segment& file) -> CoreResult<void> {
        const std::string_view held = state.texts.hold(std::move(file.bytes));
        auto frame = check_segment_frame(held, file.path);
        if (!frame || !apply_body(frame->body_text, frame->header, state)) {
          direct = false;
          return corrupt("left to the tree reader");
        }
        return {};
      });
  if (!replayed || !direct) return std::nullopt;
  return StateCounts{state.documents.size(), state.chunks.size(),
                     state.base_has_ann || state.header_has_ann};
}

CoreResult<StateCounts> count_state(const fs::path& base_path, const json::Value* manifest) {
  if (manifest != nullptr) {
    if (auto counts = count_state_directly(base_path, *manifest)) return *counts;
  }
  auto state = read_state(base_path, manifest);
  if (!state) return std::unexpected(state.error());
  return counts_of(*state);
}

}  // namespace veskan_core::storage::state_journal
