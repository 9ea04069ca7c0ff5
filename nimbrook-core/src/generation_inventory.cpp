/*
 * Derives the list of artifact files a commit-manifest body pins, diffs two such lists to decide
 * what must be uploaded, lists the keys committed in a directory, and writes journal manifests
 * back after a pull. Before emitting anything, inventory_from_body validates the body and refuses
 * any mismatch with an Integrity error. Every base path it emits is built from the key, base epoch
 * and store name; only delta file names come from the body, and only after a plain-name check.
 * diff_inventories matches entries by name and sha256.
 */
#include "nimbrook_core/generation_inventory.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "nimbrook_core/paths.hpp"
#include "veskan_core/storage/util.hpp"

namespace nimbrook_core::generation_inventory {
namespace {

namespace json = veskan_core::json;
namespace util = veskan_core::storage::util;

// A missing or non-string member yields an empty string, so callers treat absent and wrongly typed
// members alike.
std::string member_string(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}

// True only for names listed in kStores.
bool is_store_name(std::string_view name) {
  return std::any_of(kStores.begin(), kStores.end(),
                     [&](const StoreKind& s) { return s.name == name; });
}

std::unexpected<ArtifactStoreError> refuse(std::string message) {
  return fail(ArtifactStoreError::integrity(std::move(message)));
}

// A missing member, or one as_u64 rejects, becomes 0.
std::uint64_t member_u64(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  return v ? json::as_u64(*v).value_or(0) : 0;
}

}  // namespace

std::uint64_t body_u64(const Json& body, std::string_view member) {
  return member_u64(body, member);
}

// For example, epoch 3 and store "qzlex" give "g3.qzlex".
std::string base_file_name(std::uint64_t epoch, std::string_view store) {
  return "g" + std::to_string(epoch) + "." + std::string(store);
}

Result<GenerationInventory> inventory_from_body(std::string_view key, const Json& body) {
  const std::string found = member_string(body, "index_key");
  // An absent or non-string index_key reads as empty and is refused for any non-empty key.
  if (found != key) {
    return refuse("commit manifest body index_key " + quote(found) +
                  " does not match requested key " + quote(key));
  }
  const std::uint64_t epoch = member_u64(body, "base_epoch");
  // Any object member that has a base but is not a known store is refused, so a body carrying a
  // store this code cannot list is never transferred partially.
  if (body.is_object()) {
    for (const auto& [name, value] : body.get_ref<const json::Object&>()) {
      if (value.is_object() && value.contains("base") && !is_store_name(name)) {
        return refuse("commit body carries an unknown store sub-manifest " + quote(name) +
                      "; this Nimbrook build does not know how to inventory it \u2014 upgrade "
                      "Nimbrook before transferring this generation");
      }
    }
  }

  GenerationInventory inv;
  inv.index_key = std::string(key);
  const std::string gen_dir = std::string(key) + ".gen/";
  for (const StoreKind& store : kStores) {
    const Json* sub = json::find(body, store.name);
    // A null or missing sub-manifest means the store is absent or redacted, and it contributes no
    // artifacts.
    if (sub == nullptr || sub->is_null()) continue;
    const std::string sname(store.name);
    if (!sub->is_object()) return refuse(sname + " sub-manifest is non-null but not a JSON object");
    const Json* base = json::find(*sub, "base");
    // present:true without a base selects the legacy-layout message. Any other base-less object
    // gets the generic one, and both are refused.
    if (base == nullptr || !base->is_object()) {
      const Json* present = json::find(*sub, "present");
      if (present != nullptr && present->is_boolean() && present->get<bool>()) {
        return refuse(sname +
                      " sub-manifest uses the legacy pre-journal layout, which the generation "
                      "inventory does not support; rewrite the generation first");
      }
      return refuse(sname +
                    " sub-manifest is a non-null object without a base; expected a journaled "
                    "{base, deltas} manifest");
    }
    const std::string derived = base_file_name(epoch, store.name);
    const std::string recorded = member_string(*base, "file_name");
    // An empty recorded name is accepted and the derived name used. A differing name is refused,
    // so a body cannot point the base at another file.
    if (!recorded.empty() && recorded != derived) {
      return refuse(sname + " base file_name " + quote(recorded) +
                    " does not match the engine-derived name " + quote(derived));
    }
    // The base artifact is marked is_base. Every artifact, deltas included, carries the body's
    // base epoch.
    inv.artifacts.push_back(ArtifactRef{gen_dir + derived, member_string(*base, "sha256"), sname,
                                        member_u64(*base, "file_bytes"), epoch, true});
    const Json* deltas = json::find(*sub, "deltas");
    // A missing or non-array deltas member means a base with no journal entries.
    if (deltas == nullptr || !deltas->is_array()) continue;
    // For key k, epoch 3 and a store with delta suffix S, deltas live under "k.gen/g3.<store>S/".
    const std::string delta_dir = gen_dir + derived + std::string(store.delta_suffix) + "/";
    for (const Json& entry : deltas->get_ref<const json::Array&>()) {
      if (!entry.is_object()) return refuse(sname + " sub-manifest has a non-object delta entry");
      const std::string file = member_string(entry, "file_name");
      // Delta names are the only path parts taken from the body, so each must pass
      // is_plain_file_name before it is appended to the directory.
      if (!util::is_plain_file_name(file)) {
        return refuse(sname + " sub-manifest has an unsafe artifact file name " + quote(file) +
                      "; expected a plain file name");
      }
      inv.artifacts.push_back(ArtifactRef{delta_dir + file, member_string(entry, "sha256"), sname,
                                          member_u64(entry, "file_bytes"), epoch, false});
    }
  }
  inv.body = body;
  inv.generation = member_u64(body, "generation");
  inv.base_epoch = epoch;
  inv.document_count = member_u64(body, "document_count");
  inv.chunk_count = member_u64(body, "chunk_count");
  return inv;
}

Result<std::optional<GenerationInventory>> inventory_from_body(std::string_view key,
                                                               const std::optional<Json>& body) {
  if (!body) return std::optional<GenerationInventory>();
  auto inv = inventory_from_body(key, *body);
  if (!inv) return fail(std::move(inv.error()));
  return std::optional<GenerationInventory>(std::move(*inv));
}

// An artifact is uploaded unless the destination lists the same name with the same sha256, so a
// matching name with a different digest is re-sent. ships_base is true when a base artifact ships
// or when there is no destination inventory at all.
InventoryDiff diff_inventories(const GenerationInventory& source,
                               const GenerationInventory* destination) {
  std::unordered_map<std::string_view, std::string_view> index;
  if (destination != nullptr) {
    index.reserve(destination->artifacts.size());
    // For duplicate names in the destination, the later entry wins.
    for (const auto& a : destination->artifacts) index[a.name] = a.sha256;
  }
  InventoryDiff diff;
  for (const auto& a : source.artifacts) {
    auto it = index.find(a.name);
    if (it != index.end() && it->second == a.sha256) continue;
    diff.to_upload.push_back(a);
    diff.bytes_to_upload += a.size_bytes;
    if (a.is_base) diff.ships_base = true;
  }
  if (destination == nullptr) diff.ships_base = true;
  return diff;
}

Result<std::vector<std::string>> list_index_keys(const std::string& dir) {
  std::vector<std::string> keys;
  struct stat st {};
  // A missing path or non-directory yields an empty list rather than an error. Failures of opendir
  // and readdir are reported.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return keys;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return fail(ArtifactStoreError::from_errno(errno));
  static constexpr std::string_view kSuffix = ".commit.json";
  for (;;) {
    // errno is reset so that a null from readdir can be told apart: end of directory leaves it at
    // 0, and a read error sets it.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(ArtifactStoreError::from_errno(errno));
      break;
    }
    std::string_view name(e->d_name);
    // Only names ending in .commit.json count, and the key is the name minus that suffix. For
    // example, "docs.commit.json" gives "docs".
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    if (paths::lossy_utf8(name) != name) continue;  // not valid UTF-8
    keys.emplace_back(name.substr(0, name.size() - kSuffix.size()));
  }
  // Sorted so the listing does not depend on directory order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<void> write_restored_journal_manifests(const std::filesystem::path& dir,
                                              std::string_view key, const Json& body) {
  const std::uint64_t epoch = member_u64(body, "base_epoch");
  for (const StoreKind& store : kStores) {
    if (store.name == "qzann") continue;  // the ANN index keeps no journal
    const Json* sub = json::find(body, store.name);
    if (sub == nullptr || sub->is_null()) continue;
    // The names come from the validated inventory layout: "{key}.gen/g{epoch}.{store}{suffix}".
    const std::filesystem::path delta_dir =
        dir / (std::string(key) + ".gen") /
        (base_file_name(epoch, store.name) + std::string(store.delta_suffix));
    // The manifest path is resolved inside dir before anything is created, so a key holding ".."
    // or a symlinked .gen directory cannot place it outside. The directory created is the resolved
    // parent.
    auto inside = paths::resolve_within(dir, delta_dir / "manifest.json");
    if (!inside) return fail(std::move(inside.error()));
    const std::filesystem::path target_dir = inside->parent_path();
    std::error_code ec;
    std::filesystem::create_directories(target_dir, ec);
    if (ec) return fail(ArtifactStoreError::from_io(ec));
    const std::string text = veskan_core::json::pretty(*sub);
    // Written through a fixed temporary name in the target directory, then replaced into place by
    // replace_via_temp.
    auto written = util::replace_via_temp(*inside, target_dir / ".manifest.json.tmp", text, false,
                                          false);
    if (!written) return fail(ArtifactStoreError::from_io(written.error().error));
  }
  return {};
}

}  // namespace nimbrook_core::generation_inventory
