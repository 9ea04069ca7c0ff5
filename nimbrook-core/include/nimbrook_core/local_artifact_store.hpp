// LocalArtifactStore: an ArtifactStore over a directory with the engine's own layout.
//
// Artifact `name` is the file root/name; the pointer of `key` is the commit manifest
// root/{key}.commit.json. Every path goes through paths::resolve_within(root, ...) before any
// file is touched, and the resolved path is what gets opened. Artifacts are written to a fresh
// "{name}.tmp" beside their final name and renamed into place, so an artifact only ever exists
// complete; an existing artifact is never replaced. The pointer swap reads, compares and then
// atomically replaces the manifest; two processes swapping at the same instant can both pass
// the comparison (the later rename wins). One operation on one thread at a time.
#pragma once

#include <filesystem>

#include "nimbrook_core/artifact_store.hpp"
#include "veskan_core/storage/util.hpp"

namespace nimbrook_core {

class LocalArtifactStore final : public ArtifactStore {
 public:
  explicit LocalArtifactStore(std::filesystem::path root, bool durable = false)
      : root_(std::move(root)), durable_(durable) {}

  const std::filesystem::path& root() const { return root_; }

  Result<Bytes> read_bytes(const std::string& name) override;
  Result<void> write_bytes_if_absent(const std::string& name, std::string_view bytes,
                                     const std::string& expected_sha256) override;
  // From another directory store the bytes stream through a small buffer (hashed on the way)
  // instead of being read whole.
  Result<void> copy_from(ArtifactStore& source, const std::string& name,
                         const std::string& expected_sha256) override;
  Result<ContentDigest> digest_of(const std::string& name) override;
  Result<bool> contains(const std::string& name) override;
  Result<std::optional<Json>> read_pointer(const std::string& key) override;
  Result<void> compare_and_swap_pointer(const std::string& key, const std::optional<Json>& expected,
                                        const Json& new_body) override;

 private:
  Result<std::filesystem::path> resolve(const std::string& relative) const;
  Result<void> compare_existing(const std::string& name, const std::filesystem::path& path,
                                const std::string& expected_sha256);
  Result<bool> publish_new(const std::filesystem::path& path,
                           const veskan_core::storage::util::Producer& produce);

  std::filesystem::path root_;
  bool durable_;
};

}  // namespace nimbrook_core
