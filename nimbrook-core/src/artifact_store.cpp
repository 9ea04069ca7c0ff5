/*
 * Default ArtifactStore operations built on each store's own read and write primitives, plus
 * helpers over commit pointer bodies. digest_of and copy_from read the whole artifact into memory
 * first. copy_from hands the expected digest on to the destination's write_bytes_if_absent.
 */
#include "nimbrook_core/artifact_store.hpp"

#include "nimbrook_core/digest.hpp"

namespace nimbrook_core {

// The size is the byte count actually read, so digest and size always describe the same bytes.
Result<ContentDigest> ArtifactStore::digest_of(const std::string& name) {
  auto bytes = read_bytes(name);
  if (!bytes) return fail(std::move(bytes.error()));
  return ContentDigest{digest::sha256_hex(*bytes), bytes->size()};
}

// Any read failure on the source is returned before the destination is touched.
Result<void> ArtifactStore::copy_from(ArtifactStore& source, const std::string& name,
                                      const std::string& expected_sha256) {
  auto bytes = source.read_bytes(name);
  if (!bytes) return fail(std::move(bytes.error()));
  return write_bytes_if_absent(name, *bytes, expected_sha256);
}

}  // namespace nimbrook_core

namespace nimbrook_core::artifact_store {

// Empty when the body has no generation member or when as_u64 rejects its value.
std::optional<std::uint64_t> body_generation(const Json& body) {
  const Json* g = veskan_core::json::find(body, "generation");
  if (g == nullptr) return std::nullopt;
  return veskan_core::json::as_u64(*g);
}

std::optional<std::uint64_t> body_generation(const std::optional<Json>& body) {
  return body ? body_generation(*body) : std::nullopt;
}

// Two absent pointers match, and one absent with one present never matches. Two present pointers
// are compared as JSON values.
bool pointer_matches(const std::optional<Json>& expected, const std::optional<Json>& current) {
  if (!expected || !current) return !expected && !current;
  return veskan_core::json::equal(*expected, *current);
}

}  // namespace nimbrook_core::artifact_store
