/*
 * Persists and reloads a per-key sidecar file holding a SyncState: index key, remote, base
 * snapshot reference and update time. write_sync_state builds the object with payload_json, adds a
 * sha256 field over its compact form, and replaces the file through a temporary. parse_state
 * reverses this: it checks every field, rebuilds the payload from the parsed values and compares
 * the digest. A missing sidecar reads as empty, while malformed, wrong-key or digest-failing
 * content reads as corrupt rather than as an error.
 */
#include "nimbrook_core/sync_state.hpp"

#include <cerrno>
#include <random>

#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/paths.hpp"
#include "veskan_core/storage/util.hpp"

namespace nimbrook_core::sync_state {
namespace {

namespace fs = std::filesystem;
namespace json = veskan_core::json;
namespace util = veskan_core::storage::util;

// The sidecar for key k is dir/k.nimbrook, passed through paths::resolve_within; reader and writer
// both derive it here, and any error it returns is handed back unchanged.
Result<fs::path> sidecar_path(const fs::path& dir, const std::string& key) {
  return paths::resolve_within(dir, dir / (key + ".nimbrook"));
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// JSON null: absent. A non-empty string: that text. Anything else: invalid (nullopt outer).
std::optional<std::optional<std::string>> optional_id(const Json* value) {
  // A missing field is invalid, so text_id and lexical_id must be present even when absent in
  // value: null gives an empty inner optional, "t1" gives "t1", and "" or 5 give nullopt.
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::optional<std::string>();
  if (value->is_string() && !value->get_ref<const std::string&>().empty())
    return std::optional<std::string>(value->get<std::string>());
  return std::nullopt;
}

const std::string* nonempty_string(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(6, 'a');
  // sizeof counts the terminating NUL, hence the minus one, so indices cover only the 62 letters
  // and digits.
  for (char& c : out) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return out;
}

// Every defect yields nullopt, which parse_sync_state reports as a corrupt sidecar; this function
// never signals an error.
std::optional<SyncState> parse_state(std::string_view bytes, const std::string& key) {
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* version = json::find(*doc, "schema_version");
  // The version must be exactly the unsigned integer 1; any other number or a non-number rejects
  // the document.
  if (version == nullptr || json::as_u64(*version) != std::optional<std::uint64_t>(1))
    return std::nullopt;
  const Json* base = json::find(*doc, "base");
  if (base == nullptr || !base->is_object()) return std::nullopt;
  const Json* index_key = json::find(*doc, "index_key");
  const Json* remote = json::find(*doc, "remote");
  if (index_key == nullptr || !index_key->is_string() || remote == nullptr || !remote->is_string())
    return std::nullopt;
  const std::string* snapshot_id = nonempty_string(*base, "snapshot_id");
  const std::string* logical_id = nonempty_string(*base, "logical_id");
  const Json* generation = json::find(*base, "generation");
  if (snapshot_id == nullptr || logical_id == nullptr || generation == nullptr) return std::nullopt;
  auto gen = json::as_u64(*generation);
  if (!gen) return std::nullopt;
  auto text_id = optional_id(json::find(*base, "text_id"));
  auto lexical_id = optional_id(json::find(*base, "lexical_id"));
  if (!text_id || !lexical_id) return std::nullopt;
  const Json* updated = json::find(*doc, "updated_unix");
  auto updated_unix = updated ? json::as_u64(*updated) : std::nullopt;
  if (!updated_unix) return std::nullopt;
  // Checked before the digest, so a well-formed sidecar recorded for a different key still counts
  // as corrupt.
  if (index_key->get_ref<const std::string&>() != key) return std::nullopt;
  const Json* stored = json::find(*doc, "sha256");
  if (stored == nullptr || !stored->is_string()) return std::nullopt;

  SyncState state{index_key->get<std::string>(), remote->get<std::string>(),
                  SnapRef{*snapshot_id, *logical_id, *text_id, *lexical_id, *gen}, *updated_unix};
  // The digest is recomputed from the parsed values, not the raw bytes, so pretty-printing and
  // unknown extra fields do not affect it, while any change to a recorded field does.
  if (digest::sha256_hex(json::compact(payload_json(state))) !=
      stored->get_ref<const std::string&>())
    return std::nullopt;
  return state;
}

}  // namespace

// Both write and read hash the compact form of this object, and sha256 is added only by
// write_sync_state. Adding, renaming or retyping a field here changes the digest, so sidecars
// written before such a change fail the check.
Json payload_json(const SyncState& state) {
  Json base = Json::object();
  base["generation"] = state.base.generation;
  base["lexical_id"] = optional_json(state.base.lexical_id);
  base["logical_id"] = state.base.logical_id;
  base["snapshot_id"] = state.base.snapshot_id;
  base["text_id"] = optional_json(state.base.text_id);
  Json payload = Json::object();
  payload["schema_version"] = 1u;
  payload["index_key"] = state.index_key;
  payload["remote"] = state.remote;
  payload["base"] = std::move(base);
  payload["updated_unix"] = state.updated_unix;
  return payload;
}

Result<SidecarRead> read_sync_state(const fs::path& dir, const std::string& key) {
  auto path = sidecar_path(dir, key);
  if (!path) return fail(std::move(path.error()));
  auto bytes = util::read_file(*path);
  if (!bytes) {
    // No sidecar yet is normal and gives a default SidecarRead, unlike the corrupt result, which
    // sets its second field to true.
    if (bytes.error() == std::errc::no_such_file_or_directory) return SidecarRead{};
    return fail(ArtifactStoreError::from_io(bytes.error()));
  }
  return parse_sync_state(*bytes, key);
}

SidecarRead parse_sync_state(std::string_view bytes, const std::string& key) {
  auto state = parse_state(bytes, key);
  if (!state) return SidecarRead{std::nullopt, true};
  return SidecarRead{std::move(state), false};
}

Result<void> write_sync_state(const fs::path& dir, const SyncState& state) {
  auto path = sidecar_path(dir, state.index_key);
  if (!path) return fail(std::move(path.error()));
  Json payload = payload_json(state);
  // Hashed before the sha256 key is added, matching what parse_state recomputes through
  // payload_json.
  payload["sha256"] = digest::sha256_hex(json::compact(payload));
  const std::string text = json::pretty(payload);

  const fs::path parent = path->parent_path();
  std::error_code ec;
  // The parent must exist because the temporary file is created beside the sidecar in the same
  // directory.
  fs::create_directories(parent, ec);
  if (ec) return fail(ArtifactStoreError::from_io(ec));
  // A fresh, randomly named temporary file in the same directory (a clash picks another name),
  // renamed over the sidecar and removed if any step fails.
  auto written =
      util::replace_via_temp(*path, parent / (".tmp" + random_suffix()), text, false, true);
  if (!written) return fail(ArtifactStoreError::from_io(written.error().error));
  return {};
}

}  // namespace nimbrook_core::sync_state
