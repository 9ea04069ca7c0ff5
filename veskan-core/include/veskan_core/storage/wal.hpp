// Write-ahead log: the file "{key}.wal" of framed, CRC-checked records, each an operation name
// and a JSON payload with an optional log sequence number.
//
// Layout (big-endian): "EELWAL01", a 32-bit schema version (1), then records of a 32-bit data
// length, the data ("{op}\n{json object}") and the CRC-32 of length and data. A missing log
// reads as empty; a torn last record (a crash during an append) ends the read without error;
// damage before the end is an error. Nothing is written. Records are owned by the caller.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::wal {

namespace fs = std::filesystem;

struct WalRecord {
  std::optional<std::uint64_t> lsn;  // the payload's "lsn" when a non-negative integer
  std::string op;                    // may be empty
  json::Value payload;               // an object, without its "lsn" member
};

struct WalRead {
  std::vector<WalRecord> records;
  std::uint64_t valid_len = 0;  // offset just past the last accepted record
  std::uint64_t file_len = 0;
};

// dir / "{key}.wal"; no file access.
fs::path wal_path(const fs::path& dir, std::string_view key);

CoreResult<WalRead> read_records_with_valid_len(const fs::path& path);
CoreResult<std::vector<WalRecord>> read_records(const fs::path& path);

// Decodes a whole log already in memory.
CoreResult<WalRead> parse_records(std::string_view bytes);

}  // namespace veskan_core::storage::wal
