/*
 * Reads the multi-vector store. The base file and its delta segments share one binary layout: a
 * 16-byte prefix starting with a magic, a framed JSON header, then the document blobs back to back
 * in the order of the header's "documents" specs. parse_segment checks each blob's SHA-256 against
 * its spec and builds a RecordMap from the dtype, bytes and patch count. load reads the base
 * through the sidecar manifest checks, then replays each segment from the shared delta walk onto
 * that map, deletions before upserts.
 */
#include "veskan_core/storage/multivec_store.hpp"

#include <utility>

#include "delta_journal.hpp"
#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::multivec_store {
namespace {

constexpr std::string_view kKind = "multi-vector";
constexpr std::string_view kBaseLabel = "multi-vector base";
constexpr std::string_view kSegmentLabel = "multi-vector segment";

constexpr delta_journal::Labels kDeltaLabels{"multi-vector delta manifest entry",
                                             "multi-vector manifest", kSegmentLabel,
                                             delta_journal::DigestRule::kRequired};

// A missing, zero or negative "patch_count" becomes 0, so the unsigned cast never sees a negative
// value.
std::uint64_t patch_count(const json::Value& spec) {
  const std::int64_t count = util::get_i64(spec, "patch_count", 0);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".qzmv-delta");
}

CoreResult<SegmentFile> parse_segment(std::string_view bytes, std::string_view magic,
                                      std::string_view label, const fs::path& path) {
  const std::string name(label);
  // Fewer than 16 bytes cannot hold the prefix, and a wrong magic means the file is a different
  // kind; both report the path.
  if (bytes.size() < 16 || !bytes.starts_with(magic)) {
    return corrupt("not a " + name + ": " + path.string());
  }
  const auto header_text = store_file::framed_header(bytes);
  if (!header_text) return corrupt(name + " header is truncated");
  auto header = util::parse_json_bytes(*header_text, name + " header");
  if (!header) return std::unexpected(header.error());
  if (!header->is_object()) return corrupt(name + " must be a JSON object");
  if (util::get_i64(*header, "schema_version", -1) != 1) {
    return corrupt("unsupported " + name + " schema version");
  }
  RecordMap records;
  // Blobs begin right after the prefix and the header text. For example, a 200-byte header puts
  // the first blob at offset 216, and each blob's length then advances the offset.
  std::size_t position = 16 + header_text->size();
  if (const json::Value* specs = json::find(*header, "documents"); specs && specs->is_array()) {
    for (const json::Value& spec : *specs) {
      if (!spec.is_object()) return corrupt("multi-vector document spec must be a JSON object");
      const std::string_view id = util::get_str(spec, "id");
      if (id.empty()) return corrupt(name + " document is missing its id");
      const json::Value* nbytes = json::find(spec, "nbytes");
      // A missing "nbytes", or one as_u64 cannot read, rejects the file, since the offset of every
      // later blob depends on it.
      const auto length = nbytes != nullptr ? json::as_u64(*nbytes) : std::nullopt;
      if (!length) return corrupt(name + " document byte count is missing");
      // The slice fails when the declared length runs past the end of the file.
      const auto blob = store_file::slice(bytes, position, *length);
      if (!blob) return corrupt(name + " document blob is truncated");
      if (util::sha256_bytes_hex(*blob) != util::get_str(spec, "sha256")) {
        return corrupt(name + " document " + std::string(id) + " failed checksum");
      }
      MultiVecRecord record{std::string(util::get_str(spec, "dtype")),
                            std::vector<std::uint8_t>(blob->begin(), blob->end()),
                            patch_count(spec)};
      // When an id repeats within one file, the later spec's record replaces the earlier one, yet
      // the offset still moves past both blobs.
      records.insert_or_assign(std::string(id), std::move(record));
      position += blob->size();
    }
  }
  return SegmentFile{std::move(*header), std::move(records)};
}

CoreResult<SegmentFile> read_segment(const fs::path& path, std::string_view magic,
                                     std::string_view label) {
  auto bytes = store_file::read_whole(path, label);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_segment(*bytes, magic, label, path);
}

CoreResult<RecordMap> load(const fs::path& base_path, const json::Value* manifest) {
  if (!util::is_regular_file(base_path)) return RecordMap();
  RecordMap records;
  {
    // The base bytes and the parsed base live only in this block, so the whole base file is
    // released before any segment is read.
    auto bytes = store_file::read_sidecar_base(base_path, manifest, 1, kKind);
    if (!bytes) return std::unexpected(bytes.error());
    auto base = parse_segment(*bytes, kBaseMagic, kBaseLabel, base_path);
    if (!base) return std::unexpected(base.error());
    records = std::move(base->records);
  }
  // Without a manifest there are no segments, and the base records are the result.
  if (manifest == nullptr) return records;
  auto applied = delta_journal::for_each_segment(
      *manifest, delta_dir(base_path), kDeltaLabels,
      [&](delta_journal::Segment& file) -> CoreResult<void> {
        auto segment = parse_segment(file.bytes, kDeltaMagic, kSegmentLabel, file.path);
        if (!segment) return std::unexpected(segment.error());
        // Deletions run before this segment's upserts, so an id both deleted and upserted in the
        // same segment ends up present. Ids that are not strings are skipped.
        if (const json::Value* deleted = json::find(segment->header, "deleted");
            deleted && deleted->is_array()) {
          for (const json::Value& id : *deleted) {
            if (id.is_string()) records.erase(id.get_ref<const std::string&>());
          }
        }
        // Records are moved out of the parsed segment, which is discarded when the callback
        // returns.
        for (auto& [id, record] : segment->records) {
          records.insert_or_assign(id, std::move(record));
        }
        return {};
      });
  if (!applied) return std::unexpected(applied.error());
  return records;
}

}  // namespace veskan_core::storage::multivec_store
