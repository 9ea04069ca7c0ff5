// Checksums, document readers and the atomic file writer shared by every store reader.
//
// Engine documents carry the SHA-256 of their body's canonical text (Python's
// json.dumps(body, sort_keys=True)). This module reads plain, zstd-compressed and
// checksummed JSON documents, verifies file digests, and replaces files atomically through a
// sibling "{name}.tmp". Every failure is a CoreError with code CorruptStore whose message
// starts with the caller's label. Stateless and thread-safe; concurrent writers of one target
// share its temporary name, so callers serialise them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace veskan_core::storage::util {

namespace fs = std::filesystem;
using json::Value;

// The operating system's text for an error: "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(int err);

// Reads a whole file (one open, one sized allocation, no zero fill).
std::expected<std::string, std::error_code> read_file(const fs::path& path);
// True when `path` names an existing regular file (following symbolic links).
bool is_regular_file(const fs::path& path);

std::string sha256_bytes_hex(std::string_view bytes);
// Lower-case hex of a raw 32-byte digest.
std::string hex(const unsigned char* digest, std::size_t len);
// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // lower-case hex; call once

 private:
  ::evp_md_ctx_st* context_;  // OpenSSL's EVP_MD_CTX
};

// Reads the file at `path` (following links) in pieces through one buffer and hands each piece
// to `consume` in order; returns the number of bytes read. `consume` returning false stops the
// read with operation_canceled.
std::expected<std::uint64_t, std::error_code> read_pieces(
    const fs::path& path, const std::function<bool(std::string_view)>& consume);

// SHA-256 and length of a file's bytes, read in pieces through one buffer (a file of any size
// costs no more memory than the buffer). Follows links like read_file.
struct FileDigest {
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};
std::expected<FileDigest, std::error_code> sha256_file(const fs::path& path);
CoreResult<std::string> sha256_file_hex(const fs::path& path);
std::string py_canonical_json(const Value& value);
std::string encode_json_string_ascii(std::string_view text);
std::string body_sha256(const Value& value);

// Empty `expected_hex` succeeds without reading. Else "{path} could not be read: {error}" or
// "{label} failed manifest checksum".
CoreResult<void> verify_file_sha256(const fs::path& path, std::string_view expected_hex,
                                    std::string_view label);

CoreResult<Value> parse_json_bytes(std::string_view bytes, std::string_view label);
CoreResult<Value> read_json(const fs::path& path, std::string_view label);
CoreResult<Value> read_json_object(const fs::path& path, std::string_view label);
CoreResult<const json::Object*> value_object(const Value& value, std::string_view label);
std::int64_t get_i64(const Value& object, std::string_view key, std::int64_t fallback);
std::string_view get_str(const Value& object, std::string_view key);

// Decompresses a buffer of one or more zstd frames (frames without a recorded size too).
// Output is bounded by `max_output`; exceeding it is an error, so a tiny hostile file cannot
// expand without limit.
inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{1} << 30;
std::expected<std::string, std::string> zstd_decompress(std::string_view frames,
                                                        std::uint64_t max_output =
                                                            kMaxDecompressedBytes);
bool has_zstd_magic(std::string_view bytes);

CoreResult<Value> read_maybe_zstd_json(const fs::path& path, std::string_view label);
CoreResult<Value> read_checksummed_body(const fs::path& path, std::int64_t expected_schema,
                                        std::string_view kind);
CoreResult<void> validate_sidecar_manifest(const fs::path& base_path, const Value& manifest,
                                           std::int64_t expected_schema, std::string_view kind);

// One step of replacing a file through a temporary file, and the system error it failed with.
enum class WriteStep { CreateTemp, Write, Sync, Rename };
struct WriteFailure {
  WriteStep step;
  std::error_code error;
  fs::path temp;  // the temporary file actually used (empty before one was created)
};
enum class Publish { Replace, NoReplace };
// Writes `bytes` to a fresh temporary file, optionally flushes it, then renames it onto
// `target`. The temporary file is `temp` when that name is free; when something already sits
// there (another writer's file, a stale one, a planted link) a unique sibling name is used
// instead, so concurrent writers never share a temporary file and nothing at that name is ever
// followed or clobbered. With Publish::NoReplace an existing target is left alone and the
// rename fails with EEXIST (the temporary file is then removed). With
// `remove_temp_on_failure` the temporary file is removed when any step fails.
std::expected<void, WriteFailure> replace_via_temp(const fs::path& target, const fs::path& temp,
                                                   std::string_view bytes, bool durable,
                                                   bool remove_temp_on_failure,
                                                   Publish publish = Publish::Replace);

// The same with the content produced piece by piece, so a file of any size passes through a
// small buffer: `produce` is called once with a sink that appends a piece to the temporary file
// (the sink returns false once a write has failed; that failure is reported as the Write step).
// An error `produce` returns itself abandons the file: the temporary file is removed and the
// error is reported as the Write step.
using PieceSink = std::function<bool(std::string_view piece)>;
using Producer = std::function<std::expected<void, std::error_code>(const PieceSink& sink)>;
std::expected<void, WriteFailure> replace_via_temp_from(const fs::path& target,
                                                        const fs::path& temp,
                                                        const Producer& produce, bool durable,
                                                        bool remove_temp_on_failure,
                                                        Publish publish = Publish::Replace);

// Replaces `path` whole: writes "{name}.tmp" beside it, then renames it over the target.
// The temporary file is created fresh (a symbolic link planted at its name is removed, never
// followed). With `durable` the file and its directory are flushed.
CoreResult<void> write_bytes_atomic(const fs::path& path, std::string_view bytes, bool durable);
CoreResult<void> fsync_dir(const fs::path& dir);

// A delta file name that names a plain file inside its directory: non-empty, no slash or
// backslash, not "." or "..".
bool is_plain_file_name(std::string_view name);

}  // namespace veskan_core::storage::util
