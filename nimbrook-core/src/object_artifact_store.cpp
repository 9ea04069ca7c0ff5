/*
 * Keeps artifacts as objects in an S3 bucket, each name placed under an optional prefix. Artifact
 * writes use create-only puts carrying the digest; when an object already exists, it is re-read
 * and its hash compared, so content is never overwritten. Pointers are commit manifest documents
 * at "<key>.commit.json", validated on every read and replaced by puts conditioned on the entity
 * tag that was read.
 */
#include "nimbrook_core/object_artifact_store.hpp"

#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/snapshot_identity.hpp"
#include "s3/client.hpp"
#include "veskan_core/storage/commit_manifest.hpp"

namespace nimbrook_core {

ArtifactStoreError map_backend_error(const s3::ClientError& error) {
  // Every backend error becomes an "other" error with the client's display text, so callers must
  // inspect kinds like NotFound before mapping.
  return ArtifactStoreError::other(error.display);
}

Result<Json> validate_pointer_document(std::string_view bytes) {
  auto manifest = veskan_core::storage::parse_commit_manifest(bytes);
  if (!manifest) return fail(ArtifactStoreError::from_core(std::move(manifest.error())));
  return std::move(manifest->body);
}

Result<std::unique_ptr<ObjectArtifactStore>> ObjectArtifactStore::from_env(
    const std::string& bucket, std::string prefix) {
  // The client is configured from the environment for the given bucket, and its error text is
  // wrapped unchanged.
  auto client = s3::Client::from_env(bucket);
  if (!client) return fail(ArtifactStoreError::other(client.error()));
  return std::make_unique<ObjectArtifactStore>(std::shared_ptr<s3::Client>(std::move(*client)),
                                               std::move(prefix));
}

ObjectArtifactStore::ObjectArtifactStore(std::shared_ptr<s3::Client> client, std::string prefix)
    : prefix_(std::move(prefix)), client_(std::move(client)) {}

ObjectArtifactStore::~ObjectArtifactStore() = default;

std::string ObjectArtifactStore::object_key(const std::string& name) const {
  std::string_view p = prefix_;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return name;
  return std::string(p) + "/" + name;
}

std::string ObjectArtifactStore::pointer_path(const std::string& key) const {
  return object_key(key + ".commit.json");
}

Result<std::optional<ObjectArtifactStore::GetBytes>> ObjectArtifactStore::get_optional(
    const std::string& key) {
  auto object = client_->get(key);
  if (!object) {
    // NotFound becomes an empty optional. A found object keeps its entity tag and version for a
    // later conditional update.
    if (object.error().kind == s3::ErrorKind::NotFound) return std::optional<GetBytes>();
    return fail(map_backend_error(object.error()));
  }
  return std::optional<GetBytes>(
      GetBytes{std::move(object->bytes), std::move(object->etag), std::move(object->version)});
}

Result<Bytes> ObjectArtifactStore::read_bytes(const std::string& name) {
  auto got = get_optional(object_key(name));
  if (!got) return fail(std::move(got.error()));
  if (!*got) return fail(ArtifactStoreError::not_found(name));
  return std::move((*got)->bytes);
}

Result<void> ObjectArtifactStore::write_bytes_if_absent(const std::string& name,
                                                        std::string_view bytes,
                                                        const std::string& expected_sha256) {
  const std::string digest = digest::sha256_hex(bytes);
  if (digest != expected_sha256) {
    return fail(ArtifactStoreError::integrity("artifact " + quote(name) +
                                              " failed checksum: expected " + expected_sha256 +
                                              ", computed " + digest));
  }
  // Create mode makes the put fail with AlreadyExists instead of replacing an existing object.
  auto put = client_->put(object_key(name), bytes, s3::PutMode::Create, std::nullopt, digest);
  if (put) return {};
  if (put.error().kind != s3::ErrorKind::AlreadyExists) return fail(map_backend_error(put.error()));
  // On AlreadyExists, the whole stored object is downloaded and hashed to decide between an
  // idempotent success and an integrity error.
  auto stored = read_bytes(name);
  if (!stored) return fail(std::move(stored.error()));
  if (digest::sha256_hex(*stored) == expected_sha256) return {};
  return fail(ArtifactStoreError::integrity(
      "artifact " + quote(name) +
      " already exists with different content; refusing to overwrite an immutable artifact"));
}

Result<bool> ObjectArtifactStore::contains(const std::string& name) {
  // A HEAD request answers existence without downloading the object.
  auto head = client_->head(object_key(name));
  if (head) return true;
  if (head.error().kind == s3::ErrorKind::NotFound) return false;
  return fail(map_backend_error(head.error()));
}

Result<std::optional<Json>> ObjectArtifactStore::read_pointer(const std::string& key) {
  auto got = get_optional(pointer_path(key));
  if (!got) return fail(std::move(got.error()));
  if (!*got) return std::optional<Json>();
  // A stored document that fails commit-manifest parsing is an error, not an absent pointer.
  auto body = validate_pointer_document((*got)->bytes);
  if (!body) return fail(std::move(body.error()));
  return std::optional<Json>(std::move(*body));
}

Result<void> ObjectArtifactStore::compare_and_swap_pointer(const std::string& key,
                                                           const std::optional<Json>& expected,
                                                           const Json& new_body) {
  // The new document is built first, so a body that cannot be serialized fails before the current
  // pointer is read.
  auto document = snapshot_identity::pointer_document(new_body);
  if (!document) return fail(std::move(document.error()));
  const std::string path = pointer_path(key);
  auto got = get_optional(path);
  if (!got) return fail(std::move(got.error()));
  std::optional<Json> current;
  if (*got) {
    auto body = validate_pointer_document((*got)->bytes);
    if (!body) return fail(std::move(body.error()));
    current = std::move(*body);
  }
  auto conflict = [&] {
    return fail(ArtifactStoreError::pointer_conflict(key, artifact_store::body_generation(expected),
                                                     artifact_store::body_generation(current)));
  };
  if (!artifact_store::pointer_matches(expected, current)) return conflict();
  // The update is conditional on the entity tag that was read; S3 evaluates conditions against
  // the current object only, so the version cannot take part in the condition.
  auto put = *got ? client_->put(path, *document, s3::PutMode::Update, (*got)->entity_tag)
                  : client_->put(path, *document, s3::PutMode::Create);
  if (put) return {};
  // AlreadyExists, where a create lost a race, and PreconditionFailed, where the entity tag
  // changed, both mean another writer got in. Both are reported as a conflict using the
  // generations seen by this read.
  if (put.error().kind == s3::ErrorKind::AlreadyExists ||
      put.error().kind == s3::ErrorKind::PreconditionFailed)
    return conflict();
  return fail(map_backend_error(put.error()));
}

}  // namespace nimbrook_core
