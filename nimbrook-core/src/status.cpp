/*
 * Compares the local and remote generation inventories of one index into a StatusReport; either
 * inventory may be null when that side has nothing.
 */
#include "nimbrook_core/status.hpp"

namespace nimbrook_core::status {

StatusReport compare_generations(const std::string& key,
                                 const generation_inventory::GenerationInventory* local,
                                 const generation_inventory::GenerationInventory* remote) {
  StatusReport report;
  report.index_key = key;
  // Remote figures are filled whenever a remote exists, even when there is no local side.
  if (remote != nullptr) {
    report.remote_generation = remote->generation;
    report.remote_document_count = remote->document_count;
    report.remote_chunk_count = remote->chunk_count;
  }
  if (local == nullptr) {
    report.in_sync = true;  // nothing to push, whatever the remote holds
    return report;
  }
  const auto diff = generation_inventory::diff_inventories(*local, remote);
  report.local_generation = local->generation;
  report.local_document_count = local->document_count;
  report.local_chunk_count = local->chunk_count;
  report.artifacts_to_upload = diff.to_upload.size();
  report.bytes_to_upload = diff.bytes_to_upload;
  report.ships_base = diff.ships_base;
  // A missing remote is never in sync, even when the diff lists nothing to upload; bodies must
  // also compare equal.
  report.in_sync = diff.to_upload.empty() && remote != nullptr &&
                   veskan_core::json::equal(remote->body, local->body);
  return report;
}

}  // namespace nimbrook_core::status
