/*
 * Reads, verifies and writes a commit manifest. A commit manifest is a JSON envelope with three
 * fields: a "body" object, the SHA-256 hex digest of that body in "body_sha256", and
 * "schema_version" 1. Both readers pass the parsed document through check_envelope, which keeps
 * the body only when the version is 1 and its recomputed digest equals the stored one. The writer
 * builds the envelope text by hand around json::canonical of the body. Path helpers name the
 * commit file and each store's base file under "<key>.gen".
 */
#include "veskan_core/storage/commit_manifest.hpp"

#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage {

namespace {
constexpr std::string_view kLabel = "commit manifest";

// Takes the document by value so the verified body can be moved into the result. The checks run in
// a fixed order: object, then version, then body and digest present, then digest match. A missing
// version or a version of 2 is rejected before the body is looked at.
CoreResult<CommitManifest> check_envelope(json::Value doc) {
  if (!doc.is_object()) return corrupt("commit manifest is not a JSON object");
  const json::Value* version = json::find(doc, "schema_version");
  if (version == nullptr || json::as_u64(*version) != std::optional<std::uint64_t>(1))
    return corrupt("unsupported commit manifest schema version");
  json::Value* body = nullptr;
  // The body is found through the mutable find rather than json::find, because it is moved out on
  // success.
  if (auto it = doc.find("body"); it != doc.end() && it->is_object()) body = &*it;
  const json::Value* digest = json::find(doc, "body_sha256");
  if (body == nullptr || digest == nullptr || !digest->is_string() ||
      digest->get_ref<const std::string&>().empty())
    return corrupt("commit manifest is missing its body or checksum");
  // An empty stored digest has already been rejected, so a match needs a real digest string.
  if (util::body_sha256(*body) != digest->get_ref<const std::string&>())
    return corrupt("commit manifest failed body checksum");
  return CommitManifest{digest->get<std::string>(), std::move(*body)};
}
}  // namespace

std::uint64_t CommitManifest::generation() const {
  const json::Value* g = json::find(body, "generation");
  // A missing "generation", or one that as_u64 cannot read, counts as generation 0.
  return g ? json::as_u64(*g).value_or(0) : 0;
}

std::uint64_t CommitManifest::applied_lsn() const {
  // A missing or unreadable "applied_lsn" falls back to the generation, so an older body without
  // it reports its generation number.
  if (const json::Value* l = json::find(body, "applied_lsn"))
    if (auto v = json::as_u64(*l)) return *v;
  return generation();
}

const json::Value* CommitManifest::store_manifest(std::string_view name) const {
  const json::Value* v = json::find(body, name);
  // An explicit JSON null is treated the same as an absent store, so callers test only for
  // nullptr.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

fs::path commit_manifest_path(const fs::path& root, std::string_view key) {
  // For example, root "/d" and key "idx" give "/d/idx.commit.json".
  return root / (std::string(key) + ".commit.json");
}

CoreResult<std::optional<CommitManifest>> read_commit_manifest(const fs::path& path) {
  // A missing file is not an error: it yields an empty optional, and the caller decides what no
  // commit means.
  if (!util::is_regular_file(path)) return std::optional<CommitManifest>();
  auto doc = util::read_json_object(path, kLabel);
  if (!doc) return std::unexpected(doc.error());
  auto manifest = check_envelope(std::move(*doc));
  if (!manifest) return std::unexpected(manifest.error());
  return std::optional<CommitManifest>(std::move(*manifest));
}

CoreResult<CommitManifest> parse_commit_manifest(std::string_view bytes) {
  auto doc = util::parse_json_bytes(bytes, kLabel);
  if (!doc) return std::unexpected(doc.error());
  return check_envelope(std::move(*doc));
}

// The keys are written in sorted order. With the 45 fixed characters and the 64-character hex
// digest, the envelope needs 109 bytes beyond the body, which fits within the extra 120 reserved.
CoreResult<std::string> commit_manifest_bytes(const json::Value& body) {
  if (!body.is_object()) return corrupt("commit manifest body must be a JSON object");
  std::string canonical = json::canonical(body);
  std::string digest = util::sha256_bytes_hex(canonical);
  std::string out;
  out.reserve(canonical.size() + 120);
  out += "{\"body\":";
  out += canonical;
  out += ",\"body_sha256\":\"";
  out += digest;
  out += "\",\"schema_version\":1}";
  return out;
}

CoreResult<void> write_commit_manifest(const fs::path& path, const json::Value& body,
                                       bool durable) {
  auto bytes = commit_manifest_bytes(body);
  if (!bytes) return std::unexpected(bytes.error());
  // Nothing is written when the body is not an object; `durable` is passed through unchanged to
  // the atomic write.
  return util::write_bytes_atomic(path, *bytes, durable);
}

fs::path generation_dir(const fs::path& root, std::string_view key) {
  return root / (std::string(key) + ".gen");
}

fs::path base_store_path(const fs::path& root, std::string_view key, std::uint64_t epoch,
                         std::string_view store) {
  // For example, root "/d", key "idx", epoch 7 and store "qzim" give "/d/idx.gen/g7.qzim".
  return generation_dir(root, key) / ("g" + std::to_string(epoch) + "." + std::string(store));
}

fs::path base_json_path(const fs::path& r, std::string_view k, std::uint64_t e) {
  return base_store_path(r, k, e, "json");
}
fs::path base_qzim_path(const fs::path& r, std::string_view k, std::uint64_t e) {
  return base_store_path(r, k, e, "qzim");
}
fs::path base_qzmv_path(const fs::path& r, std::string_view k, std::uint64_t e) {
  return base_store_path(r, k, e, "qzmv");
}
fs::path base_qzann_path(const fs::path& r, std::string_view k, std::uint64_t e) {
  return base_store_path(r, k, e, "qzann");
}
fs::path base_qzlex_path(const fs::path& r, std::string_view k, std::uint64_t e) {
  return base_store_path(r, k, e, "qzlex");
}
fs::path base_qztext_path(const fs::path& r, std::string_view k, std::uint64_t e) {
  return base_store_path(r, k, e, "qztext");
}

}  // namespace veskan_core::storage
