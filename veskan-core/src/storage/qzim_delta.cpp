/*
 * Reads and validates the delta segments of a Quazel store, which are kept in a directory beside
 * the base snapshot. parse_delta_segment checks the magic and parses the framed JSON header. It
 * then slices the byte arrays that follow the header, in the order the header lists them, and
 * checks each one against its sha256. read_delta_segment_payload copies those views into owned
 * strings. validate checks the manifest schema and the base file's digest, then walks each segment
 * listed in the manifest and sums the row counts of the manifest entries.
 */
#include "veskan_core/storage/qzim_delta.hpp"

#include <limits>
#include <utility>

#include "delta_journal.hpp"
#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::qzim_delta {
namespace {

constexpr std::string_view kSegmentLabel = "Quazel delta segment";

// These are the labels used in errors during the journal walk. The digest rule here is kRequired,
// where the state journal uses kSkipWhenEmpty.
constexpr delta_journal::Labels kDeltaLabels{"Quazel delta manifest entry", "Quazel delta manifest",
                                             kSegmentLabel, delta_journal::DigestRule::kRequired};

// A segment must carry all four of these arrays. Arrays with other names are accepted and kept.
constexpr std::string_view kRequiredArrays[] = {"upsert_stable_ids", "upsert_codes",
                                                "upsert_scales", "removed_stable_ids"};

// A missing count, or one that does not read as an unsigned number, counts as 0, so a bad count
// never fails validation.
std::uint64_t row_count(const json::Value& entry, std::string_view key) {
  const json::Value* value = json::find(entry, key);
  return value != nullptr ? json::as_u64(*value).value_or(0) : 0;
}

// The sum sticks at the maximum instead of wrapping. For example, with sum = max−2 and value = 5,
// max − sum is 2 and 5 > 2, so sum becomes max.
void add_saturating(std::uint64_t& sum, std::uint64_t value) {
  sum = value > std::numeric_limits<std::uint64_t>::max() - sum
            ? std::numeric_limits<std::uint64_t>::max()
            : sum + value;
}

}  // namespace

fs::path delta_dir(const fs::path& base_path) {
  return delta_journal::delta_dir(base_path, ".qzim-delta");
}

CoreResult<SegmentView> parse_delta_segment(std::string_view bytes, const fs::path& path) {
  // The 16 bytes are the frame in front of the header text. Anything shorter cannot hold a header.
  if (bytes.size() < 16 || !bytes.starts_with(kMagic)) {
    return corrupt("not a Quazel delta segment: " + path.string());
  }
  const auto header_text = store_file::framed_header(bytes);
  if (!header_text) return corrupt("Quazel delta segment header is truncated");
  auto header = util::parse_json_bytes(*header_text, "Quazel delta segment header");
  if (!header) return std::unexpected(header.error());
  if (!header->is_object()) return corrupt("Quazel delta segment header must be a JSON object");
  if (util::get_i64(*header, "schema_version", -1) != 1) {
    return corrupt("unsupported Quazel delta segment schema version");
  }
  std::map<std::string, std::string_view> arrays;
  // The arrays lie back to back right after the header. For example, with a 100-byte header and
  // specs of nbytes 40 and 8, the arrays span bytes 116–156 and 156–164.
  std::size_t position = 16 + header_text->size();
  // A missing or non-array "arrays" member yields no arrays, and the required-array check below
  // then rejects the segment.
  if (const json::Value* specs = json::find(*header, "arrays"); specs && specs->is_array()) {
    for (const json::Value& spec : *specs) {
      if (!spec.is_object()) return corrupt("Quazel delta array spec must be a JSON object");
      const json::Value* nbytes = json::find(spec, "nbytes");
      const auto length = nbytes != nullptr ? json::as_u64(*nbytes) : std::nullopt;
      if (!length) return corrupt("Quazel delta array byte count is missing");
      const auto payload = store_file::slice(bytes, position, *length);
      if (!payload) return corrupt("Quazel delta array is truncated");
      // The name may be empty or repeated. insert_or_assign keeps the later payload under a
      // repeated name.
      const std::string_view name = util::get_str(spec, "name");
      if (util::sha256_bytes_hex(*payload) != util::get_str(spec, "sha256")) {
        return corrupt("Quazel delta array " + std::string(name) + " failed checksum");
      }
      // These are views into `bytes`, so a SegmentView is only usable while the caller's bytes
      // live.
      arrays.insert_or_assign(std::string(name), *payload);
      position += payload->size();
    }
  }
  for (std::string_view required : kRequiredArrays) {
    if (!arrays.contains(std::string(required))) {
      return corrupt("Quazel delta segment is missing " + std::string(required));
    }
  }
  return SegmentView{std::move(*header), std::move(arrays)};
}

CoreResult<SegmentPayload> read_delta_segment_payload(const fs::path& path) {
  auto bytes = store_file::read_whole(path, kSegmentLabel);
  if (!bytes) return std::unexpected(bytes.error());
  auto view = parse_delta_segment(*bytes, path);
  if (!view) return std::unexpected(view.error());
  // The views point into `bytes`, which dies on return, so each array is copied. The source map
  // iterates in key order, so hinting at the end places each insert directly.
  SegmentPayload out{std::move(view->header), {}};
  for (const auto& [name, payload] : view->arrays) {
    out.arrays.emplace_hint(out.arrays.end(), name, std::string(payload));
  }
  return out;
}

CoreResult<DeltaCounts> validate(const fs::path& base_path, const json::Value* manifest) {
  DeltaCounts counts;
  // A null manifest means no deltas: the counts stay at zero and there is no error.
  if (manifest == nullptr) return counts;
  if (!manifest->is_object()) return corrupt("Quazel delta manifest must be a JSON object");
  if (util::get_i64(*manifest, "schema_version", 0) != 1) {
    return corrupt("unsupported Quazel delta manifest schema version");
  }
  // The base file is checked only when the manifest has a "base" object.
  if (const json::Value* base = json::find(*manifest, "base"); base && base->is_object()) {
    auto checked =
        util::verify_file_sha256(base_path, util::get_str(*base, "sha256"), "Quazel base snapshot");
    if (!checked) return std::unexpected(checked.error());
  }
  auto walked = delta_journal::for_each_segment(
      *manifest, delta_dir(base_path), kDeltaLabels,
      [&](delta_journal::Segment& file) -> CoreResult<void> {
        auto segment = parse_delta_segment(file.bytes, file.path);
        if (!segment) return std::unexpected(segment.error());
        // The dereference relies on parse_delta_segment having succeeded. The required names can
        // only come from an "arrays" array, so that array is present here.
        for (const json::Value& spec : *json::find(segment->header, "arrays")) {
          if (!spec.is_object()) return corrupt("Quazel delta array spec must be a JSON object");
          if (util::get_str(spec, "name").empty()) {
            return corrupt("Quazel delta array is missing its name");
          }
        }
        // The row counts are taken from the manifest entry, not from the segment header or its
        // arrays.
        add_saturating(counts.upsert_rows, row_count(file.entry, "upsert_rows"));
        add_saturating(counts.removed_rows, row_count(file.entry, "removed_rows"));
        ++counts.segments;
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  return counts;
}

}  // namespace veskan_core::storage::qzim_delta
