// The walk over a store manifest's "deltas" array shared by every store with delta segments.
//
// Each entry names one segment file in the store's delta directory. The walk checks what is
// common to all of them, in this order: the entry is an object, its "seq" rises strictly (the
// first at least 0), its "file_name" is a plain file name of an existing regular file, and the
// whole file matches the entry's "sha256". It reads the file once and hands the bytes to the
// store's callback, which decodes and applies the segment. The walk owns nothing beyond the
// call; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::delta_journal {

namespace fs = std::filesystem;

// What an empty or missing "sha256" means for the whole-file digest.
enum class DigestRule {
  kSkipWhenEmpty,  // no test; a mismatch is "{segment} failed manifest checksum"
  kRequired,       // never matches; a mismatch is "{segment} failed checksum: {file_name}"
};

// The message labels of one store, e.g. {"document text delta manifest entry",
// "document text manifest", "document text segment"}.
struct Labels {
  std::string_view entry;
  std::string_view manifest;
  std::string_view segment;
  DigestRule digest;
};

struct Segment {
  const json::Value& entry;  // the manifest entry (an object)
  std::int64_t seq;
  std::string_view file_name;
  const fs::path& path;
  std::string bytes;  // the whole file
};

// The sibling of `base_path` named after its file name with `suffix` appended
// ("g7.json" -> "g7.json.json-delta"); a path without a file name yields `suffix` alone.
fs::path delta_dir(const fs::path& base_path, std::string_view suffix);

// Walks `manifest`'s "deltas" (missing or not an array: none) in array order and calls `apply`
// for every entry that passes the common checks; the first error, of the walk or of `apply`,
// ends the walk.
CoreResult<void> for_each_segment(const json::Value& manifest, const fs::path& delta_directory,
                                  const Labels& labels,
                                  const std::function<CoreResult<void>(Segment&)>& apply);

// The checks of a store kept as a base file with a sidecar manifest plus segments, without
// building its contents: a missing base file is an empty store; otherwise the manifest checks
// and the base file's digest (store_file::read_sidecar_base under `kind`), `check_base` on the
// base's bytes, and, when there is a manifest, `check_segment` on each segment's bytes in the
// walk above.
CoreResult<void> check_sidecar_store(
    const fs::path& base_path, const json::Value* manifest, std::int64_t schema,
    std::string_view kind, const fs::path& delta_directory, const Labels& labels,
    const std::function<CoreResult<void>(std::string_view)>& check_base,
    const std::function<CoreResult<void>(std::string_view)>& check_segment);

}  // namespace veskan_core::storage::delta_journal
