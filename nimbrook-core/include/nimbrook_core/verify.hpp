// Verification: re-hash every artifact a key's pointer pins in a store, and prove that a
// generation restored into a local directory opens through the engine reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "nimbrook_core/artifact_store.hpp"

namespace nimbrook_core::verify {

struct VerifyReport {
  std::string index_key;
  std::uint64_t generation = 0;
  std::uint64_t artifacts_verified = 0;
  std::uint64_t bytes_verified = 0;
};

struct LocalOpenReport {
  std::string index_key;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
};

Result<VerifyReport> verify_generation(ArtifactStore& store, const std::string& key);
Result<LocalOpenReport> verify_local_generation_opens(const std::filesystem::path& dir,
                                                      const std::string& key);

}  // namespace nimbrook_core::verify
