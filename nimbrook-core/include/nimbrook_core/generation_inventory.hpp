// Generation inventory: the flat list of artifacts a commit body pins, and what a destination
// lacks.
//
// A commit body carries one sub-manifest per engine store ({base, deltas}); the inventory turns
// it into ArtifactRefs named relative to the index directory ("{key}.gen/g{epoch}.{store}" and
// delta files below "{key}.gen/g{epoch}.{store}{suffix}/"). Anything it does not understand
// (an unknown store, the legacy layout, an unsafe delta file name) is refused with Integrity
// rather than skipped, so a generation is never transferred incomplete. Also lists the index
// keys of a directory and writes the engine's journal manifests into a restored generation.
// Pure functions apart from the listing and the journal-manifest writer; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrook_core/artifact_store.hpp"

namespace nimbrook_core::generation_inventory {

struct StoreKind {
  std::string_view name;
  std::string_view delta_suffix;
};

// The six engine stores, in the fixed order used everywhere.
inline constexpr std::array<StoreKind, 6> kStores{{{"json", ".json-delta"},
                                                   {"qzim", ".qzim-delta"},
                                                   {"qztext", ".qztext-delta"},
                                                   {"qzlex", ".qzlex-delta"},
                                                   {"qzmv", ".qzmv-delta"},
                                                   {"qzann", ".qzann-delta"}}};

struct ArtifactRef {
  std::string name;
  std::string sha256;
  std::string kind;
  std::uint64_t size_bytes = 0;
  std::uint64_t base_epoch = 0;
  bool is_base = false;
};

struct GenerationInventory {
  std::string index_key;
  std::vector<ArtifactRef> artifacts;
  Json body;
  std::uint64_t generation = 0;
  std::uint64_t base_epoch = 0;
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
};

struct InventoryDiff {
  std::vector<ArtifactRef> to_upload;
  std::uint64_t bytes_to_upload = 0;
  bool ships_base = false;
};

// A top-level member that is a non-negative integer fitting 64 bits, else 0.
std::uint64_t body_u64(const Json& body, std::string_view member);

// "g{epoch}.{store}"
std::string base_file_name(std::uint64_t epoch, std::string_view store);

Result<GenerationInventory> inventory_from_body(std::string_view key, const Json& body);
Result<std::optional<GenerationInventory>> inventory_from_body(std::string_view key,
                                                               const std::optional<Json>& body);
InventoryDiff diff_inventories(const GenerationInventory& source,
                               const GenerationInventory* destination);

// Index keys with a commit manifest in `dir`, ascending by bytes; empty for a non-directory.
Result<std::vector<std::string>> list_index_keys(const std::string& dir);

// Writes "manifest.json" (the store's sub-manifest as pretty JSON) into the delta directory of
// each journaled store the body carries (never the ANN store).
Result<void> write_restored_journal_manifests(const std::filesystem::path& dir,
                                              std::string_view key, const Json& body);

}  // namespace nimbrook_core::generation_inventory
