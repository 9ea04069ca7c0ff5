/*
 * Stores artifacts as files under a root directory, and every name passes through resolve so that
 * all access stays inside root_. Artifacts are immutable. write_bytes_if_absent and copy_from
 * check the SHA-256 first. They then compare any file already at the name through
 * compare_existing, or publish a new one through publish_new, whose no-replace rename turns a
 * racing writer into a comparison instead of an overwrite. Pointers are commit manifests:
 * compare_and_swap_pointer reads the current body, checks it against the expected one and only
 * then writes.
 */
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

// Builds the integrity message shared by write_bytes_if_absent and copy_from when the computed
// digest differs from the expected one.
std::string checksum_failure(const std::string& name, const std::string& expected,
                             const std::string& computed) {
  return "artifact " + quote(name) + " failed checksum: expected " + expected + ", computed " +
         computed;
}

// A missing manifest (the inner optional is empty) becomes an empty optional rather than an error,
// so callers treat "no pointer yet" as a state. Core errors are converted into store errors.
Result<std::optional<Json>> read_manifest_body(const fs::path& path) {
  auto manifest = cm::read_commit_manifest(path);
  if (!manifest) return fail(ArtifactStoreError::from_core(std::move(manifest.error())));
  if (!*manifest) return std::optional<Json>();
  return std::optional<Json>(std::move((*manifest)->body));
}

}  // namespace

// Joins relative to root_ and canonicalizes the result. A result outside the root fails with an
// integrity error, so a ".." part or a link leading out of the root is refused before any file is
// touched.
Result<fs::path> LocalArtifactStore::resolve(const std::string& relative) const {
  return paths::resolve_within(root_, root_ / relative);
}

Result<Bytes> LocalArtifactStore::read_bytes(const std::string& name) {
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  auto bytes = util::read_file(*path);
  if (!bytes) {
    // Only a missing file maps to not_found with the artifact name; any other read error keeps its
    // error code as an I/O error.
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return fail(ArtifactStoreError::not_found(name));
    return fail(ArtifactStoreError::from_io(bytes.error()));
  }
  return std::move(*bytes);
}

Result<ContentDigest> LocalArtifactStore::digest_of(const std::string& name) {
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  // Both the hex digest and the size come from this one call on the resolved file.
  auto digest = util::sha256_file(*path);
  if (!digest) {
    if (digest.error() == std::errc::no_such_file_or_directory)
      return fail(ArtifactStoreError::not_found(name));
    return fail(ArtifactStoreError::from_io(digest.error()));
  }
  return ContentDigest{std::move(digest->sha256), digest->size};
}

// Called only once something is known to sit at path. Equal content succeeds, which makes
// rewriting the same artifact idempotent. Different content is an integrity error and leaves the
// file untouched. A hashing failure, including the file having vanished, is reported as I/O and
// never as not_found.
Result<void> LocalArtifactStore::compare_existing(const std::string& name, const fs::path& path,
                                                  const std::string& expected_sha256) {
  auto stored_digest = util::sha256_file(path);
  if (!stored_digest) return fail(ArtifactStoreError::from_io(stored_digest.error()));
  const std::string& stored = stored_digest->sha256;
  if (stored == expected_sha256) return {};
  return fail(ArtifactStoreError::integrity(
      "artifact " + quote(name) + " already exists with different content (stored " + stored +
      ", incoming " + expected_sha256 + "); refusing to overwrite an immutable artifact"));
}

// Writes what `produce` yields to a fresh temporary file beside `path` and publishes it under
// that name: true. False when an artifact appeared there meanwhile (another writer): it is left
// in place for the caller to compare.
Result<bool> LocalArtifactStore::publish_new(const fs::path& path,
                                             const util::Producer& produce) {
  const fs::path parent = path.parent_path();
  std::error_code ec;
  // Creates missing parent directories so that nested names such as "a/b/c" can be written; an
  // already existing directory is not an error.
  fs::create_directories(parent, ec);
  if (ec) return fail(ArtifactStoreError::from_io(ec));
  const std::string file_name = path.filename().native();
  // The temporary name is the target's file name plus ".tmp" in the same directory, e.g. "b.bin"
  // becomes "b.bin.tmp". If the name is not valid UTF-8 (lossy_utf8 would change it),
  // "artifact.tmp" is used instead.
  const fs::path temp =
      parent / ((paths::lossy_utf8(file_name) == file_name ? file_name : std::string("artifact")) +
                ".tmp");
  // NoReplace makes the final rename fail with file_exists instead of overwriting when another
  // writer published first.
  auto written =
      util::replace_via_temp_from(path, temp, produce, durable_, false, util::Publish::NoReplace);
  // Only a file_exists at the rename step is the race case; every other failure falls through to
  // the I/O error below.
  if (!written && written.error().step == util::WriteStep::Rename &&
      written.error().error == std::errc::file_exists) {
    struct stat st {};
    // stat follows links, so a real file, or a link to one, is reported back as false for the
    // caller to compare.
    if (::stat(path.c_str(), &st) == 0) return false;
    // A dangling link sits at the name: it counts as absent and is replaced.
    written = util::replace_via_temp_from(path, temp, produce, durable_, false);
  }
  if (!written) return fail(ArtifactStoreError::from_io(written.error().error));
  // With durable_, the directory is synced after the rename so that the new entry itself persists,
  // not only the file data.
  if (durable_) {
    auto synced = util::fsync_dir(parent);
    if (!synced) return fail(ArtifactStoreError::io_message(synced.error().message));
  }
  return true;
}

