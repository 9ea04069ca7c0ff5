#include "veskan_core/storage/lexical_store.hpp"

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

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".qzlex-delta");
}

CoreResult<LexicalMap> parse_base(std::string_view bytes) {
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
