/*
 * Plans and carries out a managed sync between a local directory store and a remote pointer body.
 * managed_plan redacts the local pointer with the transfer flags, compares generations, and
 * classifies local, recorded base and remote, where the base comes from the sync-state sidecar.
 * managed_pull_requirements lists the artifacts the local side lacks. managed_materialize exports
 * from a staging directory of downloaded blobs into the local store, writes journal manifests,
 * verifies that the generation opens, and only then records the new base. StagingBlobStore is a
 * read-only ArtifactStore over blobs named by digest, whose pointer is always the pull body.
 */
#include "nimbrook_core/managed.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "nimbrook_core/local_artifact_store.hpp"
#include "nimbrook_core/paths.hpp"
#include "nimbrook_core/snapshot_identity.hpp"
#include "nimbrook_core/store_target.hpp"
#include "nimbrook_core/transfer_policy.hpp"
#include "veskan_core/storage/util.hpp"

namespace nimbrook_core::managed {
namespace {

namespace json = veskan_core::json;
namespace gi = generation_inventory;

// A member counts only when present and not JSON null, e.g. {"qztext": null} gives false.
bool has_store(const Json& body, std::string_view member) {
  const Json* v = json::find(body, member);
  return v != nullptr && !v->is_null();
}

}  // namespace

Result<void> require_local_dir(const std::string& target) {
  // Only strings that store_target::is_url recognizes are refused; other strings are accepted
  // without checking that the directory exists.
  if (store_target::is_url(target)) {
    return fail(ArtifactStoreError::other(
        "a managed transfer's local end must be a directory path, got " + quote(target)));
  }
  return {};
}

ManagedSide managed_side(const Json& body, const SnapRef& ref) {
  // Copies the three identity fields from ref and records whether the body carries the qztext and
  // qzlex stores.
  return ManagedSide{ref.snapshot_id, ref.logical_id, ref.generation, has_store(body, "qztext"),
                     has_store(body, "qzlex")};
}

Result<ManagedPlan> managed_plan(const std::string& dir, const std::string& key,
                                 const std::string& remote_id,
                                 const std::optional<Json>& remote_body, bool include_text,
                                 bool include_lexical) {
  if (auto ok = require_local_dir(dir); !ok) return fail(std::move(ok.error()));
  // Opened non-durable, since this step only reads the local pointer.
  LocalArtifactStore local_store(dir, false);
  auto local_body = local_store.read_pointer(key);
  if (!local_body) return fail(std::move(local_body.error()));
  std::optional<Json> local_view;
  // The local body is filtered with the same include flags as the transfer, so stores excluded
  // from the transfer do not show up as differences.
  if (*local_body) local_view = TransferPolicy{include_text, include_lexical}.redact_body(**local_body);

  auto local_inventory = gi::inventory_from_body(key, local_view);
  if (!local_inventory) return fail(std::move(local_inventory.error()));
  auto remote_inventory = gi::inventory_from_body(key, remote_body);
  if (!remote_inventory) return fail(std::move(remote_inventory.error()));
  ManagedPlan plan;
  // An absent inventory is passed as a null pointer, which is how a missing side is expressed to
  // compare_generations.
  plan.status = status::compare_generations(key, *local_inventory ? &**local_inventory : nullptr,
                                            *remote_inventory ? &**remote_inventory : nullptr);

  auto sidecar = sync_state::read_sync_state(dir, key);
  if (!sidecar) return fail(std::move(sidecar.error()));
  // The recorded base is used only when the sidecar names this same remote_id; a sidecar for
  // another remote leaves plan.base empty and the classification sees no base.
  if (sidecar->state && sidecar->state->remote == remote_id) plan.base = sidecar->state->base;

  std::optional<SnapRef> local_ref, remote_ref;
  if (local_view) {
    auto ref = client_ops::snap_ref(*local_view);
    if (!ref) return fail(std::move(ref.error()));
    local_ref = std::move(*ref);
  }
  if (remote_body) {
    auto ref = client_ops::snap_ref(*remote_body);
    if (!ref) return fail(std::move(ref.error()));
    remote_ref = std::move(*ref);
  }
  plan.status.classification =
      std::string(sync_class_name(sync_plan::classify(local_ref, plan.base, remote_ref)));
  // Reflects whether a usable base was found, so a sidecar recorded for a different remote reports
  // false here.
  plan.status.sidecar_present = plan.base.has_value();
  plan.status.sidecar_corrupt = sidecar->corrupt;
  if (plan.base) plan.status.base_generation = plan.base->generation;
  // True only when a base and a remote both exist and share the same snapshot id.
  plan.base_is_current = plan.base && remote_ref && plan.base->snapshot_id == remote_ref->snapshot_id;

  if (local_view) {
    // Rebuilds the pointer document from the redacted local body and requires its identity to
    // match local_ref, which is always set whenever local_view is.
    auto document = snapshot_identity::pointer_document(*local_view);
    if (!document) return fail(std::move(document.error()));
    auto identity = snapshot_identity::identity_from_document(*document);
    if (!identity) return fail(std::move(identity.error()));
    if (*identity != local_ref->snapshot_id) {
      return fail(ArtifactStoreError::integrity(
          "pointer document identity " + *identity + " does not match the snapshot id " +
          local_ref->snapshot_id + " computed from the same body"));
    }
    // lossy_utf8 returns valid UTF-8 unchanged, so any difference means the document contains an
    // invalid sequence.
    if (paths::lossy_utf8(*document) != *document) {
      return fail(ArtifactStoreError::integrity(
          "engine-written pointer document is not UTF-8: invalid utf-8 sequence"));
    }
    plan.local = ManagedLocal{managed_side(*local_view, *local_ref), std::move(*document),
                              std::move((*local_inventory)->artifacts), std::move(*local_view)};
  }
  if (remote_body) plan.remote = managed_side(*remote_body, *remote_ref);
  return plan;
}

// The local body is read unredacted here, and the result is the pull body's artifacts listed in
// to_upload, i.e. those the local inventory does not already hold.
Result<std::vector<gi::ArtifactRef>> managed_pull_requirements(const std::string& dir,
                                                               const std::string& key,
                                                               const Json& body) {
  if (auto ok = require_local_dir(dir); !ok) return fail(std::move(ok.error()));
  auto pull_inventory = gi::inventory_from_body(key, body);
  if (!pull_inventory) return fail(std::move(pull_inventory.error()));
  LocalArtifactStore local_store(dir, false);
  auto local_body = local_store.read_pointer(key);
  if (!local_body) return fail(std::move(local_body.error()));
  auto local_inventory = gi::inventory_from_body(key, *local_body);
  if (!local_inventory) return fail(std::move(local_inventory.error()));
  return gi::diff_inventories(*pull_inventory, *local_inventory ? &**local_inventory : nullptr)
      .to_upload;
}

Result<client_ops::PullOutcome> managed_materialize(const std::string& dir, const std::string& key,
                                                    const std::string& remote_id, const Json& body,
                                                    const std::string& staging_dir) {
  if (auto ok = require_local_dir(dir); !ok) return fail(std::move(ok.error()));
  auto inventory = gi::inventory_from_body(key, body);
  if (!inventory) return fail(std::move(inventory.error()));
  std::map<std::string, std::string> blobs;
  // Maps each artifact name to its digest, which names the staged file. For a name listed twice,
  // the later entry wins.
  for (const auto& artifact : inventory->artifacts) blobs[artifact.name] = artifact.sha256;
  StagingBlobStore staging(staging_dir, body, std::move(blobs));
  LocalArtifactStore local_store(dir, false);
  auto local_body = local_store.read_pointer(key);
  if (!local_body) return fail(std::move(local_body.error()));
  // The pinned export copies both stores and expects the local pointer just read, so a local
  // pointer changed in the meantime fails as a conflict. Its errors are passed through
  // explain_fork_collision.
  auto report = manifest_transfer::export_generation_pinned(staging, local_store, key, true, true,
                                                            body, *local_body);
  if (!report) return fail(client_ops::explain_fork_collision(std::move(report.error())));
  // Runs only after the export succeeded. The base is recorded last, so any earlier failure leaves
  // the previous base in the sidecar.
  auto manifests = gi::write_restored_journal_manifests(dir, key, body);
  if (!manifests) return fail(std::move(manifests.error()));
  auto opened = verify::verify_local_generation_opens(dir, key);
  if (!opened) return fail(std::move(opened.error()));
  auto recorded = managed_record_base(dir, key, remote_id, body);
  if (!recorded) return fail(std::move(recorded.error()));
  return client_ops::PullOutcome{std::move(*report), std::move(*opened)};
}

Result<void> managed_record_base(const std::string& dir, const std::string& key,
                                 const std::string& remote_id, const Json& body) {
  if (auto ok = require_local_dir(dir); !ok) return fail(std::move(ok.error()));
  // The sidecar stores the key, the remote id, the body's snapshot reference and the current unix
  // time.
  auto base = client_ops::snap_ref(body);
  if (!base) return fail(std::move(base.error()));
  return sync_state::write_sync_state(
      dir, sync_state::SyncState{key, remote_id, std::move(*base), client_ops::now_unix()});
}

Result<std::filesystem::path> StagingBlobStore::staged_path(const std::string& name) const {
  auto it = blobs_.find(name);
  // Only names listed in the pull body can be read; any other name is not_found even if a file
  // with that name exists.
  if (it == blobs_.end()) {
    return fail(ArtifactStoreError::not_found("artifact " + quote(name) +
                                              " is not referenced by the pull body"));
  }
  // Digests name files directly inside the staging directory; a recorded digest that is not a
  // plain file name must not reach outside it.
  if (!veskan_core::storage::util::is_plain_file_name(it->second)) {
    return fail(ArtifactStoreError::integrity("artifact " + quote(name) +
                                              " records a digest that is not a plain file name: " +
                                              quote(it->second)));
  }
  // The staged file is the recorded digest used directly as a file name under staging_root_.
  return staging_root_ / it->second;
}

Result<Bytes> StagingBlobStore::read_bytes(const std::string& name) {
  auto path = staged_path(name);
  if (!path) return fail(std::move(path.error()));
  auto bytes = veskan_core::storage::util::read_file(*path);
  if (!bytes) {
    // A referenced blob with no staged file is reported as not downloaded rather than as a generic
    // I/O error.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return fail(ArtifactStoreError::not_found(
          "blob for artifact " + quote(name) + " was not downloaded into the staging directory"));
    }
    return fail(ArtifactStoreError::from_io(bytes.error()));
  }
  return std::move(*bytes);
}

Result<void> StagingBlobStore::write_bytes_if_absent(const std::string& name, std::string_view,
                                                     const std::string&) {
  // All writes are refused because this store exists only as the source of an export.
  return fail(ArtifactStoreError::other("staging blob store is read-only (attempted write of " +
                                        quote(name) + ")"));
}

Result<bool> StagingBlobStore::contains(const std::string& name) {
  auto path = staged_path(name);
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  // Same stat rules as the directory store: missing or ENOTDIR means absent, and any other errno
  // is an error.
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(ArtifactStoreError::from_errno(errno));
}

Result<std::optional<Json>> StagingBlobStore::read_pointer(const std::string&) {
  // Returns the pull body for every key, so an export reads it as the source generation.
  return pull_body_;
}

Result<void> StagingBlobStore::compare_and_swap_pointer(const std::string&,
                                                        const std::optional<Json>&, const Json&) {
  return fail(ArtifactStoreError::other("staging blob store is read-only (attempted pointer swap)"));
}

}  // namespace nimbrook_core::managed
