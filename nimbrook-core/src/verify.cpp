/*
 * Checks a committed generation in two ways. verify_generation re-hashes each artifact listed in
 * the stored pointer body and compares the result with the recorded sha256.
 * verify_local_generation_opens asks veskan_core to count the documents and chunks in a local
 * directory.
 */
#include "nimbrook_core/verify.hpp"

#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/generation_inventory.hpp"
#include "veskan_core/storage/loader.hpp"

namespace nimbrook_core::verify {

Result<VerifyReport> verify_generation(ArtifactStore& store, const std::string& key) {
  auto body = store.read_pointer(key);
  if (!body) return fail(std::move(body.error()));
  // A successful read with no pointer means nothing is committed for the key, which is reported as
  // not_found rather than as an empty report.
  if (!*body) {
    return fail(ArtifactStoreError::not_found("no committed generation to verify for index key " +
                                              quote(key)));
  }
  auto inventory = generation_inventory::inventory_from_body(key, **body);
  if (!inventory) return fail(std::move(inventory.error()));
  VerifyReport report;
  report.index_key = key;
  report.generation = inventory->generation;
  for (const auto& artifact : inventory->artifacts) {
    auto digest = store.digest_of(artifact.name);
    if (!digest) return fail(std::move(digest.error()));
    const std::string& computed = digest->sha256;
    // The first mismatch ends the run with an integrity error, and no partial report is returned
    // for the artifacts already checked.
    if (computed != artifact.sha256) {
      return fail(ArtifactStoreError::integrity("artifact " + quote(artifact.name) +
                                                " failed checksum: manifest records " +
                                                artifact.sha256 + ", computed " + computed));
    }
    // The size comes from the store's digest result rather than the manifest, so bytes_verified
    // sums what was actually hashed.
    report.bytes_verified += digest->size;
    ++report.artifacts_verified;
  }
  return report;
}

Result<LocalOpenReport> verify_local_generation_opens(const std::filesystem::path& dir,
                                                      const std::string& key) {
  auto counts = veskan_core::storage::count_store(dir, key);
  if (!counts) return fail(ArtifactStoreError::from_core(std::move(counts.error())));
  return LocalOpenReport{key, counts->document_count, counts->chunk_count};
}

}  // namespace nimbrook_core::verify
