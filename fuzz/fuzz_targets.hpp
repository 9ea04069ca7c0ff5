// The bodies of the libFuzzer targets, shared with the test that replays fuzz/regressions.
//
// Each target feeds one input to the bytes-level entry of a reader of untrusted input and
// checks the one property every reader promises: it returns a result or its documented error
// (CorruptStore from the engine readers, Integrity from the generation inventory, "corrupt"
// from the sync sidecar) with a non-empty message, never anything else. Where a reader has a
// writer or a second path to the same answer, the target also checks that they agree. The
// first input byte selects a mode: bit 0 chooses between the input as given and a "repaired"
// copy whose digests and CRCs are recomputed, so the fuzzer also reaches the code behind the
// checksum gates. Header-only; the only state is the generation fixture that
// commit_body_inventory opens, written once per process.
#pragma once

#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrook_core/digest.hpp"
#include "nimbrook_core/error.hpp"
#include "nimbrook_core/generation_inventory.hpp"
#include "nimbrook_core/sync_state.hpp"
#include "s3/error.hpp"
#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"
#include "veskan_core/storage/commit_manifest.hpp"
#include "veskan_core/storage/lexical_store.hpp"
#include "veskan_core/storage/loader.hpp"
#include "veskan_core/storage/multivec_store.hpp"
#include "veskan_core/storage/qzann_store.hpp"
#include "veskan_core/storage/qzim_delta.hpp"
#include "veskan_core/storage/state_journal.hpp"
#include "veskan_core/storage/text_store.hpp"
#include "veskan_core/storage/util.hpp"
#include "veskan_core/storage/wal.hpp"

namespace fuzz_targets {

namespace fs = std::filesystem;
namespace json = veskan_core::json;
namespace storage = veskan_core::storage;
using nimbrook_core::ArtifactStoreError;
using veskan_core::CoreError;
using veskan_core::CoreErrorCode;

// One thing seen while running an input: an error a reader returned (`documented` when it is
// of the kind that reader promises), or a broken property (never documented).
struct Finding {
  bool documented = false;
  std::string message;
};
using Errors = std::vector<Finding>;

template <class T>
void note(Errors& errors, const veskan_core::CoreResult<T>& result) {
  if (!result) {
    errors.push_back({result.error().code == CoreErrorCode::CorruptStore, result.error().message});
  }
}

template <class T>
void note(Errors& errors, const nimbrook_core::Result<T>& result, ArtifactStoreError::Kind kind) {
  if (!result) errors.push_back({result.error().kind == kind, result.error().text});
}

inline void broken(Errors& errors, std::string what) { errors.push_back({false, std::move(what)}); }

// Two readers of the same bytes must come to the same verdict: both accept, or both refuse
// with one message. `built` is the reader that builds the result; it is noted as usual.
template <class T>
void agree(Errors& errors, const veskan_core::CoreResult<T>& built,
           const veskan_core::CoreResult<void>& checked, std::string_view what) {
  note(errors, built);
  if (checked.has_value() != built.has_value() ||
      (!checked && checked.error().message != built.error().message)) {
    broken(errors, std::string(what) + " disagrees with the reader that builds the map");
  }
}

// True when every finding is a documented error with a message: the readers' contract.
inline bool errors_well_formed(const Errors& errors) {
  return std::all_of(errors.begin(), errors.end(),
                     [](const Finding& f) { return f.documented && !f.message.empty(); });
}

inline std::uint64_t le64_at(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8; ++k)
    v |= std::uint64_t{static_cast<unsigned char>(b[at + k])} << (8 * k);
  return v;
}

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t k = 0; k < 8; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}

// A framed file (magic, header length, JSON header, rest) with `fix` applied to its header.
template <class Fix>
std::string repair_framed(std::string_view data, Fix fix) {
  if (data.size() < 16) return std::string(data);
  const std::uint64_t header_len = le64_at(data, 8);
  if (header_len > data.size() - 16) return std::string(data);
  auto header = json::parse(data.substr(16, header_len));
  if (!header || !header->is_object()) return std::string(data);
  const std::string_view rest = data.substr(16 + header_len);
  fix(*header, rest);
  const std::string text = json::compact(*header);
  std::string out(data.substr(0, 8));
  out += le64(text.size());
  out += text;
  out += rest;
  return out;
}