// The checksum is checked before looking at disk, so bad bytes are refused even when a matching
// artifact already exists.
Result<void> LocalArtifactStore::write_bytes_if_absent(const std::string& name,
                                                       std::string_view bytes,
                                                       const std::string& expected_sha256) {
  const std::string digest = digest::sha256_hex(bytes);
  if (digest != expected_sha256)
    return fail(ArtifactStoreError::integrity(checksum_failure(name, expected_sha256, digest)));
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  // An existing artifact (following links) is compared, never replaced.
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return compare_existing(name, *path, expected_sha256);
  // The producer hands the whole buffer to the sink as a single piece.
  auto published = publish_new(*path, [bytes](const util::PieceSink& sink) {
    sink(bytes);
    return std::expected<void, std::error_code>();
  });
  if (!published) return fail(std::move(published.error()));
  // False means another writer published first, so the stored artifact is checked against
  // expected_sha256 instead.
  if (!*published) return compare_existing(name, *path, expected_sha256);
  return {};
}

Result<void> LocalArtifactStore::copy_from(ArtifactStore& source, const std::string& name,
                                           const std::string& expected_sha256) {
  // The direct file-to-file path applies only when the source is also a directory store; any other
  // source goes through the base-class copy.
  auto* directory = dynamic_cast<LocalArtifactStore*>(&source);
  if (directory == nullptr) return ArtifactStore::copy_from(source, name, expected_sha256);
  auto from = directory->resolve(name);
  if (!from) return fail(std::move(from.error()));
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  // Maps errors reading the source file: a missing file becomes not_found(name), anything else an
  // I/O error.
  auto read_failure = [&](std::error_code error) {
    if (error == std::errc::no_such_file_or_directory) return ArtifactStoreError::not_found(name);
    return ArtifactStoreError::from_io(error);
  };

  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    // Already here: the incoming bytes are still checked first, then what is stored.
    auto incoming = util::sha256_file(*from);
    if (!incoming) return fail(read_failure(incoming.error()));
    if (incoming->sha256 != expected_sha256) {
      return fail(ArtifactStoreError::integrity(
          checksum_failure(name, expected_sha256, incoming->sha256)));
    }
    return compare_existing(name, *path, expected_sha256);
  }

  // Copy and hash in one pass; bytes that do not match are never published.
  std::optional<ArtifactStoreError> refused;
  // publish_new only sees an error_code, so the producer records the store-level reason in refused
  // and returns a code that aborts the write.
  auto published = publish_new(
      *path, [&](const util::PieceSink& sink) -> std::expected<void, std::error_code> {
        util::Sha256 hash;
        auto size = util::read_pieces(*from, [&](std::string_view piece) {
          hash.update(piece);
          return sink(piece);
        });
        if (!size) {
          // An operation_canceled from read_pieces leaves refused empty, so that failure surfaces
          // through publish_new's own error.
          if (size.error() != std::errc::operation_canceled) refused = read_failure(size.error());
          return std::unexpected(size.error());
        }
        const std::string digest = hash.hex_digest();
        if (digest != expected_sha256) {
          refused = ArtifactStoreError::integrity(checksum_failure(name, expected_sha256, digest));
          // illegal_byte_sequence here only signals the abort; the integrity error in refused is
          // what the caller reports.
          return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
        }
        return {};
      });
  // refused is checked first so that the specific checksum or not_found error wins over the
  // generic I/O error from publish_new.
  if (refused) return fail(std::move(*refused));
  if (!published) return fail(std::move(published.error()));
  if (!*published) return compare_existing(name, *path, expected_sha256);
  return {};
}

Result<bool> LocalArtifactStore::contains(const std::string& name) {
  auto path = resolve(name);
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  // ENOTDIR, where a path component is a regular file, counts as absent just like ENOENT. Because
  // stat follows links, a dangling link is absent too; any other errno is an error.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(ArtifactStoreError::from_errno(errno));
}

Result<std::optional<Json>> LocalArtifactStore::read_pointer(const std::string& key) {
  // The manifest path from commit_manifest_path is confined to the root just like artifact names.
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
  // A mismatch fails with a conflict error carrying the expected generation and the current one;
  // nothing is written.
  if (!artifact_store::pointer_matches(expected, *current)) {
    return fail(ArtifactStoreError::pointer_conflict(key, artifact_store::body_generation(expected),
                                                     artifact_store::body_generation(*current)));
  }
  // durable_ is passed through to the manifest write.
  auto written = cm::write_commit_manifest(*path, new_body, durable_);
  if (!written) return fail(ArtifactStoreError::from_core(std::move(written.error())));
  return {};
}

}  // namespace nimbrook_core
