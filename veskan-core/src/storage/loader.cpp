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

// The state payload of a generation: its base snapshot with the journal replayed.
CoreResult<json::Value> read_state(const fs::path& base, const json::Value* manifest) {
  auto payload = state_journal::read_base_payload(base, manifest);
  if (!payload || manifest == nullptr) return payload;
  if (auto replayed = state_journal::replay_onto_payload(*payload, base, *manifest); !replayed) {
    return std::unexpected(replayed.error());
  }
  return payload;
}

}  // namespace

std::uint64_t LoadedStore::document_count() const {
  const json::Value* hashes = json::find(state, "document_hashes");
  return hashes != nullptr && hashes->is_object() ? hashes->size() : 0;
}

std::uint64_t LoadedStore::chunk_count() const {
  const json::Value* chunks = json::find(state, "chunks");
  return chunks != nullptr && chunks->is_array() ? chunks->size() : 0;
}

std::optional<fs::path> legacy_qzim_path(const fs::path& dir, std::string_view key) {
  fs::path path = dir / (std::string(key) + ".qzim");
  if (!util::is_regular_file(path)) return std::nullopt;
  return path;
}

CoreResult<LoadedStore> load_generation_store(const fs::path& dir, CommitManifest manifest,
                                              bool snapshot_only, bool read_wal) {
  const json::Value& body = manifest.body;
  if (!body.is_object()) return corrupt("commit manifest body must be a JSON object");
  const std::string_view key = util::get_str(body, "index_key");
  if (key.empty()) return corrupt("commit manifest body is missing index_key");

  LoadedStore store;
  store.index_key = std::string(key);
  const json::Value* epoch = json::find(body, "base_epoch");
  store.base_epoch = epoch != nullptr ? json::as_u64(*epoch).value_or(0) : 0;
  store.generation = manifest.generation();
  store.applied_lsn = manifest.applied_lsn();
  const auto base = [&](std::string_view store_name) {
    return base_store_path(dir, store.index_key, store.base_epoch, store_name);
  };

  // The state journal is the largest store and independent of the others: it is read on a
  // second thread while this one reads the rest. Every store is only read, so running them at
  // once changes nothing but the time; errors are still reported in the fixed store order.
  const json::Value* state_manifest = manifest.store_manifest("json");
  const fs::path state_base = base("json");
  CoreResult<json::Value> state = json::Value();
  CoreResult<void> others;
  {
    Beside state_reader([&] { state = read_state(state_base, state_manifest); });
    others = [&]() -> CoreResult<void> {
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
        auto documents = text_store::load(base("qztext"), text);
        if (!documents) return std::unexpected(documents.error());
        store.documents = std::move(*documents);
      }

      if (const json::Value* lexical_manifest = manifest.store_manifest("qzlex")) {
        auto lexical = lexical_store::load(base("qzlex"), lexical_manifest);
        if (!lexical) return std::unexpected(lexical.error());
        store.lexical = std::move(*lexical);
      }

      if (const json::Value* multivec_manifest = manifest.store_manifest("qzmv")) {
        auto multivec = multivec_store::load(base("qzmv"), multivec_manifest);
        if (!multivec) return std::unexpected(multivec.error());
        store.multivec = std::move(*multivec);
      }
      return {};
    }();
    state_reader.finish();
  }
  if (!state) return std::unexpected(state.error());
  if (!others) return std::unexpected(others.error());
  store.state = std::move(*state);

  // The ANN index is an accelerator the engine can rebuild: a damaged one is dropped, never
  // fatal, and it is read only when the state refers to it.
  if (const json::Value* ann_manifest = manifest.store_manifest("qzann");
      ann_manifest != nullptr && json::find(store.state, "ann") != nullptr) {
    if (auto ann = qzann_store::load_validated(base("qzann"), *ann_manifest); ann) {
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

}  // namespace veskan_core::storage
