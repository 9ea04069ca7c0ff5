// Managed (nimbrook://) transfers: the outer Python layer talks to the service; this module
// builds the decision context (plan), lists what a pull must download, restores a pull from a
// staging directory of blobs named by digest, and records the sync base.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbrook_core/client_ops.hpp"
#include "nimbrook_core/generation_inventory.hpp"
#include "nimbrook_core/status.hpp"

namespace nimbrook_core::managed {

// One side of a managed sync: its snapshot and logical identifiers, its generation (0 unless set)
// and the has_text and has_lexical flags.
struct ManagedSide {
  std::string snapshot_id;
  std::string logical_id;
  std::uint64_t generation = 0;
  bool has_text = false;
  bool has_lexical = false;
};

// The local generation as the plan sees it: its side, its pointer document text, the flat artifact
// list from the generation inventory, and its commit body.
struct ManagedLocal {
  ManagedSide side;
  std::string pointer_document;
  std::vector<generation_inventory::ArtifactRef> artifacts;
  Json body;
};

// local, remote and base are each optional, so a caller must handle any of them being absent.
struct ManagedPlan {
  status::StatusReport status;
  std::optional<ManagedLocal> local;
  std::optional<ManagedSide> remote;
  std::optional<SnapRef> base;
  bool base_is_current = false;
};

Result<void> require_local_dir(const std::string& target);
ManagedSide managed_side(const Json& body, const SnapRef& ref);
// The remote side arrives as remote_id and remote_body from the caller, because the outer layer
// talks to the service; the plan is built without contacting the remote here.
Result<ManagedPlan> managed_plan(const std::string& dir, const std::string& key,
                                 const std::string& remote_id,
                                 const std::optional<Json>& remote_body, bool include_text,
                                 bool include_lexical);
// Each ArtifactRef carries a sha256, so the caller can fetch every required blob by digest into
// the staging directory.
Result<std::vector<generation_inventory::ArtifactRef>> managed_pull_requirements(
    const std::string& dir, const std::string& key, const Json& body);
// Returns the same PullOutcome as a non-managed pull: the transfer report plus the report of
// opening the restored index.
Result<client_ops::PullOutcome> managed_materialize(const std::string& dir, const std::string& key,
                                                    const std::string& remote_id, const Json& body,
                                                    const std::string& staging_dir);
// The base is recorded under remote_id, the managed remote's identity, alongside the pulled or
// pushed body.
Result<void> managed_record_base(const std::string& dir, const std::string& key,
                                 const std::string& remote_id, const Json& body);

// Read-only store over a staging directory holding one file per artifact digest.
class StagingBlobStore final : public ArtifactStore {
 public:
  StagingBlobStore(std::filesystem::path staging_root, std::optional<Json> pull_body,
                   std::map<std::string, std::string> blobs)
      : staging_root_(std::move(staging_root)),
        pull_body_(std::move(pull_body)),
        blobs_(std::move(blobs)) {}

  Result<std::filesystem::path> staged_path(const std::string& name) const;

  Result<Bytes> read_bytes(const std::string& name) override;
  Result<void> write_bytes_if_absent(const std::string& name, std::string_view bytes,
                                     const std::string& expected_sha256) override;
  Result<bool> contains(const std::string& name) override;
  Result<std::optional<Json>> read_pointer(const std::string& key) override;
  Result<void> compare_and_swap_pointer(const std::string& key, const std::optional<Json>& expected,
                                        const Json& new_body) override;

 private:
  std::filesystem::path staging_root_;
  std::optional<Json> pull_body_;
  std::map<std::string, std::string> blobs_;
};

}  // namespace nimbrook_core::managed
