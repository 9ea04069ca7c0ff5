// Generation export: copies the artifacts a destination lacks from a source store, then
// publishes the pointer by compare-and-swap against the destination body the caller last saw.
//
// Artifacts first, pointer last: before the swap, readers of the destination still see the
// previous generation. The source body is redacted by the policy first, so the destination
// receives the redacted body and only the artifacts it pins. The destination's contents are
// judged from its pointer body alone. Runs on the caller's thread, one artifact at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nimbrook_core/artifact_store.hpp"
#include "nimbrook_core/transfer_policy.hpp"

namespace nimbrook_core::manifest_transfer {

struct TransferReport {
  std::string index_key;
  std::uint64_t generation = 0;
  std::uint64_t artifacts_written = 0;
  std::uint64_t artifacts_skipped = 0;
  std::uint64_t bytes_written = 0;
  bool pointer_published = false;
  Json body;
};

Result<TransferReport> export_generation_with_body(ArtifactStore& source,
                                                   ArtifactStore& destination,
                                                   const std::string& key, bool include_text,
                                                   bool include_lexical);

Result<TransferReport> export_generation_pinned(ArtifactStore& source, ArtifactStore& destination,
                                                const std::string& key, bool include_text,
                                                bool include_lexical, const Json& source_body,
                                                const std::optional<Json>& expected_destination);

}  // namespace nimbrook_core::manifest_transfer
