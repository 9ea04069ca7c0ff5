// Byte builders for the engine store formats, used by the storage reader tests.
//
// Each builder assembles a file the way the engine writes it (framed segments, checksummed
// JSON envelopes, write-ahead log records) with digests computed by util::sha256_bytes_hex and
// CRCs by zlib, so a test can then damage exactly one field. StoreDir is a fresh temporary
// directory per test, removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"
#include "veskan_core/storage/util.hpp"

namespace storage_fixtures {

namespace fs = std::filesystem;
using veskan_core::json::Value;
namespace util = veskan_core::storage::util;

inline Value J(std::string_view text) {
  auto v = veskan_core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

inline std::string sha(std::string_view bytes) { return util::sha256_bytes_hex(bytes); }

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int k = 0; k < 8; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}

inline std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((v >> (8 * (3 - k))) & 0xFF);
  return out;
}

// magic, header length, header text, then `rest`.
inline std::string framed(std::string_view magic, std::string_view header, std::string_view rest) {
  std::string out(magic);
  out += le64(header.size());
  out += header;
  out += rest;
  return out;
}

// A journal segment whose header carries the right body length and digest; `extra_header`
// members are merged over them (so a test can damage either).
inline std::string journal_segment(const Value& body, const Value& extra_header = Value::object(),
                                   std::string_view trailer = "") {
  const std::string body_text = veskan_core::json::compact(body);
  Value header = {
      {"schema_version", 1}, {"body_bytes", body_text.size()}, {"body_sha256", sha(body_text)}};
  for (const auto& [k, v] : extra_header.items()) header[k] = v;
  return framed("EEJSD001", veskan_core::json::compact(header), body_text + std::string(trailer));
}

// {"schema_version": N, "body": B, "body_sha256": digest of B}; `extra` merged over it.
inline std::string envelope(const Value& body, std::int64_t schema,
                            const Value& extra = Value::object()) {
  Value doc = {
      {"schema_version", schema}, {"body", body}, {"body_sha256", util::body_sha256(body)}};
  for (const auto& [k, v] : extra.items()) doc[k] = v;
  return veskan_core::json::pretty(doc);
}

// One blob entry of a multi-vector or Quazel header, and the bytes it describes.
struct Blob {
  Value spec;
  std::string bytes;
};

// A framed file whose header lists `blobs` under `list_key` (with "nbytes" and "sha256" filled
// in unless the document spec already has them) and carries `header_extra`; blobs follow in order.
inline std::string blob_file(std::string_view magic, std::string_view list_key,
                             std::vector<Blob> blobs, const Value& header_extra = Value::object(),
                             std::string_view trailer = "") {
  Value header = {{"schema_version", 1}};
  Value list = Value::array();
  std::string payload;
  for (auto& blob : blobs) {
    if (!blob.spec.contains("nbytes")) blob.spec["nbytes"] = blob.bytes.size();
    if (!blob.spec.contains("sha256")) blob.spec["sha256"] = sha(blob.bytes);
    list.push_back(blob.spec);
    payload += blob.bytes;
  }
  header[std::string(list_key)] = list;
  for (const auto& [k, v] : header_extra.items()) header[k] = v;
  return framed(magic, veskan_core::json::compact(header), payload + std::string(trailer));
}

inline std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// One write-ahead log record: length, data, CRC of both.
inline std::string wal_record(std::string_view data) {
  std::string out = be32(static_cast<std::uint32_t>(data.size()));
  out += data;
  out += be32(crc32_of(out));
  return out;
}

inline std::string wal_header(std::uint32_t version = 1) { return "EELWAL01" + be32(version); }

inline std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A fresh directory per test, removed when the test ends.
class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "veskan-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Expects a CorruptStore (or `code`) error with exactly `message`.
template <class T>
void expect_error(const veskan_core::CoreResult<T>& result, std::string_view message,
                  veskan_core::CoreErrorCode code = veskan_core::CoreErrorCode::CorruptStore) {
  ASSERT_FALSE(result.has_value()) << "expected error: " << message;
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().code, code);
}

template <class T>
void expect_error_prefix(const veskan_core::CoreResult<T>& result, std::string_view prefix) {
  ASSERT_FALSE(result.has_value()) << "expected error starting with: " << prefix;
  EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
  EXPECT_EQ(result.error().code, veskan_core::CoreErrorCode::CorruptStore);
}

// A store's check() must accept what its load() accepts and refuse the rest with the same
// error: it is load without the map.
template <class Loaded>
void expect_same_verdict(const veskan_core::CoreResult<Loaded>& loaded,
                         const veskan_core::CoreResult<void>& checked) {
  ASSERT_EQ(checked.has_value(), loaded.has_value())
      << (loaded ? checked.error().message : loaded.error().message);
  if (!loaded) {
    EXPECT_EQ(checked.error().message, loaded.error().message);
    EXPECT_EQ(checked.error().code, loaded.error().code);
  }
}

// `text` with one random edit (a byte removed or a piece of JSON syntax inserted) half the
// time, else as it is: engine-written and damaged files for the readers' agreement tests.
template <class Rng>
std::string maybe_damaged(std::string text, Rng& rng) {
  static const std::string kInserts[] = {",", "]", "[", "}", "{", "\"", ":", " ", "1", "null",
                                         "\xff"};
  if (rng() % 2 == 0 || text.empty()) return text;
  const std::size_t at = rng() % text.size();
  if (rng() % 2 == 0) {
    text.erase(at, 1);
  } else {
    text.insert(at, kInserts[rng() % std::size(kInserts)]);
  }
  return text;
}

}  // namespace storage_fixtures