// Sets the "sha256" of each spec in `header[list]` to the digest of its blob.
inline void repair_blob_digests(json::Value& header, std::string_view blobs, const char* list) {
  auto specs = header.find(list);
  if (specs == header.end() || !specs->is_array()) return;
  std::size_t at = 0;
  for (json::Value& spec : *specs) {
    const json::Value* n = json::find(spec, "nbytes");
    const auto len = n != nullptr ? json::as_u64(*n) : std::nullopt;
    if (!len || *len > blobs.size() - at) return;
    spec["sha256"] = storage::util::sha256_bytes_hex(blobs.substr(at, *len));
    at += *len;
  }
}

inline Errors state_journal_segment(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    data = repair_framed(data, [](json::Value& header, std::string_view rest) {
      const json::Value* n = json::find(header, "body_bytes");
      const auto len = n != nullptr ? json::as_u64(*n) : std::nullopt;
      if (len && *len <= rest.size()) {
        header["body_sha256"] = storage::util::sha256_bytes_hex(rest.substr(0, *len));
      }
    });
  }
  Errors errors;
  note(errors, storage::state_journal::parse_journal_segment(data, "segment"));
  return errors;
}

inline Errors multivec_segment(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    data = repair_framed(data, [](json::Value& header, std::string_view rest) {
      repair_blob_digests(header, rest, "documents");
    });
  }
  namespace mv = storage::multivec_store;
  Errors errors;
  note(errors, mv::parse_segment(data, mv::kBaseMagic, "multi-vector base", "base"));
  note(errors, mv::parse_segment(data, mv::kDeltaMagic, "multi-vector segment", "segment"));
  return errors;
}

inline Errors qzim_delta_segment(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    data = repair_framed(data, [](json::Value& header, std::string_view rest) {
      repair_blob_digests(header, rest, "arrays");
    });
  }
  Errors errors;
  note(errors, storage::qzim_delta::parse_delta_segment(data, "segment"));
  return errors;
}

inline Errors wal_log(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if ((input[0] & 1) && data.size() >= 12) {
    // Recompute the CRC of every complete record.
    std::size_t pos = 12;
    while (data.size() - pos >= 8) {
      std::uint32_t len = 0;
      for (int k = 0; k < 4; ++k) len = (len << 8) | static_cast<unsigned char>(data[pos + k]);
      if (std::uint64_t{len} + 8 > data.size() - pos) break;
      const std::uint32_t crc = static_cast<std::uint32_t>(::crc32_z(
          ::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data() + pos), 4 + len));
      for (int k = 0; k < 4; ++k) {
        data[pos + 4 + len + k] = static_cast<char>((crc >> (8 * (3 - k))) & 0xFF);
      }
      pos += std::size_t{len} + 8;
    }
  }
  Errors errors;
  note(errors, storage::wal::parse_records(data));
  return errors;
}

// `data` with its "body_sha256" recomputed, when it is a JSON object that has a "body".
// `canonical_layout` writes the envelope as the engine does, so that the body's stored text is
// the very text its digest covers; otherwise compactly, so that the digest must be recomputed.
inline std::string repair_body_digest(std::string_view data, bool canonical_layout = false) {
  if (auto doc = json::parse(data); doc && doc->is_object()) {
    if (const json::Value* body = json::find(*doc, "body")) {
      (*doc)["body_sha256"] = storage::util::body_sha256(*body);
      return canonical_layout ? json::canonical(*doc) : json::compact(*doc);
    }
  }
  return std::string(data);
}

