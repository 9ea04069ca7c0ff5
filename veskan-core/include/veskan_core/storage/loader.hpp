// Opening a committed generation: the engine reader's proof that a generation is usable.
//
// load_store finds the commit manifest of an index key (or the legacy single-file layout) and
// opens it; load_generation_store reads and validates every store the commit body pins, in a
// fixed order (state journal, vector index deltas, document text, lexical index, multi-vector,
// ANN index, then optionally the write-ahead log), and rebuilds the state from its base
// snapshot and journal. The state journal is read on a second thread while the calling thread
// reads the other stores; the open reports the error of the first failing store in that order
// whatever finished first, and a damaged or missing ANN index only leaves the store without one. Nothing is written. A LoadedStore owns
// everything it holds and is a plain value. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"
#include "veskan_core/storage/commit_manifest.hpp"
#include "veskan_core/storage/lexical_store.hpp"
#include "veskan_core/storage/multivec_store.hpp"
#include "veskan_core/storage/qzann_store.hpp"
#include "veskan_core/storage/text_store.hpp"
#include "veskan_core/storage/wal.hpp"

namespace veskan_core::storage {

namespace fs = std::filesystem;

struct LoadedStore {
  std::string index_key;                    // the body's "index_key" (legacy: the requested key)
  std::vector<wal::WalRecord> wal_records;  // empty unless the log was read
  std::optional<fs::path> qzim_path;        // the vector index base file, when pinned
  std::optional<qzann_store::LoadedAnn> ann;
  json::Value state;                          // the payload after journal replay
  std::optional<json::Value> state_manifest;  // the body's "json" sub-manifest
  std::uint64_t generation = 0;
  std::uint64_t applied_lsn = 0;
  std::uint64_t base_epoch = 0;
  text_store::DocumentMap documents;
  lexical_store::LexicalMap lexical;
  multivec_store::RecordMap multivec;
  bool legacy = false;

  // Members of the state's "document_hashes" when it is an object, else 0.
  std::uint64_t document_count() const;
  // Elements of the state's "chunks" when it is an array, else 0.
  std::uint64_t chunk_count() const;
};

// Opens index `key` of directory `dir`: its commit manifest when there is one, else the legacy
// layout, else InvalidArgument "no persisted store found for index key {key}". The
// write-ahead log is read only when `snapshot_only` is false and `read_wal` is true.
CoreResult<LoadedStore> load_store(const fs::path& dir, std::string_view key, bool snapshot_only,
                                   bool read_wal);

// Opens the generation that `manifest` pins, under the body's own "index_key".
CoreResult<LoadedStore> load_generation_store(const fs::path& dir, CommitManifest manifest,
                                              bool snapshot_only, bool read_wal);

struct StoreCounts {
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
};

// The document and chunk counts of load_store(dir, key, true, false), with the same checks and
// the same errors, for callers that only want to know that the generation opens and what it
// holds: the state is counted without being kept as a tree, and the ANN index (which never
// fails an open) is not read.
CoreResult<StoreCounts> count_store(const fs::path& dir, std::string_view key);
// The same for the generation `manifest` pins, as load_generation_store opens it.
CoreResult<StoreCounts> count_generation_store(const fs::path& dir,
                                               const CommitManifest& manifest);

// dir / "{key}.qzim" when that is an existing regular file.
std::optional<fs::path> legacy_qzim_path(const fs::path& dir, std::string_view key);

}  // namespace veskan_core::storage
