// Path containment: every file a local store or the sync sidecar touches lies inside its root.
//
// Names come from commit bodies and callers, so they may hold "..", absolute paths or lead
// through symbolic links. canonical_resolve() canonicalises the longest existing ancestor and
// appends the rest lexically, so roots and files that do not exist yet resolve too;
// resolve_within() refuses (Integrity) any candidate whose resolved form is not the root or
// below it, compared component by component. Callers open the resolved path, never the
// candidate. Only read-only file-system queries happen here; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrook_core/error.hpp"

namespace nimbrook_core::paths {

namespace fs = std::filesystem;

fs::path lexical_normalize(const fs::path& path);
Result<fs::path> canonical_resolve(const fs::path& path);
Result<fs::path> resolve_within(const fs::path& root, const fs::path& candidate);
std::string canonical_identity(std::string_view path_text);

// The path's bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace nimbrook_core::paths
