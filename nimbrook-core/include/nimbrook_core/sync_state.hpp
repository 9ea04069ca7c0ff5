// The sync sidecar "{key}.nimbrook": per directory and key, the remote last synchronised with
// and the generation both ends agreed on (the base).
//
// Written as pretty JSON with a SHA-256 over the compact payload, through a randomly named
// temporary file renamed into place (a reader sees the old or the new file, never a mix).
// Reading validates everything; a file that fails any check is reported as corrupt (never an
// error) and ignored by the caller. No locking: concurrent writers both succeed, last rename
// wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrook_core/artifact_store.hpp"
#include "nimbrook_core/sync_plan.hpp"

namespace nimbrook_core::sync_state {

struct SyncState {
  std::string index_key;
  std::string remote;
  SnapRef base;
  std::uint64_t updated_unix = 0;
};

struct SidecarRead {
  std::optional<SyncState> state;
  bool corrupt = false;
};

Json payload_json(const SyncState& state);
Result<SidecarRead> read_sync_state(const std::filesystem::path& dir, const std::string& key);
// The checks of read_sync_state on sidecar bytes already in memory, read for `key`: a valid
// state, or corrupt. Never an error.
SidecarRead parse_sync_state(std::string_view bytes, const std::string& key);
Result<void> write_sync_state(const std::filesystem::path& dir, const SyncState& state);

}  // namespace nimbrook_core::sync_state
