#include "nimbrook_core/snapshot_identity.hpp"

#include "nimbrook_core/transfer_policy.hpp"
#include "veskan_core/storage/commit_manifest.hpp"

namespace nimbrook_core::snapshot_identity {

// The document is produced in memory by the same function the commit-manifest writer uses, so
// its bytes are exactly what a local store keeps in "{key}.commit.json".
Result<Bytes> pointer_document(const Json& body) {
  auto bytes = veskan_core::storage::commit_manifest_bytes(body);
  if (!bytes) return fail(ArtifactStoreError::from_core(std::move(bytes.error())));
  return std::move(*bytes);
}

Result<std::string> identity_from_document(std::string_view document) {
  auto doc = veskan_core::json::parse(document);
  if (!doc) {
    return fail(ArtifactStoreError::integrity("engine-written pointer document failed to parse: " +
                                              doc.error()));
  }
  const Json* digest = veskan_core::json::find(*doc, "body_sha256");
  if (digest == nullptr || !digest->is_string() || digest->get_ref<const std::string&>().empty())
    return fail(ArtifactStoreError::integrity("engine-written pointer document carries no body_sha256"));
  return digest->get<std::string>();
}

Result<std::string> logical_id(const Json& body) {
  auto document = pointer_document(TransferPolicy{false, false}.redact_body(body));
  if (!document) return fail(std::move(document.error()));
  return identity_from_document(*document);
}

}  // namespace nimbrook_core::snapshot_identity
