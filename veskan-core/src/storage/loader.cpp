#include "veskan_core/storage/loader.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "veskan_core/storage/legacy.hpp"
#include "veskan_core/storage/qzim_delta.hpp"
#include "veskan_core/storage/state_journal.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage {
namespace {

// Runs `task` on a second thread while the caller goes on, or on the calling thread when no
// thread can be started. finish() waits for it and throws what it threw, so an exception
// (such as running out of memory) reaches the caller as it would without the thread.
class Beside {
 public:
  template <class Task>
  explicit Beside(Task task) {
    auto run = [this, task]() mutable {
      try {
        task();
      } catch (...) {
        failure_ = std::current_exception();
      }
    };
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }

  void finish() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr failure_;
};

}  // namespace

std::uint64_t LoadedStore::document_count() const {
  return state_journal::counts_of(state).document_count;
}

std::uint64_t LoadedStore::chunk_count() const {
  return state_journal::counts_of(state).chunk_count;
}

std::optional<fs::path> legacy_qzim_path(const fs::path& dir, std::string_view key) {
  fs::path path = dir / (std::string(key) + ".qzim");
  if (!util::is_regular_file(path)) return std::nullopt;
  return path;
}

namespace {

// A commit body's index key, or the error an open reports for the body.
CoreResult<std::string> body_index_key(const json::Value& body) {
  if (!body.is_object()) return corrupt("commit manifest body must be a JSON object");
  const std::string_view key = util::get_str(body, "index_key");
  if (key.empty()) return corrupt("commit manifest body is missing index_key");
  return std::string(key);
}

// The base file of `store_name` in the generation `manifest` pins.
fs::path generation_base(const fs::path& dir, const CommitManifest& manifest,
                         std::string_view key, std::string_view store_name) {
  const json::Value* epoch = json::find(manifest.body, "base_epoch");
  return base_store_path(dir, key, epoch != nullptr ? json::as_u64(*epoch).value_or(0) : 0,
                         store_name);
}

// What an open does with the stores it reads: keeps their maps, or only checks them.
enum class Keep { kMaps, kNothing };

// Reads and validates every store but the state journal and the ANN index, in the fixed order
// (vector index deltas, document text, lexical index, multi-vector), into `store`; with
// Keep::kNothing the text and lexical stores are checked without building their maps.
CoreResult<void> read_other_stores(const fs::path& dir, const CommitManifest& manifest,
                                   LoadedStore& store, Keep keep) {
  const auto base = [&](std::string_view store_name) {
    return generation_base(dir, manifest, store.index_key, store_name);
  };
  const json::Value* qzim = manifest.store_manifest("qzim");
  fs::path qzim_base = base("qzim");
  if (auto checked = qzim_delta::validate(qzim_base, qzim); !checked) {
    return std::unexpected(checked.error());
  }
  if (qzim != nullptr) store.qzim_path = std::move(qzim_base);

  if (const json::Value* text = manifest.store_manifest("qztext")) {
    if (json::find(*text, "base") == nullptr) {
      return invalid(
          "unsupported pre-journal raw-text layout (no journaled base); the Python reader "
          "must migrate this store");
    }
    if (keep == Keep::kNothing) {
      if (auto checked = text_store::check(base("qztext"), text); !checked) return checked;
    } else {
      auto documents = text_store::load(base("qztext"), text);
      if (!documents) return std::unexpected(documents.error());
      store.documents = std::move(*documents);
    }
  }

  if (const json::Value* lexical_manifest = manifest.store_manifest("qzlex")) {
    if (keep == Keep::kNothing) {
      if (auto checked = lexical_store::check(base("qzlex"), lexical_manifest); !checked) {
        return checked;
      }
    } else {
      auto lexical = lexical_store::load(base("qzlex"), lexical_manifest);
      if (!lexical) return std::unexpected(lexical.error());
      store.lexical = std::move(*lexical);
    }
  }

  if (const json::Value* multivec_manifest = manifest.store_manifest("qzmv")) {
    auto multivec = multivec_store::load(base("qzmv"), multivec_manifest);
    if (!multivec) return std::unexpected(multivec.error());
    store.multivec = std::move(*multivec);
  }
  return {};
}

// Runs `read_state` on a second thread while this one reads the other stores into `store`.
// The state journal is the largest store and independent of the others; every store is only
// read, so running them at once changes nothing but the time. Errors are still reported in the
// fixed store order: the state's first.
template <class State, class ReadState>
CoreResult<State> read_stores(const fs::path& dir, const CommitManifest& manifest,
                              LoadedStore& store, Keep keep, ReadState read_state) {
  CoreResult<State> state = State();
  CoreResult<void> others;
  {
    Beside state_reader([&] { state = read_state(); });
    others = read_other_stores(dir, manifest, store, keep);
    state_reader.finish();
  }
  if (state && !others) return std::unexpected(others.error());
  return state;
}

}  // namespace

