// The operations behind the module's functions: keys, push, pull, verify, sync and status,
// plus the pieces they share (recording the sync base, snapshot refs, remote identities).
//
// Each operation builds its stores, runs to completion on the calling thread and returns a
// record or one ArtifactStoreError. Order of effects: artifacts, then the pointer, then (for a
// pull) journal manifests and the open check, and the sidecar last, so a recorded base always
// names a generation that was completely transferred (and, for a pull, opened). No state is
// kept between calls; nothing takes a lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nimbrook_core/manifest_transfer.hpp"
#include "nimbrook_core/status.hpp"
#include "nimbrook_core/sync_plan.hpp"
#include "nimbrook_core/sync_state.hpp"
#include "nimbrook_core/verify.hpp"

namespace nimbrook_core::client_ops {

using manifest_transfer::TransferReport;
using verify::LocalOpenReport;
using verify::VerifyReport;

struct PullOutcome {
  TransferReport report;
  LocalOpenReport opened;
};

enum class ForceMode { None, Push, Pull };

struct SyncOutcome {
  std::string index_key;
  std::string classification;
  std::string action;  // "push", "pull" or "none"
  std::optional<TransferReport> report;
  std::optional<LocalOpenReport> opened;
  bool forced = false;
  bool sidecar_corrupt = false;
};

Result<std::vector<std::string>> keys(const std::string& dir);
Result<TransferReport> push(const std::string& dir, const std::string& remote,
                            const std::string& key, bool include_text, bool include_lexical);
Result<PullOutcome> pull(const std::string& remote, const std::string& dir,
                         const std::string& key);
Result<VerifyReport> verify(const std::string& target, const std::string& key);
Result<SyncOutcome> sync(const std::string& dir, const std::string& remote, const std::string& key,
                         bool include_text, bool include_lexical, ForceMode force);
Result<status::StatusReport> status(const std::string& dir, const std::string& remote,
                                    const std::string& key, bool include_text,
                                    bool include_lexical);

Result<void> record_base(const std::string& dir, const std::string& remote, const std::string& key,
                         const Json& body);
Result<SnapRef> snap_ref(const Json& body);
std::string remote_identity(const std::string& remote);
std::optional<SnapRef> trusted_base(const std::optional<sync_state::SyncState>& state,
                                    const std::string& remote);
Result<sync_state::SidecarRead> read_sidecar_if_dir(const std::string& target,
                                                    const std::string& key);
ArtifactStoreError explain_fork_collision(ArtifactStoreError error);

// Seconds since the Unix epoch (0 when the clock reads earlier).
std::uint64_t now_unix();

}  // namespace nimbrook_core::client_ops