// Checksummed JSON envelopes: text and lexical bases and segments, the ANN base and commit
// manifests all read the same input.
inline Errors json_envelopes(std::string_view input) {
  if (input.empty()) return {};
  const std::string data =
      (input[0] & 1) ? repair_body_digest(input.substr(1), (input[0] & 2) != 0)
                     : std::string(input.substr(1));
  Errors errors;
  namespace text = storage::text_store;
  namespace lex = storage::lexical_store;
  note(errors, text::parse_wrapped_document_map(data, 1));
  agree(errors, text::parse_wrapped_document_map(data, 2), text::check_base_bytes(data),
        "document text base check");
  text::DocumentMap documents{{"a", "x"}};
  agree(errors, text::apply_segment_bytes(documents, data), text::check_segment_bytes(data),
        "document text segment check");
  agree(errors, lex::parse_base(data), lex::check_base_bytes(data), "lexical base check");
  lex::LexicalMap lexical{{"a", {{"t"}}}};
  agree(errors, lex::apply_segment_bytes(lexical, data), lex::check_segment_bytes(data),
        "lexical segment check");
  note(errors, storage::qzann_store::parse_base(data));
  note(errors, storage::parse_commit_manifest(data));
  return errors;
}

// `plain` as one zstd frame. With `with_size` the frame header records the content size, as a
// one-shot compressor writes it; without, it is left out, as a streaming compressor does.
inline std::string zstd_frame(std::string_view plain, bool with_size) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) std::abort();
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), plain.data(), plain.size());
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

// Two readings of the same document must agree: both the same map, or both the same error.
template <class T>
void expect_same_reading(Errors& errors, const veskan_core::CoreResult<T>& compressed,
                         const veskan_core::CoreResult<T>& plain, std::string_view what) {
  const bool same =
      compressed.has_value() == plain.has_value() &&
      (compressed ? *compressed == *plain : compressed.error().message == plain.error().message);
  if (!same) broken(errors, "the compressed " + std::string(what) + " reads differently");
}

// Documents that may be zstd-compressed (the document text store). Bit 0 clear: the input is
// a hostile stream of frames for the decompressor and the readers. Bit 0 set: the input is a
// plain document (digest repaired), compressed here into one or two frames with and without
// recorded sizes; the frames must decompress to exactly the document, and every reader must
// read them exactly as it reads the plain document. Bits 1-2 choose the decompressor's output
// limit, so the fuzzer also reaches the limit; bits 3-7 where the document is split.
inline Errors compressed_documents(std::string_view input) {
  if (input.empty()) return {};
  namespace text = storage::text_store;
  const auto mode = static_cast<unsigned char>(input[0]);
  static constexpr std::uint64_t kLimits[] = {0, 100, 4096, std::uint64_t{1} << 20};
  const std::uint64_t limit = kLimits[(mode >> 1) & 3];
  Errors errors;
  std::string frames;
  if (mode & 1) {
    const std::string plain = repair_body_digest(input.substr(1), (mode & 4) != 0);
    const std::size_t split = plain.size() * (mode >> 3) / 31;
    frames = zstd_frame(std::string_view(plain).substr(0, split), (mode & 0x80) != 0);
    if (split < plain.size()) {
      frames += zstd_frame(std::string_view(plain).substr(split), (mode & 0x80) == 0);
    }
    const auto back = storage::util::zstd_decompress(frames, limit);
    if (plain.size() <= limit && (!back || *back != plain)) {
      broken(errors, "frames did not decompress to the document they were made from");
    }
    if (plain.size() > limit && back) broken(errors, "decompression went past its limit");
    if (!storage::util::has_zstd_magic(plain)) {
      expect_same_reading(errors, text::parse_wrapped_document_map(frames, 2),
                          text::parse_wrapped_document_map(plain, 2), "document text base");
      text::DocumentMap from_frames{{"a", "x"}}, from_plain{{"a", "x"}};
      const auto applied_frames = text::apply_segment_bytes(from_frames, frames);
      const auto applied_plain = text::apply_segment_bytes(from_plain, plain);
      if (applied_frames.has_value() != applied_plain.has_value() || from_frames != from_plain) {
        broken(errors, "the compressed document text segment applies differently");
      }
    }
  } else {
    frames = input.substr(1);
    const auto plain = storage::util::zstd_decompress(frames, limit);
    if (plain ? plain->size() > limit : plain.error().empty()) {
      broken(errors, "decompression went past its limit or failed without a reason");
    }
  }
  note(errors, text::parse_wrapped_document_map(frames, 2));
  note(errors, text::parse_wrapped_document_map(frames, 1));
  text::DocumentMap documents{{"a", "x"}};
  note(errors, text::apply_segment_bytes(documents, frames));
  return errors;
}

