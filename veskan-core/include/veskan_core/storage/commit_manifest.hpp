// Commit manifests: the small file "{key}.commit.json" that names an index key's committed
// generation.
//
// The file is {"body":B,"body_sha256":"H","schema_version":1} where B is the canonical text
// of the body and H its SHA-256. The reader accepts any JSON layout but verifies the checksum;
// the writer produces exactly that compact envelope and replaces the file atomically. A missing
// manifest is an absent result, a damaged one an error. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage {

namespace fs = std::filesystem;

struct CommitManifest {
  std::string body_sha256;
  json::Value body;  // always an object

  std::uint64_t generation() const;
  std::uint64_t applied_lsn() const;
  // The body member `name` when present and not null.
  const json::Value* store_manifest(std::string_view name) const;
};

fs::path commit_manifest_path(const fs::path& root, std::string_view key);
CoreResult<std::optional<CommitManifest>> read_commit_manifest(const fs::path& path);
// Parses manifest bytes already in memory (the same checks as the file reader).
CoreResult<CommitManifest> parse_commit_manifest(std::string_view bytes);
// The exact envelope bytes the writer stores for `body`.
CoreResult<std::string> commit_manifest_bytes(const json::Value& body);
CoreResult<void> write_commit_manifest(const fs::path& path, const json::Value& body, bool durable);

fs::path generation_dir(const fs::path& root, std::string_view key);
fs::path base_store_path(const fs::path& root, std::string_view key, std::uint64_t epoch,
                         std::string_view store);
fs::path base_json_path(const fs::path& root, std::string_view key, std::uint64_t epoch);
fs::path base_qzim_path(const fs::path& root, std::string_view key, std::uint64_t epoch);
fs::path base_qzmv_path(const fs::path& root, std::string_view key, std::uint64_t epoch);
fs::path base_qzann_path(const fs::path& root, std::string_view key, std::uint64_t epoch);
fs::path base_qzlex_path(const fs::path& root, std::string_view key, std::uint64_t epoch);
fs::path base_qztext_path(const fs::path& root, std::string_view key, std::uint64_t epoch);

}  // namespace veskan_core::storage
