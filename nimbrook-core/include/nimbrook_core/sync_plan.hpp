// Sync classification: local head, recorded base and remote head reduced to SnapRefs and
// classified into one SyncClass before anything moves. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrook_core {

// The identity of one committed generation as the classifier sees it.
struct SnapRef {
  std::string snapshot_id;
  std::string logical_id;
  std::optional<std::string> text_id;
  std::optional<std::string> lexical_id;
  std::uint64_t generation = 0;

  // True when this carries nothing that `other` does not carry identically.
  bool adds_nothing_over(const SnapRef& other) const;
  // True when both carry a text id (or both a lexical id) and they differ.
  bool shared_store_conflict(const SnapRef& other) const;
};

enum class SyncClass { InSync, LocalAhead, RemoteAhead, Diverged, Republish, Unknown };

std::string_view sync_class_name(SyncClass c);

namespace sync_plan {
SyncClass classify(const std::optional<SnapRef>& local, const std::optional<SnapRef>& base,
                   const std::optional<SnapRef>& remote);
}  // namespace sync_plan

}  // namespace nimbrook_core