// Commit manifests. An accepted manifest must survive the writer: the envelope written for its
// body reads back to an equal body under the same digest (canonical text, printed and parsed
// again, must not change).
inline Errors commit_manifest(std::string_view input) {
  if (input.empty()) return {};
  const std::string data =
      (input[0] & 1) ? repair_body_digest(input.substr(1)) : std::string(input.substr(1));
  Errors errors;
  const auto manifest = storage::parse_commit_manifest(data);
  note(errors, manifest);
  if (!manifest) return errors;
  if (!manifest->body.is_object()) broken(errors, "an accepted manifest body is not an object");
  const auto written = storage::commit_manifest_bytes(manifest->body);
  if (!written) {
    broken(errors, "an accepted manifest body cannot be written: " + written.error().message);
    return errors;
  }
  const auto again = storage::parse_commit_manifest(*written);
  if (!again) {
    broken(errors,
           "the written envelope of an accepted body does not read back: " + again.error().message);
  } else if (again->body_sha256 != manifest->body_sha256 ||
             !json::equal(again->body, manifest->body)) {
    broken(errors, "the written envelope of an accepted body reads back changed");
  }
  return errors;
}

inline bool same_state(const nimbrook_core::sync_state::SyncState& a,
                       const nimbrook_core::sync_state::SyncState& b) {
  return a.index_key == b.index_key && a.remote == b.remote && a.updated_unix == b.updated_unix &&
         a.base.snapshot_id == b.base.snapshot_id && a.base.logical_id == b.base.logical_id &&
         a.base.text_id == b.base.text_id && a.base.lexical_id == b.base.lexical_id &&
         a.base.generation == b.base.generation;
}

// The sync sidecar. The reader never fails on content: a file is a state or "corrupt" (the
// documented outcome, recorded as a documented finding). Bit 1 clear: read for the document's
// own "index_key"; set: for the key "docs". A state must not depend on the file's layout, must
// belong to the key asked for, and must read back unchanged once written again.
inline Errors sync_state(std::string_view input) {
  if (input.empty()) return {};
  namespace ss = nimbrook_core::sync_state;
  const auto mode = static_cast<unsigned char>(input[0]);
  std::string data(input.substr(1));
  std::string key = "docs";
  auto doc = json::parse(data);
  if (doc && doc->is_object()) {
    const json::Value* own = json::find(*doc, "index_key");
    if (!(mode & 2) && own != nullptr && own->is_string()) key = own->get<std::string>();
    if (mode & 1) {
      // The checksum covers the document without its "sha256" member, printed compactly.
      doc->erase("sha256");
      (*doc)["sha256"] = nimbrook_core::digest::sha256_hex(json::compact(*doc));
      data = json::pretty(*doc);
    }
  }
  Errors errors;
  const ss::SidecarRead read = ss::parse_sync_state(data, key);
  if (read.corrupt == read.state.has_value()) {
    broken(errors, "a sidecar read gave both or neither of a state and corrupt");
    return errors;
  }
  if (doc) {
    const ss::SidecarRead compact = ss::parse_sync_state(json::compact(*doc), key);
    if (compact.corrupt != read.corrupt ||
        (read.state && compact.state && !same_state(*read.state, *compact.state))) {
      broken(errors, "the same sidecar laid out compactly reads differently");
    }
  }
  if (!read.state) {
    errors.push_back({true, "sync sidecar is corrupt"});
    return errors;
  }
  if (read.state->index_key != key) broken(errors, "a sidecar was accepted for another key");
  json::Value file = ss::payload_json(*read.state);
  file["sha256"] = nimbrook_core::digest::sha256_hex(json::compact(file));
  const ss::SidecarRead rewritten = ss::parse_sync_state(json::pretty(file), key);
  if (!rewritten.state || !same_state(*rewritten.state, *read.state)) {
    broken(errors, "an accepted sidecar state does not read back once written again");
  }
  return errors;
}

