// Snapshot identity: the pointer document of a body (exactly the commit-manifest bytes the
// engine's writer produces), the snapshot id it records, and the logical id (the snapshot id of
// the body with both payload stores redacted, shared by a full and a redacted copy).
#pragma once

#include <string>
#include <string_view>

#include "nimbrook_core/artifact_store.hpp"

namespace nimbrook_core::snapshot_identity {

Result<Bytes> pointer_document(const Json& body);
Result<std::string> identity_from_document(std::string_view document);
Result<std::string> logical_id(const Json& body);

}  // namespace nimbrook_core::snapshot_identity
