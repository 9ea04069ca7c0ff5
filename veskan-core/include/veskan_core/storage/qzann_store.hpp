// ANN index store: the engine's approximate-nearest-neighbour index, one checksummed JSON
// document {"schema_version": 1, "body", "body_sha256"} with no delta segments.
//
// load reads the base file into a LoadedAnn (algorithm, dimension, calibration fingerprint and
// the postings: clusters of chunk ids). An absent manifest or base file is an absent result,
// not an error. load_validated adds the store-manifest check that the loader runs first, reading
// the file once for both. Nothing is written; results are owned by the caller. Stateless;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::qzann_store {

namespace fs = std::filesystem;

// Clusters in file order, each a list of chunk ids in file order (duplicates kept).
using Postings = std::vector<std::vector<std::string>>;

struct LoadedAnn {
  std::string algorithm;
  Postings postings;
  std::uint64_t dim = 0;
  std::uint64_t calibration_fingerprint = 0;
};

// The index at `base_path`; absent when `manifest` is nullptr or the file does not exist. The
// manifest is only tested for presence.
CoreResult<std::optional<LoadedAnn>> load(const fs::path& base_path, const json::Value* manifest);

// validate_sidecar_manifest (schema 1, kind "qzann index") followed by load, with one read of
// the base file.
CoreResult<std::optional<LoadedAnn>> load_validated(const fs::path& base_path,
                                                    const json::Value& manifest);

// The index in base file bytes already in memory.
CoreResult<LoadedAnn> parse_base(std::string_view bytes);

// The clusters of a body's "postings" (nullptr when absent). The chunk id strings are moved out
// of `postings`.
CoreResult<Postings> parse_postings(json::Value* postings);

}  // namespace veskan_core::storage::qzann_store