// --- A small generation on disk, for the targets that open what a commit body pins.

inline json::Value fixture_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) std::abort();
  return std::move(*value);
}

// Magic, little-endian header length, the compact header, then `rest`.
inline std::string framed_file(std::string_view magic, const json::Value& header,
                               std::string_view rest) {
  const std::string text = json::compact(header);
  return std::string(magic) + le64(text.size()) + text + std::string(rest);
}

// {"schema_version", "body", "body_sha256"} as the engine writes its JSON stores.
inline std::string envelope_file(const json::Value& body, int schema) {
  json::Value doc = json::Value::object();
  doc["schema_version"] = schema;
  doc["body"] = body;
  doc["body_sha256"] = storage::util::body_sha256(body);
  return json::pretty(doc);
}

// A framed file whose header lists each blob (its spec plus "nbytes" and "sha256") under
// `list`, with the blobs back to back after it.
inline std::string blob_file(std::string_view magic, const char* list,
                             const std::vector<std::pair<std::string, std::string>>& blobs,
                             json::Value header = json::Value::object()) {
  header["schema_version"] = 1;
  json::Value specs = json::Value::array();
  std::string rest;
  for (const auto& [spec_text, bytes] : blobs) {
    json::Value spec = fixture_json(spec_text);
    spec["nbytes"] = bytes.size();
    spec["sha256"] = storage::util::sha256_bytes_hex(bytes);
    specs.push_back(std::move(spec));
    rest += bytes;
  }
  header[list] = std::move(specs);
  return framed_file(magic, header, rest);
}

inline std::string journal_file(std::string_view body_text, std::string_view counts_text) {
  const std::string body = json::compact(fixture_json(body_text));
  json::Value header = fixture_json(counts_text);
  header["schema_version"] = 1;
  header["body_bytes"] = body.size();
  header["body_sha256"] = storage::util::sha256_bytes_hex(body);
  return framed_file("EEJSD001", header, body);
}

// Index "main" at base epoch 0 in a fresh temporary directory: every store with a base file
// (the document text base compressed) and delta segments. Written once per process, removed
// when the process exits normally.
class GenerationFixture {
 public:
  static constexpr std::string_view kKey = "main";

