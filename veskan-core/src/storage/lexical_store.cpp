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

// The documents object of a base, read straight into the map; nothing when a value is not
// the expected kind (the general reader then reports it).
std::optional<LexicalMap> read_documents_directly(json::Cursor& in) {
  if (!in.take('{')) return std::nullopt;
  LexicalMap out;
  if (in.take('}')) return out;
  std::string id;
  do {
    if (!in.read_string(id) || !in.take(':') || !in.take('[')) return std::nullopt;
    TokenLists lists;
    if (!in.take(']')) {
      do {
        if (!in.take('[')) return std::nullopt;
        std::vector<std::string>& tokens = lists.emplace_back();
        if (in.take(']')) continue;
        do {
          if (!in.read_string(tokens.emplace_back())) return std::nullopt;
        } while (in.take(','));
        if (!in.take(']')) return std::nullopt;
      } while (in.take(','));
      if (!in.take(']')) return std::nullopt;
    }
    out.insert_or_assign(out.end(), id, std::move(lists));
  } while (in.take(','));
  if (!in.take('}')) return std::nullopt;
  return out;
}

// A base in the engine's own layout read without a JSON tree: each envelope and body member
// once, every token a string, and the body's stored text carrying the body digest (which makes
// it the canonical text the digest covers). Anything else gives nothing, and parse_base_tree
// decides, with its messages; where this succeeds, that reader gives the same map.
std::optional<LexicalMap> read_base_directly(std::string_view bytes) {
  json::Cursor in(bytes);
  std::optional<LexicalMap> documents;
  std::string_view body_text;
  std::optional<std::string> digest;
  std::optional<json::Value> schema;
  std::string key;
  if (!in.take('{') || in.take('}')) return std::nullopt;
  do {
    if (!in.read_string(key) || !in.take(':')) return std::nullopt;
    if (key == "body") {
      if (!body_text.empty()) return std::nullopt;
      const std::size_t start = in.position();
      if (!in.take('{') || in.take('}')) return std::nullopt;
      std::string member;
      do {
        if (!in.read_string(member) || !in.take(':')) return std::nullopt;
        if (member == "documents") {
          if (documents) return std::nullopt;
          documents = read_documents_directly(in);
          if (!documents) return std::nullopt;
        } else if (json::Value ignored; !in.read_value(ignored, 2)) {
          return std::nullopt;
        }
      } while (in.take(','));
      if (!in.take('}')) return std::nullopt;
      body_text = bytes.substr(start, in.position() - start);
    } else if (key == "body_sha256") {
      if (digest) return std::nullopt;
      if (!in.read_string(digest.emplace())) return std::nullopt;
    } else if (key == "schema_version") {
      if (schema) return std::nullopt;
      if (!in.read_value(schema.emplace(), 1)) return std::nullopt;
    } else if (json::Value ignored; !in.read_value(ignored, 1)) {
      return std::nullopt;
    }
  } while (in.take(','));
  if (!in.take('}') || !in.at_end()) return std::nullopt;
  if (!documents || !digest || !schema || json::as_i64(*schema) != kSchema) return std::nullopt;
  if (util::sha256_bytes_hex(body_text) != *digest) return std::nullopt;
  return documents;
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".qzlex-delta");
}

CoreResult<LexicalMap> parse_base(std::string_view bytes) {
  if (auto direct = read_base_directly(bytes)) return std::move(*direct);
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

}  // namespace veskan_core::storage::lexical_store
