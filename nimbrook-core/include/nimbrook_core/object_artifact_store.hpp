// ObjectArtifactStore: an ArtifactStore over an S3-compatible bucket and key prefix.
//
// The layout mirrors a local store: artifact `name` is the object "{prefix}/{name}" and the
// pointer of `key` the object "{prefix}/{key}.commit.json" holding exactly the commit-manifest
// bytes. Artifacts are created with a create-only put; the pointer is replaced with a put
// conditional on the entity tag (and version) that was read, so two clients pushing to one
// prefix cannot silently overwrite each other. Requests run one at a time on the calling thread
// over one reused connection and are never repeated. One operation on one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "nimbrook_core/artifact_store.hpp"

namespace nimbrook_core {

namespace s3 {
class Client;
struct ClientError;
}  // namespace s3

class ObjectArtifactStore final : public ArtifactStore {
 public:
  struct GetBytes {
    Bytes bytes;
    std::optional<std::string> entity_tag;
    std::optional<std::string> version;
  };

  // Builds the client from the process environment (AWS_ variables), bound to `bucket`.
  static Result<std::unique_ptr<ObjectArtifactStore>> from_env(const std::string& bucket,
                                                               std::string prefix);
  ObjectArtifactStore(std::shared_ptr<s3::Client> client, std::string prefix);
  ~ObjectArtifactStore() override;

  std::string object_key(const std::string& name) const;
  std::string pointer_path(const std::string& key) const;
  Result<std::optional<GetBytes>> get_optional(const std::string& object_key);

  Result<Bytes> read_bytes(const std::string& name) override;
  Result<void> write_bytes_if_absent(const std::string& name, std::string_view bytes,
                                     const std::string& expected_sha256) override;
  Result<bool> contains(const std::string& name) override;
  Result<std::optional<Json>> read_pointer(const std::string& key) override;
  Result<void> compare_and_swap_pointer(const std::string& key, const std::optional<Json>& expected,
                                        const Json& new_body) override;

 private:
  std::string prefix_;
  std::shared_ptr<s3::Client> client_;
};

// The pointer body carried by downloaded pointer bytes, checked exactly as a local commit
// manifest is (envelope, schema version, body checksum).
Result<Json> validate_pointer_document(std::string_view bytes);
ArtifactStoreError map_backend_error(const s3::ClientError& error);

}  // namespace nimbrook_core