  GenerationFixture() {
    std::string pattern = (fs::temp_directory_path() / "nimbrook-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    const std::string gen = "main.gen/";
    put(gen + "g0.json",
        R"({"ann": {"enabled": true}, "chunks": [{"chunk_id": "a1", "text": "x"}],
            "document_chunk_ids": {"a": ["a1"]}, "document_hashes": {"a": "ha"},
            "document_metadata": {"a": {"lang": "en"}}, "format": 1})");
    put(gen + "g0.json.json-delta/000.seg",
        journal_file(R"({"deleted_document_ids": [], "state_header": {"format": 2},
                         "upserted_documents": [{"document_id": "b", "document_hash": "hb",
                                                 "chunk_ids": ["b1"], "metadata": {"k": 1},
                                                 "chunks": [{"chunk_id": "b1"}]}]})",
                     R"({"document_count_after": 2, "chunk_count_after": 2})"));
    put(gen + "g0.json.json-delta/001.seg",
        journal_file(R"({"deleted_document_ids": ["a"], "state_header": null,
                         "upserted_documents": []})",
                     R"({"document_count_after": 1, "chunk_count_after": 1})"));
    put(gen + "g0.qzim", "QZIM base snapshot");
    put(gen + "g0.qzim.qzim-delta/000.qzd", blob_file("EEQZD001", "arrays",
                                                      {{R"({"name": "upsert_stable_ids"})", "id01"},
                                                       {R"({"name": "upsert_codes"})", "codes"},
                                                       {R"({"name": "upsert_scales"})", "sc"},
                                                       {R"({"name": "removed_stable_ids"})", ""}}));
    put(gen + "g0.qztext",
        zstd_frame(envelope_file(fixture_json(R"({"documents": {"a": "alpha"}})"), 2), true));
    put(gen + "g0.qztext.qztext-delta/000.json",
        envelope_file(fixture_json(R"({"deleted": ["a"], "upserted": {"b": "beta"}})"), 2));
    put(gen + "g0.qzlex", envelope_file(fixture_json(R"({"documents": {"a": [["t"]]}})"), 1));
    put(gen + "g0.qzlex.qzlex-delta/000.json",
        envelope_file(fixture_json(R"({"deleted": ["a"], "upserted": {"b": [["u", "v"]]}})"), 1));
    put(gen + "g0.qzmv",
        blob_file("EEMVB001", "documents",
                  {{R"({"id": "a", "dtype": "float32", "patch_count": 1})", "vec1"}}));
    put(gen + "g0.qzmv.qzmv-delta/000.mvd",
        blob_file("EEMVD001", "documents", {{R"({"id": "b", "patch_count": 2})", "vec2vec2"}},
                  fixture_json(R"({"deleted": ["a"]})")));
    put(gen + "g0.qzann",
        envelope_file(fixture_json(R"({"algorithm": "ivf", "calibration_fingerprint": 7,
                                       "dim": 4, "postings": [["a1"], ["b1", "a1"]]})"),
                      1));
  }
  ~GenerationFixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  GenerationFixture(const GenerationFixture&) = delete;
  GenerationFixture& operator=(const GenerationFixture&) = delete;

  const fs::path& root() const { return root_; }
  // The SHA-256 of the fixture file at artifact name `name`, or nullptr when there is none.
  const std::string* digest(const std::string& name) const {
    auto it = digests_.find(name);
    return it == digests_.end() ? nullptr : &it->second;
  }

 private:
  void put(const std::string& name, std::string_view bytes) {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) std::abort();
    digests_[name] = storage::util::sha256_bytes_hex(bytes);
  }

  fs::path root_;
  std::map<std::string, std::string> digests_;
};

inline const GenerationFixture& generation_fixture() {
  static const GenerationFixture fixture;
  return fixture;
}

// Sets the "sha256" of every base and delta entry the body pins to the digest of the fixture
// file of that name, where there is one.
inline void repair_pins(json::Value& body, const GenerationFixture& fixture) {
  if (!body.is_object()) return;
  const json::Value* epoch_value = json::find(body, "base_epoch");
  const std::uint64_t epoch = epoch_value ? json::as_u64(*epoch_value).value_or(0) : 0;
  for (const auto& store : nimbrook_core::generation_inventory::kStores) {
    auto sub = body.find(store.name);
    if (sub == body.end() || !sub->is_object()) continue;
    const std::string base_name = std::string(GenerationFixture::kKey) + ".gen/g" +
                                  std::to_string(epoch) + "." + std::string(store.name);
    if (auto base = sub->find("base"); base != sub->end() && base->is_object()) {
      if (const std::string* d = fixture.digest(base_name)) (*base)["sha256"] = *d;
    }
    auto deltas = sub->find("deltas");
    if (deltas == sub->end() || !deltas->is_array()) continue;
    for (json::Value& entry : *deltas) {
      const json::Value* file = json::find(entry, "file_name");
      if (file == nullptr || !file->is_string()) continue;
      const std::string name =
          base_name + std::string(store.delta_suffix) + "/" + file->get<std::string>();
      if (const std::string* d = fixture.digest(name)) entry["sha256"] = *d;
    }
  }
}

