#include "nimbrook_core/local_artifact_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/paths.hpp"
#include "veskan_core/storage/commit_manifest.hpp"
#include "veskan_core/storage/util.hpp"

namespace nimbrook_core {
namespace {

namespace fs = std::filesystem;
namespace util = veskan_core::storage::util;
namespace cm = veskan_core::storage;

std::string checksum_failure(const std::string& name, const std::string& expected,
                             const std::string& computed) {
  return "artifact " + quote(name) + " failed checksum: expected " + expected + ", computed " +
         computed;
}

Result<std::optional<Json>> read_manifest_body(const fs::path& path) {
  auto manifest = cm::read_commit_manifest(path);
  if (!manifest) return fail(ArtifactStoreError::from_core(std::move(manifest.error())));
  if (!*manifest) return std::optional<Json>();
  return std::optional<Json>(std::move((*manifest)->body));
}

}  // namespace

Result<fs::path> LocalArtifactStore::resolve(const std::string& relative) const {
  return paths::resolve_within(root_, root_ / relative);
}

Result<Bytes> LocalArtifactStore::read_bytes(const std::string& name) {
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  auto bytes = util::read_file(*path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return fail(ArtifactStoreError::not_found(name));
    return fail(ArtifactStoreError::from_io(bytes.error()));
  }
  return std::move(*bytes);
}

Result<ContentDigest> LocalArtifactStore::digest_of(const std::string& name) {
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  auto digest = util::sha256_file(*path);
  if (!digest) {
    if (digest.error() == std::errc::no_such_file_or_directory)
      return fail(ArtifactStoreError::not_found(name));
    return fail(ArtifactStoreError::from_io(digest.error()));
  }
  return ContentDigest{std::move(digest->sha256), digest->size};
}

Result<void> LocalArtifactStore::write_bytes_if_absent(const std::string& name,
                                                       std::string_view bytes,
                                                       const std::string& expected_sha256) {
  const std::string digest = digest::sha256_hex(bytes);
  if (digest != expected_sha256)
    return fail(ArtifactStoreError::integrity(checksum_failure(name, expected_sha256, digest)));
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));

  // An existing artifact (following links) is compared, never replaced.
  auto compare_existing = [&]() -> Result<void> {
    auto stored_digest = util::sha256_file(*path);
    if (!stored_digest) return fail(ArtifactStoreError::from_io(stored_digest.error()));
    const std::string& stored = stored_digest->sha256;
    if (stored == expected_sha256) return {};
    return fail(ArtifactStoreError::integrity(
        "artifact " + quote(name) + " already exists with different content (stored " + stored +
        ", incoming " + expected_sha256 + "); refusing to overwrite an immutable artifact"));
  };
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return compare_existing();

  const fs::path parent = path->parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ArtifactStoreError::from_io(ec));
  const std::string file_name = path->filename().native();
  const std::string temp_name =
      (paths::lossy_utf8(file_name) == file_name ? file_name : std::string("artifact")) + ".tmp";
  // Publish without replacing: if another writer put the artifact in place meanwhile, its
  // content is compared like any existing artifact instead of being overwritten.
  auto written = util::replace_via_temp(*path, parent / temp_name, bytes, durable_, false,
                                        util::Publish::NoReplace);
  if (!written && written.error().step == util::WriteStep::Rename &&
      written.error().error == std::errc::file_exists) {
    if (::stat(path->c_str(), &st) == 0) return compare_existing();
    // A dangling link sits at the name: it counts as absent and is replaced.
    written = util::replace_via_temp(*path, parent / temp_name, bytes, durable_, false);
  }
  if (!written) return fail(ArtifactStoreError::from_io(written.error().error));
  if (durable_) {
    auto synced = util::fsync_dir(parent);
    if (!synced) return fail(ArtifactStoreError::io_message(synced.error().message));
  }
  return {};
}

Result<bool> LocalArtifactStore::contains(const std::string& name) {
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(ArtifactStoreError::from_errno(errno));
}

Result<std::optional<Json>> LocalArtifactStore::read_pointer(const std::string& key) {
  auto path = paths::resolve_within(root_, cm::commit_manifest_path(root_, key));
  if (!path) return fail(std::move(path.error()));
  return read_manifest_body(*path);
}

Result<void> LocalArtifactStore::compare_and_swap_pointer(const std::string& key,
                                                          const std::optional<Json>& expected,
                                                          const Json& new_body) {
  auto path = paths::resolve_within(root_, cm::commit_manifest_path(root_, key));
  if (!path) return fail(std::move(path.error()));
  auto current = read_manifest_body(*path);
  if (!current) return fail(std::move(current.error()));
  if (!artifact_store::pointer_matches(expected, *current)) {
    return fail(ArtifactStoreError::pointer_conflict(key, artifact_store::body_generation(expected),
                                                     artifact_store::body_generation(*current)));
  }
  auto written = cm::write_commit_manifest(*path, new_body, durable_);
  if (!written) return fail(ArtifactStoreError::from_core(std::move(written.error())));
  return {};
}

}  // namespace nimbrook_core
