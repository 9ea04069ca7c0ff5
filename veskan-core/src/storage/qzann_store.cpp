/*
 * Loads the base file of a qzann index and turns it into a LoadedAnn holding the algorithm, dim,
 * calibration fingerprint and cluster postings. load and load_validated both read the whole file
 * and hand the bytes to parse_base, which unwraps the envelope and uses parse_postings for the
 * cluster lists. load_validated also checks the bytes against a digest taken from the manifest. A
 * missing file is an absent index (an empty optional) in load, and in load_validated only when the
 * manifest gives no digest.
 */
#include "veskan_core/storage/qzann_store.hpp"

#include <utility>

#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::qzann_store {
namespace {

constexpr std::string_view kKind = "qzann index";
constexpr std::string_view kBaseLabel = "qzann index base";
// The same schema number goes to read_envelope for the file and to sidecar_base_digest for the
// manifest entry, so both are read against one version.
constexpr std::int64_t kSchema = 1;

}  // namespace

// Each cluster becomes a list of chunk ids. For example, [["a","b"],[]] gives two clusters, the
// second empty. One cluster that is not an array, or one id that is not a string, fails the whole
// parse.
CoreResult<Postings> parse_postings(json::Value* postings) {
  if (postings == nullptr || !postings->is_array()) {
    return corrupt("qzann index postings must be an array of clusters");
  }
  Postings clusters;
  clusters.reserve(postings->size());
  for (json::Value& cluster : *postings) {
    if (!cluster.is_array()) return corrupt("qzann index cluster must be an array of chunk ids");
    std::vector<std::string>& ids = clusters.emplace_back();
    ids.reserve(cluster.size());
    for (json::Value& id : cluster) {
      if (!id.is_string()) return corrupt("qzann index chunk id must be a string");
      // The id is moved out of the JSON tree, so the tree that was passed in keeps only moved-from
      // strings.
      ids.push_back(std::move(id.get_ref<std::string&>()));
    }
  }
  return clusters;
}

CoreResult<LoadedAnn> parse_base(std::string_view bytes) {
  auto body = store_file::read_envelope(bytes, store_file::Encoding::kPlain, kSchema, kBaseLabel,
                                        store_file::BodyRule::kAny);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return corrupt("qzann index base body must be a JSON object");
  LoadedAnn ann;
  ann.algorithm = std::string(util::get_str(*body, "algorithm"));
  // An absent dim leaves ann.dim at its default value, and a dim that does not read as an integer
  // gives 0. Only a negative integer is an error.
  if (const json::Value* dim = json::find(*body, "dim")) {
    const auto value = json::as_i64(*dim);
    if (value && *value < 0) return corrupt("qzann index base has a negative dim");
    ann.dim = value ? static_cast<std::uint64_t>(*value) : 0;
  }
  const json::Value* fingerprint = json::find(*body, "calibration_fingerprint");
  // The fingerprint is required and must read as an unsigned 64-bit number; a missing one and a
  // mistyped one give the same error.
  const auto calibration = fingerprint != nullptr ? json::as_u64(*fingerprint) : std::nullopt;
  if (!calibration) return corrupt("qzann index base is missing calibration_fingerprint");
  ann.calibration_fingerprint = *calibration;
  auto postings = body->find("postings");
  // A missing postings member is passed as nullptr, so parse_postings reports it as corrupt rather
  // than treating it as empty.
  auto clusters = parse_postings(postings != body->end() ? &*postings : nullptr);
  if (!clusters) return std::unexpected(clusters.error());
  ann.postings = std::move(*clusters);
  return ann;
}

CoreResult<std::optional<LoadedAnn>> load(const fs::path& base_path, const json::Value* manifest) {
  // Without a manifest there is no index, even when the file exists. Apart from that null check,
  // load never reads the manifest.
  if (manifest == nullptr || !util::is_regular_file(base_path)) return std::nullopt;
  auto bytes = store_file::read_whole(base_path, kBaseLabel);
  if (!bytes) return std::unexpected(bytes.error());
  auto ann = parse_base(*bytes);
  if (!ann) return std::unexpected(ann.error());
  return std::optional<LoadedAnn>(std::move(*ann));
}

CoreResult<std::optional<LoadedAnn>> load_validated(const fs::path& base_path,
                                                    const json::Value& manifest) {
  // The digest comes from the manifest's sidecar entry for this kind and schema. A bad entry stops
  // the load before the file is touched.
  auto digest = store_file::sidecar_base_digest(manifest, kSchema, kKind);
  if (!digest) return std::unexpected(digest.error());
  // With a digest the file must exist (the check reads it); without one a missing file is an
  // absent index, as in load.
  if (digest->empty() && !util::is_regular_file(base_path)) return std::nullopt;
  auto bytes = store_file::read_checked(base_path, *digest, kBaseLabel, kBaseLabel);
  if (!bytes) return std::unexpected(bytes.error());
  auto ann = parse_base(*bytes);
  if (!ann) return std::unexpected(ann.error());
  return std::optional<LoadedAnn>(std::move(*ann));
}

}  // namespace veskan_core::storage::qzann_store