// What every inventory must look like, whatever body it came from: each artifact lies inside
// the generation directory of the key under its store's base name (a delta one level further
// down, under a name that cannot climb out), stores come in the fixed order, each with its base
// first, and every store member the body carries gives a base. Diffed against nothing, an
// inventory ships everything.
inline void check_inventory(Errors& errors, const json::Value& body,
                            const nimbrook_core::generation_inventory::GenerationInventory& inv) {
  namespace gi = nimbrook_core::generation_inventory;
  const std::string gen_dir = std::string(GenerationFixture::kKey) + ".gen";
  std::optional<std::size_t> last_store;
  std::size_t bases = 0;
  for (const gi::ArtifactRef& a : inv.artifacts) {
    auto store = std::find_if(gi::kStores.begin(), gi::kStores.end(),
                              [&](const gi::StoreKind& s) { return s.name == a.kind; });
    if (store == gi::kStores.end()) {
      broken(errors, "inventory artifact of an unknown kind: " + a.kind);
      return;
    }
    const auto index = static_cast<std::size_t>(store - gi::kStores.begin());
    const bool starts_store = !last_store || index != *last_store;
    if ((last_store && index < *last_store) || starts_store != a.is_base) {
      broken(errors, "inventory artifacts out of order at " + a.name);
    }
    last_store = index;
    const std::string base_name =
        "g" + std::to_string(inv.base_epoch) + "." + std::string(store->name);
    std::vector<std::string> parts;
    for (const auto& part : fs::path(a.name)) parts.push_back(part.string());
    const bool placed = a.is_base ? parts == std::vector<std::string>{gen_dir, base_name}
                                  : parts.size() == 3 && parts[0] == gen_dir &&
                                        parts[1] == base_name + std::string(store->delta_suffix) &&
                                        !parts[2].empty() && parts[2] != "." && parts[2] != ".." &&
                                        parts[2].find('\\') == std::string::npos;
    if (!placed) broken(errors, "inventory artifact outside its place: " + a.name);
    if (a.is_base) ++bases;
  }
  std::size_t stores = 0;
  for (const auto& store : gi::kStores) {
    const json::Value* sub = json::find(body, store.name);
    if (sub != nullptr && !sub->is_null()) ++stores;
  }
  if (bases != stores) broken(errors, "inventory bases do not match the body's stores");
  // Against itself only a name pinned twice with different digests can differ.
  const gi::InventoryDiff self = gi::diff_inventories(inv, &inv);
  if (self.ships_base) broken(errors, "an inventory diffed against itself ships a base");
  std::map<std::string_view, std::size_t> pins;
  for (const gi::ArtifactRef& a : inv.artifacts) ++pins[a.name];
  for (const gi::ArtifactRef& a : self.to_upload) {
    if (pins[a.name] < 2) broken(errors, "an inventory diffed against itself ships " + a.name);
  }
  const gi::InventoryDiff all = gi::diff_inventories(inv, nullptr);
  if (all.to_upload.size() != inv.artifacts.size() || !all.ships_base) {
    broken(errors, "an inventory diffed against nothing does not ship everything");
  }
}

// Commit bodies through the generation inventory and, once it accepts one, through the engine
// reader that opens the generation it pins, against the fixture of index "main" (an accepted
// body must be for that key, so nothing outside the fixture is opened). Bit 0 set: the digests
// the body records are replaced by those of the fixture files.
inline Errors commit_body_inventory(std::string_view input) {
  if (input.empty()) return {};
  auto body = json::parse(input.substr(1));
  if (!body) return {};  // bodies reach the inventory already parsed
  const GenerationFixture& fixture = generation_fixture();
  if (input[0] & 1) repair_pins(*body, fixture);
  namespace gi = nimbrook_core::generation_inventory;
  Errors errors;
  const auto inventory = gi::inventory_from_body(GenerationFixture::kKey, *body);
  note(errors, inventory, ArtifactStoreError::Kind::Integrity);
  if (!inventory) return errors;
  check_inventory(errors, *body, *inventory);
  storage::CommitManifest manifest{storage::util::body_sha256(*body), std::move(*body)};
  const auto counted = storage::count_generation_store(fixture.root(), manifest);
  const auto opened =
      storage::load_generation_store(fixture.root(), std::move(manifest), true, false);
  note(errors, opened);
  if (counted.has_value() != opened.has_value() ||
      (opened && (counted->document_count != opened->document_count() ||
                  counted->chunk_count != opened->chunk_count())) ||
      (!opened && counted.error().message != opened.error().message)) {
    broken(errors, "the open check's counts disagree with the whole open");
  }
  return errors;
}

