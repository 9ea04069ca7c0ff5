// Status: what a push would do and how the two ends relate, computed without writing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nimbrook_core/generation_inventory.hpp"

namespace nimbrook_core::status {

// One key's comparison of both ends. client_ops::status sets sidecar_corrupt, sidecar_present and
// classification after compare_generations returns, and sets base_generation only when a trusted
// base exists.
struct StatusReport {
  std::string index_key;
  std::optional<std::uint64_t> local_generation;
  std::optional<std::uint64_t> remote_generation;
  std::optional<std::uint64_t> local_document_count;
  std::optional<std::uint64_t> remote_document_count;
  std::optional<std::uint64_t> local_chunk_count;
  std::optional<std::uint64_t> remote_chunk_count;
  std::uint64_t artifacts_to_upload = 0;
  std::uint64_t bytes_to_upload = 0;
  bool ships_base = false;
  bool in_sync = false;
  // True only when the sidecar was valid and recorded the same remote identity. A valid sidecar
  // written for a different remote counts as absent.
  bool sidecar_present = false;
  bool sidecar_corrupt = false;
  std::optional<std::uint64_t> base_generation;
  std::optional<std::string> classification;
};

// Either inventory pointer may be null, for a side that has no committed generation;
// client_ops::status passes null in that case.
StatusReport compare_generations(const std::string& key,
                                 const generation_inventory::GenerationInventory* local,
                                 const generation_inventory::GenerationInventory* remote);

}  // namespace nimbrook_core::status
