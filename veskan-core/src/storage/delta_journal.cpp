/*
 * Implements the shared delta-segment walk and the check-only pass over a base-plus-segments
 * store. read_segment_file chooses how a segment's digest is tested from the store's DigestRule.
 * for_each_segment feeds each verified segment to the store's callback. check_sidecar_store reuses
 * that walk with a byte checker in place of an applier.
 */
#include "delta_journal.hpp"

#include <utility>

#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::delta_journal {

fs::path delta_dir(const fs::path& base_path, std::string_view suffix) {
  return base_path.parent_path() / (base_path.filename().string() + std::string(suffix));
}

namespace {

// kSkipWhenEmpty hands the whole test to store_file::read_checked, using the segment label as both
// of its labels. kRequired compares the hex SHA-256 itself, and because a hex digest is never
// empty, an empty expected value always fails.
CoreResult<std::string> read_segment_file(const fs::path& path, std::string_view expected,
                                          std::string_view file_name, const Labels& labels) {
  if (labels.digest == DigestRule::kSkipWhenEmpty) {
    return store_file::read_checked(path, expected, labels.segment, labels.segment);
  }
  auto bytes = store_file::read_for_digest(path);
  if (!bytes) return bytes;
  if (util::sha256_bytes_hex(*bytes) != expected) {
    return corrupt(std::string(labels.segment) + " failed checksum: " + std::string(file_name));
  }
  return bytes;
}

}  // namespace

CoreResult<void> for_each_segment(const json::Value& manifest, const fs::path& delta_directory,
                                  const Labels& labels,
                                  const std::function<CoreResult<void>(Segment&)>& apply) {
  const json::Value* deltas = json::find(manifest, "deltas");
  if (deltas == nullptr || !deltas->is_array()) return {};
  // Starting at -1 forces the first seq to be at least 0. A missing "seq" defaults to -1 and is
  // therefore rejected as out of order. For example, seqs 0, 2, 5 pass, while 0, 0 fails on the
  // second.
  std::int64_t last_seq = -1;
  for (const json::Value& entry : deltas->get_ref<const json::Array&>()) {
    if (!entry.is_object()) {
      return corrupt(std::string(labels.entry) + " must be a JSON object");
    }
    const std::int64_t seq = util::get_i64(entry, "seq", -1);
    if (seq <= last_seq) {
      return corrupt(std::string(labels.manifest) + " has out-of-order segments");
    }
    const std::string_view file_name = util::get_str(entry, "file_name");
    const fs::path path = delta_directory / std::string(file_name);
    // The short-circuit means a name that is not plain, such as one containing a directory, is
    // never looked up on disk.
    if (!util::is_plain_file_name(file_name) || !util::is_regular_file(path)) {
      return corrupt(std::string(labels.segment) + " is missing: " + std::string(file_name));
    }
    auto bytes = read_segment_file(path, util::get_str(entry, "sha256"), file_name, labels);
    if (!bytes) return std::unexpected(bytes.error());
    // `path` is a local of this iteration, so the Segment's path reference is only valid while
    // `apply` runs.
    Segment segment{entry, seq, file_name, path, std::move(*bytes)};
    if (auto applied = apply(segment); !applied) return applied;
    last_seq = seq;
  }
  return {};
}

CoreResult<void> check_sidecar_store(
    const fs::path& base_path, const json::Value* manifest, std::int64_t schema,
    std::string_view kind, const fs::path& delta_directory, const Labels& labels,
    const std::function<CoreResult<void>(std::string_view)>& check_base,
    const std::function<CoreResult<void>(std::string_view)>& check_segment) {
  if (!util::is_regular_file(base_path)) return {};
  auto bytes = store_file::read_sidecar_base(base_path, manifest, schema, kind);
  if (!bytes) return std::unexpected(bytes.error());
  // A base that fails `check_base` stops the check here. Without a manifest there are no segments
  // to walk, so the base result is final.
  if (auto checked = check_base(*bytes); !checked || manifest == nullptr) return checked;
  return for_each_segment(*manifest, delta_directory, labels,
                          [&](Segment& segment) { return check_segment(segment.bytes); });
}

}  // namespace veskan_core::storage::delta_journal
