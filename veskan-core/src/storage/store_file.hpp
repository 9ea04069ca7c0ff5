// Reading one store file once: the whole-file digest check and the JSON decoders that work on
// the bytes already in memory.
//
// Every store file of a generation is read whole exactly once; its manifest digest is checked
// on those bytes and the same bytes are then decoded, instead of reading the file again for
// each step. The decoders mirror the path readers of util (same labels, same messages) but take
// a buffer, which also lets the fuzz targets drive them directly. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::store_file {

namespace fs = std::filesystem;

// Whole file; a failure is "{label} could not be read: {error}".
CoreResult<std::string> read_whole(const fs::path& path, std::string_view label);

// Whole file, checked against `expected_sha256` when that is non-empty: a read failure is then
// "{path} could not be read: {error}" and a mismatch "{digest_label} failed manifest checksum".
// With an empty expectation nothing is hashed and a read failure is reported under `read_label`.
CoreResult<std::string> read_checked(const fs::path& path, std::string_view expected_sha256,
                                     std::string_view digest_label, std::string_view read_label);

// Whole file for a digest comparison the caller makes itself; a read failure is
// "{path} could not be read: {error}".
CoreResult<std::string> read_for_digest(const fs::path& path);

// Describes the first invalid UTF-8 sequence of `text`, or nothing when it is valid:
// "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view text);

// UTF-8 JSON text: invalid UTF-8 is "{label} could not be read: stream did not contain valid
// UTF-8", a parse failure "{label} is corrupt: {error}".
CoreResult<json::Value> parse_text(std::string_view bytes, std::string_view label);

// JSON text, zstd-decompressed first when it starts with the frame magic:
// "{label} could not be decompressed: {error}", "{label} is corrupt: {error}".
CoreResult<json::Value> parse_maybe_zstd(std::string_view bytes, std::string_view label);

// How the envelope treats a "body" that is not an object.
enum class BodyRule {
  kAny,             // any kind is accepted
  kObject,          // missing or not an object: "{label} body is missing"
  kObjectReported,  // missing: "{label} body is missing"; else "{label} body must be a JSON object"
};

// Checks the envelope {"schema_version", "body", "body_sha256"} of a decoded document and
// moves its body out: "{label} must be a JSON object", "unsupported {label} schema version",
// the body messages of `rule`, "{label} failed checksum".
// `body_text`, when given, is the body's text as stored in the file: if it is the canonical text
// the checksum covers, it is hashed as it stands instead of printing the body again.
CoreResult<json::Value> take_checksummed_body(json::Value document, std::int64_t expected_schema,
                                              std::string_view label, BodyRule rule,
                                              std::string_view body_text = {});

// How an envelope's bytes are stored: plain UTF-8 JSON (as parse_text reads it), or JSON that
// may be a zstd frame (as parse_maybe_zstd reads it).
enum class Encoding { kPlain, kMaybeZstd };

// parse_text or parse_maybe_zstd, then take_checksummed_body on the result, with the same
// checks and messages; the body's stored text is used for its checksum where it can be.
CoreResult<json::Value> read_envelope(std::string_view bytes, Encoding encoding,
                                      std::int64_t expected_schema, std::string_view label,
                                      BodyRule rule);

// The JSON text of `bytes` as `encoding` stores it: checked UTF-8 as it stands ("{label} could
// not be read: stream did not contain valid UTF-8"), or decompressed into `plain` when it is a
// zstd frame ("{label} could not be decompressed: {error}").
CoreResult<std::string_view> json_text(std::string_view bytes, Encoding encoding,
                                       std::string_view label, std::string& plain);

// Reads the members of an envelope's body with a cursor: called with each member's key, it
// reads the value (which sits at depth 2) and returns false at anything it does not take.
using BodyMembers = std::function<bool(json::Cursor& in, std::string_view key)>;

// An envelope in the engine's own layout read without a tree: every envelope member once, the
// schema version `expected_schema`, the body an object whose members `members` takes, and the
// body's stored text carrying the body digest (which makes it the canonical text the digest
// covers). False at anything else, where read_envelope must decide; where this succeeds,
// read_envelope succeeds on the same text with every body rule.
bool read_envelope_directly(std::string_view text, std::int64_t expected_schema,
                            const BodyMembers& members);

// The checks of a store manifest that agrees with its base file, without touching the file:
// "{kind} manifest must be a JSON object", "unsupported {kind} manifest schema version". Returns
// the base digest to check the file against (empty: no check).
CoreResult<std::string_view> sidecar_base_digest(const json::Value& manifest,
                                                 std::int64_t expected_schema,
                                                 std::string_view kind);

// A base file of a store with a sidecar manifest: the manifest checks above (when a manifest is
// given), then the file read once and checked against the manifest's base digest under
// "{kind} base". A read failure without a digest is "{kind} base could not be read: {error}".
CoreResult<std::string> read_sidecar_base(const fs::path& base_path, const json::Value* manifest,
                                          std::int64_t expected_schema, std::string_view kind);

// Little-endian unsigned 64-bit integer at `bytes[offset]`; the caller checked the length.
std::uint64_t load_le64(std::string_view bytes, std::size_t offset);

// The header of a framed file: 8 magic bytes, a little-endian 64-bit header length, the header.
// Returns the header text, or nothing when the file is shorter than 16 + header length (a
// length that cannot fit counts as too long). The caller has checked the 16-byte prefix.
std::optional<std::string_view> framed_header(std::string_view bytes);

// The `length` bytes at `offset`, or nothing when they run past the end of `bytes` (computed
// without overflow).
std::optional<std::string_view> slice(std::string_view bytes, std::size_t offset,
                                      std::uint64_t length);

}  // namespace veskan_core::storage::store_file
