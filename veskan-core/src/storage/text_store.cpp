/*
 * Loads and checks the document text store, made of a base file whose enveloped body holds a
 * "documents" object mapping ids to text, plus delta segments that delete and upsert ids. load
 * reads the base once against the manifest digest and builds the map, then applies each manifest
 * segment as for_each_segment supplies it. check hands check_sidecar_store two per-file checkers
 * that first try a pass without a tree. When that pass declines, they fall back to the tree
 * readers, whose errors are the ones reported. Base and segments share schema version 2.
 */
#include "veskan_core/storage/text_store.hpp"

#include <utility>

#include "delta_journal.hpp"
#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::text_store {
namespace {

constexpr std::string_view kKind = "document text";
constexpr std::string_view kBaseLabel = "document text base";
constexpr std::string_view kSegmentLabel = "document text segment";
constexpr std::int64_t kSchema = 2;

// These labels are for delta journal errors; the base goes through store_file under kBaseLabel and
// kKind instead.
constexpr delta_journal::Labels kDeltaLabels{"document text delta manifest entry",
                                             "document text manifest", kSegmentLabel,
                                             delta_journal::DigestRule::kRequired};

std::string take_text(json::Value& value) {
  // A non-string value becomes empty text instead of an error, and a string is moved out of the
  // parse tree rather than copied.
  return value.is_string() ? std::move(value.get_ref<std::string&>()) : std::string();
}

// A base (`base` true) or segment in the engine's own layout, checked without a tree: the
// envelope as read_envelope_directly takes it and, for a base, "documents" once and an object.
// Where this succeeds, the tree reader succeeds on the same bytes.
bool check_directly(std::string_view bytes, bool base) {
  std::string plain;
  // The label never surfaces: any failure only returns false, and the tree reader then reports
  // under its own label.
  auto text = store_file::json_text(bytes, store_file::Encoding::kMaybeZstd, kBaseLabel, plain);
  if (!text) return false;
  bool documents = false;
  return store_file::read_envelope_directly(
             *text, kSchema,
             [&](json::Cursor& in, std::string_view key) {
               // Segment bodies, and base members other than "documents", are skipped at depth 2
               // without being taken apart.
               if (!base || key != "documents") return in.skip_value(2);
               // std::exchange marks the first "documents" and refuses a second one.
               if (std::exchange(documents, true)) return false;
               // The documents value must be an object, but its contents are only skipped, because
               // the tree reader also accepts texts that are not strings.
               return in.peek() == '{' && in.skip_value(2);
             }) &&
         (!base || documents);
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".qztext-delta");
}

CoreResult<DocumentMap> parse_wrapped_document_map(std::string_view bytes,
                                                   std::int64_t expected_schema) {
  auto body = store_file::read_envelope(bytes, store_file::Encoding::kMaybeZstd, expected_schema,
                                        kBaseLabel, store_file::BodyRule::kObjectReported);
  if (!body) return std::unexpected(body.error());
  // kObjectReported has already made sure the body is an object, so only "documents" is checked
  // here.
  auto documents = body->find("documents");
  if (documents == body->end() || !documents->is_object()) {
    return corrupt("document text base documents must be an object");
  }
  DocumentMap out;
  for (auto& [id, text] : documents->get_ref<json::Object&>()) {
    // emplace_hint does not overwrite, so an id that appears twice keeps the text it had first.
    out.emplace_hint(out.end(), id, take_text(text));
  }
  return out;
}

CoreResult<DocumentMap> read_wrapped_document_map(const fs::path& path,
                                                  std::int64_t expected_schema) {
  auto bytes = store_file::read_whole(path, kBaseLabel);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_wrapped_document_map(*bytes, expected_schema);
}

CoreResult<void> apply_segment_bytes(DocumentMap& documents, std::string_view bytes) {
  auto body = store_file::read_envelope(bytes, store_file::Encoding::kMaybeZstd, kSchema,
                                        kSegmentLabel, store_file::BodyRule::kObject);
  if (!body) return std::unexpected(body.error());
  // Deletions run before upserts, so an id listed in both keeps its upserted text; ids that are
  // not strings, and a missing or non-array "deleted", are skipped.
  if (const json::Value* deleted = json::find(*body, "deleted"); deleted && deleted->is_array()) {
    for (const json::Value& id : *deleted) {
      if (id.is_string()) documents.erase(id.get_ref<const std::string&>());
    }
  }
  if (auto upserted = body->find("upserted"); upserted != body->end() && upserted->is_object()) {
    for (auto& [id, text] : upserted->get_ref<json::Object&>()) {
      // insert_or_assign replaces existing text, so a later segment overrides an earlier one.
      documents.insert_or_assign(id, take_text(text));
    }
  }
  return {};
}

CoreResult<DocumentMap> load(const fs::path& base_path, const json::Value* manifest) {
  // A missing base means an empty store: the manifest and its segments are then not looked at.
  if (!util::is_regular_file(base_path)) return DocumentMap();
  auto bytes = store_file::read_sidecar_base(base_path, manifest, kSchema, kKind);
  if (!bytes) return std::unexpected(bytes.error());
  auto documents = parse_wrapped_document_map(*bytes, kSchema);
  // Without a manifest there are no segments to apply; a parse failure is returned as it is.
  if (!documents || manifest == nullptr) return documents;
  // The map owns its texts once parsed, so the base bytes are released before the segments are
  // read.
  bytes->clear();
  bytes->shrink_to_fit();
  auto applied = delta_journal::for_each_segment(
      *manifest, delta_dir(base_path), kDeltaLabels, [&](delta_journal::Segment& segment) {
        return apply_segment_bytes(*documents, segment.bytes);
      });
  if (!applied) return std::unexpected(applied.error());
  return documents;
}

CoreResult<void> check_base_bytes(std::string_view bytes) {
  // The fast check avoids building a map; when it declines, the tree reader decides and supplies
  // the error message.
  if (check_directly(bytes, true)) return {};
  auto tree = parse_wrapped_document_map(bytes, kSchema);
  if (!tree) return std::unexpected(tree.error());
  return {};
}

CoreResult<void> check_segment_bytes(std::string_view bytes) {
  if (check_directly(bytes, false)) return {};
  // The tree reader's checks do not depend on the map, so an empty one serves.
  DocumentMap scratch;
  return apply_segment_bytes(scratch, bytes);
}

CoreResult<void> check(const fs::path& base_path, const json::Value* manifest) {
  return delta_journal::check_sidecar_store(base_path, manifest, kSchema, kKind,
                                            delta_dir(base_path), kDeltaLabels, check_base_bytes,
                                            check_segment_bytes);
}

}  // namespace veskan_core::storage::text_store
