/*
 * Classifies how a local and a remote snapshot head relate, given an optional common base, into a
 * SyncClass. classify first settles absent sides and generations older than the base.
 * compare_heads then compares the two heads by logical_id, and by text_id and lexical_id through
 * adds_nothing_over and shared_store_conflict.
 */
#include "nimbrook_core/sync_plan.hpp"

namespace nimbrook_core {
namespace {

// Present on `self` implies present and equal on `other`.
bool carried_by(const std::optional<std::string>& self, const std::optional<std::string>& other) {
  return !self || (other && *other == *self);
}

bool both_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a != *b;
}

SyncClass compare_heads(const SnapRef& local, const std::optional<SnapRef>& base,
                        const SnapRef& remote) {
  // With equal logical content, ids present on both sides but different cannot be reconciled. An
  // id only local has makes the result Republish, unless the remote also has one local lacks.
  if (local.logical_id == remote.logical_id) {
    if (local.snapshot_id == remote.snapshot_id) return SyncClass::InSync;
    if (local.shared_store_conflict(remote)) return SyncClass::Unknown;
    const bool local_extra = (local.text_id && !remote.text_id) ||
                             (local.lexical_id && !remote.lexical_id);
    const bool remote_extra = (remote.text_id && !local.text_id) ||
                              (remote.lexical_id && !local.lexical_id);
    if (local_extra) return remote_extra ? SyncClass::Unknown : SyncClass::Republish;
    return SyncClass::InSync;
  }
  // Different logical content without a base leaves no way to tell which side moved.
  if (!base) return SyncClass::Unknown;
  const bool local_unchanged = local.adds_nothing_over(*base);
  const bool remote_unchanged = remote.adds_nothing_over(*base);
  // adds_nothing_over requires the base's logical_id, so a head with different logical content
  // counts as changed.
  if (local_unchanged && !remote_unchanged) return SyncClass::RemoteAhead;
  if (!local_unchanged && remote_unchanged) return SyncClass::LocalAhead;
  if (!local_unchanged && !remote_unchanged) return SyncClass::Diverged;
  return SyncClass::InSync;
}

}  // namespace

bool SnapRef::adds_nothing_over(const SnapRef& other) const {
  return logical_id == other.logical_id && carried_by(text_id, other.text_id) &&
         carried_by(lexical_id, other.lexical_id);
}

bool SnapRef::shared_store_conflict(const SnapRef& other) const {
  return both_differ(text_id, other.text_id) || both_differ(lexical_id, other.lexical_id);
}

std::string_view sync_class_name(SyncClass c) {
  switch (c) {
    case SyncClass::InSync: return "in_sync";
    case SyncClass::LocalAhead: return "local_ahead";
    case SyncClass::RemoteAhead: return "remote_ahead";
    case SyncClass::Diverged: return "diverged";
    case SyncClass::Republish: return "republish";
    case SyncClass::Unknown: return "unknown";
  }
  return "unknown";
}

namespace sync_plan {

SyncClass classify(const std::optional<SnapRef>& local, const std::optional<SnapRef>& base,
                   const std::optional<SnapRef>& remote) {
  if (!local) {
    if (!remote) return SyncClass::InSync;
    // A head older than its base is reported as Unknown rather than as one side being ahead.
    if (base && remote->generation < base->generation) return SyncClass::Unknown;
    return SyncClass::RemoteAhead;
  }
  if (!remote) {
    if (base && local->generation < base->generation) return SyncClass::Unknown;
    return SyncClass::LocalAhead;
  }
  if (base && (local->generation < base->generation || remote->generation < base->generation))
    return SyncClass::Unknown;
  return compare_heads(*local, base, *remote);
}

}  // namespace sync_plan
}  // namespace nimbrook_core
