/*
 * Moves one committed generation from a source store to a destination store. The source body is
 * redacted by TransferPolicy and its artifact inventory is diffed against the expected destination
 * body. Missing artifacts are copied one by one through copy_from, and the pointer is swapped
 * conditionally only after all of them succeed. A failed copy returns before the pointer is
 * touched.
 */
#include "nimbrook_core/manifest_transfer.hpp"

#include "nimbrook_core/generation_inventory.hpp"

namespace nimbrook_core::manifest_transfer {

namespace gi = generation_inventory;

// The destination pointer is read before the source, and that read becomes the expected value for
// the swap. A source without a committed generation is not_found.
Result<TransferReport> export_generation_with_body(ArtifactStore& source,
                                                   ArtifactStore& destination,
                                                   const std::string& key, bool include_text,
                                                   bool include_lexical) {
  auto destination_body = destination.read_pointer(key);
  if (!destination_body) return fail(std::move(destination_body.error()));
  auto source_body = source.read_pointer(key);
  if (!source_body) return fail(std::move(source_body.error()));
  if (!*source_body) {
    return fail(ArtifactStoreError::not_found("no committed generation to export for index key " +
                                              quote(key)));
  }
  return export_generation_pinned(source, destination, key, include_text, include_lexical,
                                  **source_body, *destination_body);
}

Result<TransferReport> export_generation_pinned(ArtifactStore& source, ArtifactStore& destination,
                                                const std::string& key, bool include_text,
                                                bool include_lexical, const Json& source_body,
                                                const std::optional<Json>& expected_destination) {
  Json redacted = TransferPolicy{include_text, include_lexical}.redact_body(source_body);
  auto inventory = gi::inventory_from_body(key, redacted);
  if (!inventory) return fail(std::move(inventory.error()));
  // An absent expected_destination yields no inventory, which is diffed as null so that every
  // artifact is uploaded.
  auto destination_inventory = gi::inventory_from_body(key, expected_destination);
  if (!destination_inventory) return fail(std::move(destination_inventory.error()));
  const gi::InventoryDiff diff = gi::diff_inventories(
      *inventory, *destination_inventory ? &**destination_inventory : nullptr);

  for (const gi::ArtifactRef& artifact : diff.to_upload) {
    auto written = destination.copy_from(source, artifact.name, artifact.sha256);
    if (!written) return fail(std::move(written.error()));
  }

  bool published = false;
  // When the destination already holds exactly the redacted body, no swap is made and
  // pointer_published stays false.
  const bool unchanged =
      expected_destination && veskan_core::json::equal(*expected_destination, redacted);
  if (!unchanged) {
    auto swapped = destination.compare_and_swap_pointer(key, expected_destination, redacted);
    if (!swapped) return fail(std::move(swapped.error()));
    published = true;
  }

  TransferReport report;
  report.index_key = key;
  report.generation = inventory->generation;
  report.artifacts_written = diff.to_upload.size();
  // Artifacts already present, e.g. 10 in the inventory with 3 uploaded gives 7 skipped.
  report.artifacts_skipped = inventory->artifacts.size() - diff.to_upload.size();
  report.bytes_written = diff.bytes_to_upload;
  report.pointer_published = published;
  report.body = std::move(redacted);
  return report;
}

}  // namespace nimbrook_core::manifest_transfer
