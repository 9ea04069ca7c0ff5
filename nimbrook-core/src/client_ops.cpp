/*
 * Client-level operations that turn target strings into stores, move one key's committed
 * generation between them, and record the agreed base in the local sync sidecar. Plain push and
 * pull transfer unconditionally. sync first reduces the local head, the trusted base and the
 * remote head to SnapRefs and classifies them, then pushes, pulls, refuses or only refreshes the
 * base. Classification and status use the local body as redacted by the transfer policy, so they
 * compare what a push would actually publish. The sidecar is written only after a transfer, and
 * for pulls the open check, has succeeded.
 */
#include "nimbrook_core/client_ops.hpp"

#include <chrono>
#include <cstdlib>

#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/generation_inventory.hpp"
#include "nimbrook_core/paths.hpp"
#include "nimbrook_core/snapshot_identity.hpp"
#include "nimbrook_core/store_target.hpp"
#include "nimbrook_core/transfer_policy.hpp"

namespace nimbrook_core::client_ops {
namespace {

namespace json = veskan_core::json;
namespace gi = generation_inventory;
using store_target::artifact_store_from_target;
using store_target::is_url;

// Hashes the member's compact JSON. A missing or null member, as in a redacted store, gives no id
// rather than a hash of null.
std::optional<std::string> store_id(const Json& body, std::string_view member) {
  const Json* v = json::find(body, member);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return digest::sha256_hex(json::compact(*v));
}

// An absent body maps to an absent SnapRef. Only a present body that snap_ref rejects is an error.
Result<std::optional<SnapRef>> optional_snap_ref(const std::optional<Json>& body) {
  if (!body) return std::optional<SnapRef>();
  auto ref = snap_ref(*body);
  if (!ref) return fail(std::move(ref.error()));
  return std::optional<SnapRef>(std::move(*ref));
}

constexpr std::string_view kRefuseAdvice =
    "re-run with --force-push to keep the local copy or --force-pull to keep the remote copy";
// Appended to the refusal advice when the sidecar was unreadable, because the classification then
// ran without a recorded base.
constexpr std::string_view kCorruptNote =
    " (note: the sync sidecar was present but corrupt and was ignored, so the recorded base "
    "could not be trusted)";
// explain_fork_collision recognises the immutable-artifact refusal only through this substring of
// the Integrity text. The wording must therefore match the text the store emits.
constexpr std::string_view kImmutablePhrase = "refusing to overwrite an immutable artifact";

// Restores the journal manifests of a freshly pulled generation and proves it opens.
Result<LocalOpenReport> finish_pull(const std::string& dir, const std::string& key,
                                    const Json& body) {
  // On either failure the callers return before record_base, so the sidecar keeps its previous
  // base.
  auto manifests = gi::write_restored_journal_manifests(dir, key, body);
  if (!manifests) return fail(std::move(manifests.error()));
  return verify::verify_local_generation_opens(dir, key);
}

}  // namespace

// Clamped to zero for clock readings before the epoch, because the seconds count is signed.
std::uint64_t now_unix() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::vector<std::string>> keys(const std::string& dir) { return gi::list_index_keys(dir); }

// Transfers without classifying or consulting the sidecar. The base is recorded from the body the
// transfer reports, and record_base skips that step when dir is a URL.
Result<TransferReport> push(const std::string& dir, const std::string& remote,
                            const std::string& key, bool include_text, bool include_lexical) {
  auto source = artifact_store_from_target(dir);
  if (!source) return fail(std::move(source.error()));
  auto destination = artifact_store_from_target(remote);
  if (!destination) return fail(std::move(destination.error()));
  auto report = manifest_transfer::export_generation_with_body(**source, **destination, key,
                                                               include_text, include_lexical);
  if (!report) return fail(std::move(report.error()));
  auto recorded = record_base(dir, remote, key, report->body);
  if (!recorded) return fail(std::move(recorded.error()));
  return std::move(*report);
}

// Always takes both payload stores, so the local copy is complete. The order is transfer, restore
// the manifests and open, then record the base, so a pull that does not open keeps the old base.
Result<PullOutcome> pull(const std::string& remote, const std::string& dir,
                         const std::string& key) {
  auto source = artifact_store_from_target(remote);
  if (!source) return fail(std::move(source.error()));
  auto destination = artifact_store_from_target(dir);
  if (!destination) return fail(std::move(destination.error()));
  auto report =
      manifest_transfer::export_generation_with_body(**source, **destination, key, true, true);
  if (!report) return fail(std::move(report.error()));
  auto opened = finish_pull(dir, key, report->body);
  if (!opened) return fail(std::move(opened.error()));
  auto recorded = record_base(dir, remote, key, report->body);
  if (!recorded) return fail(std::move(recorded.error()));
  return PullOutcome{std::move(*report), std::move(*opened)};
}

Result<VerifyReport> verify(const std::string& target, const std::string& key) {
  auto store = artifact_store_from_target(target);
  if (!store) return fail(std::move(store.error()));
  return verify::verify_generation(**store, key);
}

// Does nothing for a URL dir, because only directories carry sidecars. The stored remote is its
// normalised identity, and the base is the full SnapRef of body, stamped with the current time.
Result<void> record_base(const std::string& dir, const std::string& remote, const std::string& key,
                         const Json& body) {
  if (is_url(dir)) return {};
  std::string identity = remote_identity(remote);
  auto base = snap_ref(body);
  if (!base) return fail(std::move(base.error()));
  return sync_state::write_sync_state(
      dir, sync_state::SyncState{key, std::move(identity), std::move(*base), now_unix()});
}

// snapshot_id hashes the exact pointer document, while logical_id ignores both payload stores.
// text_id and lexical_id hash the qztext and qzlex members, and a missing or non-numeric
// generation becomes 0 through body_u64.
Result<SnapRef> snap_ref(const Json& body) {
  auto document = snapshot_identity::pointer_document(body);
  if (!document) return fail(std::move(document.error()));
  auto snapshot_id = snapshot_identity::identity_from_document(*document);
  if (!snapshot_id) return fail(std::move(snapshot_id.error()));
  auto logical_id = snapshot_identity::logical_id(body);
  if (!logical_id) return fail(std::move(logical_id.error()));
  return SnapRef{std::move(*snapshot_id), std::move(*logical_id), store_id(body, "qztext"),
                 store_id(body, "qzlex"), gi::body_u64(body, "generation")};
}

std::string remote_identity(const std::string& remote) {
  if (!is_url(remote)) return paths::canonical_identity(remote);
  std::string trimmed = remote;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (remote.starts_with("s3://")) {
    const char* endpoint = std::getenv("AWS_ENDPOINT");
    if (endpoint != nullptr && *endpoint != '\0') {
      std::string value(endpoint);
      if (paths::lossy_utf8(value) == value) {  // only a valid Unicode value counts
        while (!value.empty() && value.back() == '/') value.pop_back();
        return trimmed + "#endpoint=" + value;
      }
    }
  }
  return trimmed;
}

// A base recorded against a different remote identity is discarded. A directory synced with two
// remotes therefore never classifies against the other remote's base.
std::optional<SnapRef> trusted_base(const std::optional<sync_state::SyncState>& state,
                                    const std::string& remote) {
  if (state && state->remote == remote_identity(remote)) return state->base;
  return std::nullopt;
}

// A URL target has no sidecar and returns an empty, non-corrupt read instead of touching the file
// system.
Result<sync_state::SidecarRead> read_sidecar_if_dir(const std::string& target,
                                                    const std::string& key) {
  if (is_url(target)) return sync_state::SidecarRead{};
  return sync_state::read_sync_state(target, key);
}

// Other errors pass through unchanged. Only an Integrity error containing kImmutablePhrase gets
// the recovery text appended.
ArtifactStoreError explain_fork_collision(ArtifactStoreError error) {
  if (error.kind != ArtifactStoreError::Kind::Integrity ||
      error.text.find(kImmutablePhrase) == std::string::npos)
    return error;
  return ArtifactStoreError::integrity(
      error.text +
      ". The two ends hold divergent lineages that reuse the same artifact file name \u2014 a "
      "fork this version cannot resolve against a plain directory/s3 remote, even with a force "
      "flag. Recover by pulling the side you want to keep into a fresh directory, or pushing it "
      "to a fresh remote prefix.");
}

// Nothing is written until an action has been chosen. The order is: read the sidecar and both
// pointers, classify, decide, transfer, then record the base. A force mode bypasses the
// classification entirely, including the Diverged and Unknown classes.
Result<SyncOutcome> sync(const std::string& dir, const std::string& remote, const std::string& key,
                         bool include_text, bool include_lexical, ForceMode force) {
  if (is_url(dir)) {
    return fail(ArtifactStoreError::other("sync's local end must be a directory path, got " +
                                          quote(dir)));
  }
  auto local_store = artifact_store_from_target(dir);
  if (!local_store) return fail(std::move(local_store.error()));
  auto remote_store = artifact_store_from_target(remote);
  if (!remote_store) return fail(std::move(remote_store.error()));

  // A corrupt sidecar does not fail sync. It is reported through sidecar->corrupt, and
  // trusted_base decides what base survives.
  auto sidecar = sync_state::read_sync_state(dir, key);
  if (!sidecar) return fail(std::move(sidecar.error()));
  const std::optional<SnapRef> base = trusted_base(sidecar->state, remote);

  auto local_body = (*local_store)->read_pointer(key);
  if (!local_body) return fail(std::move(local_body.error()));
  const TransferPolicy policy{include_text, include_lexical};
  std::optional<Json> local_view;
  // Classify the redacted view, not the raw local body, so a push that excludes text or lexical is
  // compared with the remote as it would be published.
  if (*local_body) local_view = policy.redact_body(**local_body);
  auto remote_body = (*remote_store)->read_pointer(key);
  if (!remote_body) return fail(std::move(remote_body.error()));

  auto local_ref = optional_snap_ref(local_view);
  if (!local_ref) return fail(std::move(local_ref.error()));
  auto remote_ref = optional_snap_ref(*remote_body);
  if (!remote_ref) return fail(std::move(remote_ref.error()));
  const SyncClass cls = sync_plan::classify(*local_ref, base, *remote_ref);

  SyncOutcome outcome;
  outcome.index_key = key;
  outcome.classification = std::string(sync_class_name(cls));
  outcome.sidecar_corrupt = sidecar->corrupt;

  // Force overrides the class. Otherwise LocalAhead and Republish push, RemoteAhead pulls, InSync
  // does nothing, and Diverged or Unknown refuse.
  enum class Action { None, Push, Pull, Refuse } action;
  switch (force) {
    case ForceMode::Push: action = Action::Push; break;
    case ForceMode::Pull: action = Action::Pull; break;
    default:
      switch (cls) {
        case SyncClass::InSync: action = Action::None; break;
        case SyncClass::LocalAhead:
        case SyncClass::Republish: action = Action::Push; break;
        case SyncClass::RemoteAhead: action = Action::Pull; break;
        default: action = Action::Refuse; break;
      }
  }
  outcome.forced = force != ForceMode::None;

  if (action == Action::Push) {
    // A forced push with no local generation fails here rather than publishing nothing.
    if (!*local_body) {
      return fail(ArtifactStoreError::not_found("no committed generation to push for index key " +
                                                quote(key)));
    }
    // Pinned to the local body read above and to the remote body seen at classification, so the
    // transfer works from the state that was classified.
    auto report = manifest_transfer::export_generation_pinned(
        **local_store, **remote_store, key, include_text, include_lexical, **local_body,
        *remote_body);
    if (!report) return fail(explain_fork_collision(std::move(report.error())));
    auto recorded = record_base(dir, remote, key, report->body);
    if (!recorded) return fail(std::move(recorded.error()));
    outcome.action = "push";
    outcome.report = std::move(*report);
    return outcome;
  }
  if (action == Action::Pull) {
    if (!*remote_body) {
      return fail(ArtifactStoreError::not_found("no committed generation to pull for index key " +
                                                quote(key)));
    }
    // A pull always brings both payload stores, whatever include_text and include_lexical say, and
    // it is pinned to the bodies that were classified.
    auto report = manifest_transfer::export_generation_pinned(
        **remote_store, **local_store, key, true, true, **remote_body, *local_body);
    if (!report) return fail(explain_fork_collision(std::move(report.error())));
    auto opened = finish_pull(dir, key, report->body);
    if (!opened) return fail(std::move(opened.error()));
    auto recorded = record_base(dir, remote, key, report->body);
    if (!recorded) return fail(std::move(recorded.error()));
    outcome.action = "pull";
    outcome.report = std::move(*report);
    outcome.opened = std::move(*opened);
    return outcome;
  }
  if (action == Action::Refuse) {
    std::string advice(kRefuseAdvice);
    if (sidecar->corrupt) advice += kCorruptNote;
    return fail(ArtifactStoreError::sync_refused(outcome.classification, std::move(advice)));
  }
  // In sync: refresh the recorded base to the remote head unless it already names it.
  const bool base_current = base && *remote_ref && base->snapshot_id == (*remote_ref)->snapshot_id;
  if (!base_current && *remote_body) {
    auto recorded = record_base(dir, remote, key, **remote_body);
    if (!recorded) return fail(std::move(recorded.error()));
  }
  outcome.action = "none";
  return outcome;
}

// Reads both pointers and the sidecar and writes nothing, even where sync would refresh the base.
// The inventories and the classification both use the redacted local view.
Result<status::StatusReport> status(const std::string& dir, const std::string& remote,
                                    const std::string& key, bool include_text,
                                    bool include_lexical) {
  auto local_store = artifact_store_from_target(dir);
  if (!local_store) return fail(std::move(local_store.error()));
  auto remote_store = artifact_store_from_target(remote);
  if (!remote_store) return fail(std::move(remote_store.error()));
  auto local_body = (*local_store)->read_pointer(key);
  if (!local_body) return fail(std::move(local_body.error()));
  std::optional<Json> local_view;
  if (*local_body) local_view = TransferPolicy{include_text, include_lexical}.redact_body(**local_body);
  auto remote_body = (*remote_store)->read_pointer(key);
  if (!remote_body) return fail(std::move(remote_body.error()));

  auto local_inventory = gi::inventory_from_body(key, local_view);
  if (!local_inventory) return fail(std::move(local_inventory.error()));
  auto remote_inventory = gi::inventory_from_body(key, *remote_body);
  if (!remote_inventory) return fail(std::move(remote_inventory.error()));
  status::StatusReport report = status::compare_generations(
      key, *local_inventory ? &**local_inventory : nullptr,
      *remote_inventory ? &**remote_inventory : nullptr);

  // A URL dir has no sidecar, so the base is absent and the classification runs without one.
  auto sidecar = read_sidecar_if_dir(dir, key);
  if (!sidecar) return fail(std::move(sidecar.error()));
  report.sidecar_corrupt = sidecar->corrupt;
  const std::optional<SnapRef> base = trusted_base(sidecar->state, remote);
  report.sidecar_present = base.has_value();
  if (base) report.base_generation = base->generation;

  auto local_ref = optional_snap_ref(local_view);
  if (!local_ref) return fail(std::move(local_ref.error()));
  auto remote_ref = optional_snap_ref(*remote_body);
  if (!remote_ref) return fail(std::move(remote_ref.error()));
  report.classification = std::string(sync_class_name(sync_plan::classify(*local_ref, base, *remote_ref)));
  return report;
}

}  // namespace nimbrook_core::client_ops