CoreResult<LoadedStore> load_generation_store(const fs::path& dir, CommitManifest manifest,
                                              bool snapshot_only, bool read_wal) {
  auto key = body_index_key(manifest.body);
  if (!key) return std::unexpected(key.error());
  LoadedStore store;
  store.index_key = std::move(*key);
  const json::Value* epoch = json::find(manifest.body, "base_epoch");
  store.base_epoch = epoch != nullptr ? json::as_u64(*epoch).value_or(0) : 0;
  store.generation = manifest.generation();
  store.applied_lsn = manifest.applied_lsn();

  const json::Value* state_manifest = manifest.store_manifest("json");
  const fs::path state_base = generation_base(dir, manifest, store.index_key, "json");
  auto state = read_stores<json::Value>(dir, manifest, store, Keep::kMaps, [&] {
    return state_journal::read_state(state_base, state_manifest);
  });
  if (!state) return std::unexpected(state.error());
  store.state = std::move(*state);

  // The ANN index is an accelerator the engine can rebuild: a damaged one is dropped, never
  // fatal, and it is read only when the state refers to it.
  if (const json::Value* ann_manifest = manifest.store_manifest("qzann");
      ann_manifest != nullptr && json::find(store.state, "ann") != nullptr) {
    if (auto ann = qzann_store::load_validated(
            generation_base(dir, manifest, store.index_key, "qzann"), *ann_manifest);
        ann) {
      store.ann = std::move(*ann);
    }
  }

  if (!snapshot_only && read_wal) {
    auto records = wal::read_records(wal::wal_path(dir, store.index_key));
    if (!records) return std::unexpected(records.error());
    store.wal_records = std::move(*records);
  }

  if (state_manifest != nullptr) {
    store.state_manifest = std::move(*manifest.body.find("json"));
  }
  return store;
}

CoreResult<LoadedStore> load_store(const fs::path& dir, std::string_view key, bool snapshot_only,
                                   bool read_wal) {
  auto manifest = read_commit_manifest(commit_manifest_path(dir, key));
  if (!manifest) return std::unexpected(manifest.error());
  if (*manifest) {
    return load_generation_store(dir, std::move(**manifest), snapshot_only, read_wal);
  }
  if (!util::is_regular_file(dir / (std::string(key) + ".json"))) {
    return invalid("no persisted store found for index key " + std::string(key));
  }
  auto top = legacy::load_top_level_json(dir, key);
  if (!top) return std::unexpected(top.error());
  LoadedStore store;
  store.index_key = std::string(key);
  store.qzim_path = legacy_qzim_path(dir, key);
  store.state = std::move(top->state);
  store.documents = std::move(top->documents);
  store.legacy = true;
  return store;
}

CoreResult<StoreCounts> count_generation_store(const fs::path& dir,
                                               const CommitManifest& manifest) {
  auto index_key = body_index_key(manifest.body);
  if (!index_key) return std::unexpected(index_key.error());
  LoadedStore others;  // the other stores' maps (none are built), dropped with the counts taken
  others.index_key = std::move(*index_key);
  const fs::path state_base = generation_base(dir, manifest, others.index_key, "json");
  auto counts = read_stores<state_journal::StateCounts>(
      dir, manifest, others, Keep::kNothing,
      [&] { return state_journal::count_state(state_base, manifest.store_manifest("json")); });
  if (!counts) return std::unexpected(counts.error());
  return StoreCounts{counts->document_count, counts->chunk_count};
}

CoreResult<StoreCounts> count_store(const fs::path& dir, std::string_view key) {
  auto manifest = read_commit_manifest(commit_manifest_path(dir, key));
  if (!manifest) return std::unexpected(manifest.error());
  if (*manifest) return count_generation_store(dir, **manifest);
  auto store = load_store(dir, key, true, false);
  if (!store) return std::unexpected(store.error());
  return StoreCounts{store->document_count(), store->chunk_count()};
}

}  // namespace veskan_core::storage
