// The legacy single-file layout: an index key without a commit manifest, kept as
// "{key}.json" (the whole state document) and an optional "{key}.qztext" (document text,
// schema version 1) directly in the index directory.
//
// Read only: nothing is migrated or written. Results are owned by the caller. Stateless;
// thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"
#include "veskan_core/storage/text_store.hpp"

namespace veskan_core::storage::legacy {

namespace fs = std::filesystem;

struct TopLevel {
  json::Value state;  // whatever kind the file holds
  text_store::DocumentMap documents;
};

// Reads "{key}.json" and, when it exists as a regular file, "{key}.qztext".
CoreResult<TopLevel> load_top_level_json(const fs::path& dir, std::string_view key);

}  // namespace veskan_core::storage::legacy
