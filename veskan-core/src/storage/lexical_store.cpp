#include "veskan_core/storage/lexical_store.hpp"

#include <optional>
#include <string>
#include <utility>

#include "delta_journal.hpp"
#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::lexical_store {
namespace {

constexpr std::string_view kKind = "lexical index";
constexpr std::string_view kBaseLabel = "lexical index base";
constexpr std::string_view kSegmentLabel = "lexical index segment";
constexpr std::int64_t kSchema = 1;

constexpr delta_journal::Labels kDeltaLabels{"lexical index delta manifest entry",
                                             "lexical index manifest", kSegmentLabel,
                                             delta_journal::DigestRule::kRequired};

// Moves the tokens out of `value`; a token that is not a string stays in place as "".
CoreResult<TokenLists> take_token_lists(json::Value& value) {
  if (!value.is_array()) return corrupt("lexical index token lists must be a list of chunks");
  TokenLists lists;
  lists.reserve(value.size());
  for (json::Value& chunk : value) {
    if (!chunk.is_array()) return corrupt("lexical index chunk must be a list of tokens");
    std::vector<std::string>& tokens = lists.emplace_back();
    tokens.reserve(chunk.size());
    for (json::Value& token : chunk) {
      tokens.push_back(token.is_string() ? std::move(token.get_ref<std::string&>())
                                         : std::string());
    }
  }
  return lists;
}

// The documents object of a base, read straight into `out`, every token a string; or with
// `out` nullptr only checked, each value a list of lists. False when a value is not the
// expected kind (the tree reader then decides).
bool read_documents_directly(json::Cursor& in, std::size_t depth, LexicalMap* out) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  std::string id;
  do {
    if (!in.read_string(id) || !in.take(':') || !in.take('[')) return false;
    TokenLists lists;
    if (!in.take(']')) {
      do {
        // Only checked: a chunk is a list, and its tokens may be anything (the tree reader
        // takes a token that is not a string as "").
        if (out == nullptr) {
          if (in.peek() != '[' || !in.skip_value(depth + 2)) return false;
          continue;
        }
        if (!in.take('[')) return false;
        std::vector<std::string>* tokens = &lists.emplace_back();
        if (in.take(']')) continue;
        do {
          if (!in.read_string(tokens->emplace_back())) return false;
        } while (in.take(','));
        if (!in.take(']')) return false;
      } while (in.take(','));
      if (!in.take(']')) return false;
    }
    if (out != nullptr) out->insert_or_assign(out->end(), id, std::move(lists));
  } while (in.take(','));
  return in.take('}');
}

// A base in the engine's own layout read without a JSON tree, into `out` (nullptr: checked
// only): "documents" once, every token a string, the envelope as read_envelope_directly takes
// it. Anything else gives false, and parse_base_tree decides, with its messages; where this
// succeeds, that reader gives the same map.
bool read_base_directly(std::string_view bytes, LexicalMap* out) {
  bool documents = false;
  return store_file::read_envelope_directly(
             bytes, kSchema,
             [&](json::Cursor& in, std::string_view key) {
               if (key != "documents") return in.skip_value(2);
               if (std::exchange(documents, true)) return false;
               return read_documents_directly(in, 2, out);
             }) &&
         documents;
}

// A segment in the engine's own layout, checked without a tree: the envelope as
// read_envelope_directly takes it, "upserted" (once) an object of token lists. Where this
// succeeds, apply_segment_bytes succeeds on the same bytes.
bool check_segment_directly(std::string_view bytes) {
  bool upserted = false;
  return store_file::read_envelope_directly(
      bytes, kSchema, [&](json::Cursor& in, std::string_view key) {
        if (key != "upserted") return in.skip_value(2);
        if (std::exchange(upserted, true)) return false;
        return read_documents_directly(in, 2, nullptr);
      });
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".qzlex-delta");
}

CoreResult<LexicalMap> parse_base(std::string_view bytes) {
  if (LexicalMap direct; read_base_directly(bytes, &direct)) return direct;
  return parse_base_tree(bytes);
}

CoreResult<LexicalMap> parse_base_tree(std::string_view bytes) {
  auto body = store_file::read_envelope(bytes, store_file::Encoding::kPlain, kSchema, kBaseLabel,
                                        store_file::BodyRule::kAny);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return corrupt("lexical index base body must be a JSON object");
  auto documents = body->find("documents");
  if (documents == body->end() || !documents->is_object()) {
    return corrupt("lexical index base documents must be an object");
  }
  LexicalMap out;
  for (auto& [id, value] : documents->get_ref<json::Object&>()) {
    auto lists = take_token_lists(value);
    if (!lists) return std::unexpected(lists.error());
    out.emplace_hint(out.end(), id, std::move(*lists));
  }
  return out;
}

CoreResult<void> apply_segment_bytes(LexicalMap& lexical, std::string_view bytes) {
  auto body = store_file::read_envelope(bytes, store_file::Encoding::kPlain, kSchema,
                                        kSegmentLabel, store_file::BodyRule::kObject);
  if (!body) return std::unexpected(body.error());
  if (const json::Value* deleted = json::find(*body, "deleted"); deleted && deleted->is_array()) {
    for (const json::Value& id : *deleted) {
      if (id.is_string()) lexical.erase(id.get_ref<const std::string&>());
    }
  }
  if (auto upserted = body->find("upserted"); upserted != body->end() && upserted->is_object()) {
    for (auto& [id, value] : upserted->get_ref<json::Object&>()) {
      auto lists = take_token_lists(value);
      if (!lists) return std::unexpected(lists.error());
      lexical.insert_or_assign(id, std::move(*lists));
    }
  }
  return {};
}

CoreResult<LexicalMap> load(const fs::path& base_path, const json::Value* manifest) {
  if (!util::is_regular_file(base_path)) return LexicalMap();
  auto bytes = store_file::read_sidecar_base(base_path, manifest, kSchema, kKind);
  if (!bytes) return std::unexpected(bytes.error());
  auto lexical = parse_base(*bytes);
  if (!lexical || manifest == nullptr) return lexical;
  bytes->clear();
  bytes->shrink_to_fit();
  auto applied = delta_journal::for_each_segment(
      *manifest, delta_dir(base_path), kDeltaLabels, [&](delta_journal::Segment& segment) {
        return apply_segment_bytes(*lexical, segment.bytes);
      });
  if (!applied) return std::unexpected(applied.error());
  return lexical;
}

CoreResult<void> check_base_bytes(std::string_view bytes) {
  if (read_base_directly(bytes, nullptr)) return {};
  auto tree = parse_base_tree(bytes);
  if (!tree) return std::unexpected(tree.error());
  return {};
}

CoreResult<void> check_segment_bytes(std::string_view bytes) {
  if (check_segment_directly(bytes)) return {};
  // The tree reader's checks do not depend on the map, so an empty one serves.
  LexicalMap scratch;
  return apply_segment_bytes(scratch, bytes);
}

CoreResult<void> check(const fs::path& base_path, const json::Value* manifest) {
  return delta_journal::check_sidecar_store(base_path, manifest, kSchema, kKind,
                                            delta_dir(base_path), kDeltaLabels, check_base_bytes,
                                            check_segment_bytes);
}

}  // namespace veskan_core::storage::lexical_store
