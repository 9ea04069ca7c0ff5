/*
 * Loads a store saved in the flat layout. "<key>.json" supplies the state, and an optional
 * "<key>.qztext" beside it supplies the document map, read under wrapped schema 1. A missing text
 * file leaves the map empty.
 */
#include "veskan_core/storage/legacy.hpp"

#include <string>
#include <utility>

#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::legacy {

CoreResult<TopLevel> load_top_level_json(const fs::path& dir, std::string_view key) {
  auto state =
      util::read_json(dir / (std::string(key) + ".json"), "legacy top-level state snapshot");
  if (!state) return std::unexpected(state.error());
  TopLevel out{std::move(*state), {}};
  const fs::path text_path = dir / (std::string(key) + ".qztext");
  if (util::is_regular_file(text_path)) {
    auto documents = text_store::read_wrapped_document_map(text_path, 1);
    if (!documents) return std::unexpected(documents.error());
    out.documents = std::move(*documents);
  }
  return out;
}

}  // namespace veskan_core::storage::legacy