// A directory of its own for the state journal files of state_counts, made once per process.
inline const fs::path& state_counts_dir() {
  static const struct Dir {
    fs::path path;
    Dir() {
      std::string pattern = (fs::temp_directory_path() / "nimbrook-fuzz-state-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// A state base snapshot and its journal counted without a tree (the open check's reading)
// against the replayed tree: where the direct reading decides, the tree must accept with the
// same counts, and count_state must give the tree's result or error. The input's parts are
// separated by NUL bytes (which JSON text cannot hold): the base text, then up to three
// segments. Bit 0 set: each segment part is a body, framed here with its length and digest;
// clear: the part is the whole segment file as given.
inline Errors state_counts(std::string_view input) {
  if (input.empty()) return {};
  const bool frame = (input[0] & 1) != 0;
  std::vector<std::string_view> parts;
  for (std::string_view rest = input.substr(1);;) {
    const std::size_t nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos || parts.size() == 4) break;
    rest.remove_prefix(nul + 1);
  }
  const fs::path& dir = state_counts_dir();
  const fs::path base = dir / "g1.json";
  const auto put = [](const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  };
  fs::remove_all(storage::state_journal::delta_dir(base));
  fs::create_directories(storage::state_journal::delta_dir(base));
  put(base, parts[0]);
  json::Value deltas = json::Value::array();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string bytes(parts[i]);
    if (frame) {
      const json::Value header = {{"schema_version", 1},
                                  {"body_bytes", bytes.size()},
                                  {"body_sha256", storage::util::sha256_bytes_hex(bytes)}};
      const std::string text = json::compact(header);
      bytes = "EEJSD001" + le64(text.size()) + text + bytes;
    }
    const std::string name = "s" + std::to_string(i);
    put(storage::state_journal::delta_dir(base) / name, bytes);
    deltas.push_back({{"seq", i}, {"file_name", name},
                      {"sha256", storage::util::sha256_bytes_hex(bytes)}});
  }
  const json::Value manifest = {{"deltas", deltas}};
  namespace sj = storage::state_journal;
  Errors errors;
  const auto tree = sj::read_state(base, &manifest);
  note(errors, tree);
  const auto direct = sj::count_state_directly(base, manifest);
  if (direct && (!tree || !(*direct == sj::counts_of(*tree)))) {
    broken(errors, "the direct count disagrees with the replayed tree");
  }
  const auto counted = sj::count_state(base, &manifest);
  if (counted.has_value() != tree.has_value() ||
      (tree && !(*counted == sj::counts_of(*tree))) ||
      (!tree && counted.error().message != tree.error().message)) {
    broken(errors, "count_state disagrees with the replayed tree");
  }
  return errors;
}

// XML text with the characters XML reserves written as references; with `numeric`, every
// other ASCII character but NUL as a numeric reference too (decimal and hex in turn).
inline std::string xml_escape(std::string_view text, bool numeric) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (numeric && u > 0 && u < 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, (u & 1) ? "&#x%X;" : "&#%u;", static_cast<unsigned>(u));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Error bodies of the S3 service: the element texts the client shows. Whatever text comes out,
// written back as escaped XML it must read as itself (bit 0: escape with numeric references).
inline Errors s3_error_xml(std::string_view input) {
  if (input.empty()) return {};
  const bool numeric = input[0] & 1;
  const std::string_view xml = input.substr(1);
  Errors errors;
  for (const std::string name : {"Code", "Message"}) {
    const auto text = nimbrook_core::s3::xml_element_text(xml, name);
    if (!text) continue;
    const std::string again_xml =
        "<Error><" + name + ">" + xml_escape(*text, numeric) + "</" + name + "></Error>";
    if (again_xml.size() > 60000) continue;  // the reader only searches the first 64 KiB
    const auto again = nimbrook_core::s3::xml_element_text(again_xml, name);
    if (!again || *again != *text) {
      broken(errors, "the " + name + " text does not survive being escaped and read again");
    }
  }
  return errors;
}

}  // namespace fuzz_targets
