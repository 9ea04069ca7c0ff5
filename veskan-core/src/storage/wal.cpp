/*
 * Reads a write-ahead log: a 12-byte prefix (8-byte magic, big-endian version 1) followed by
 * records framed as a 4-byte big-endian length, the data, and a CRC32 over length plus data.
 * parse_records walks the frames, treating an incomplete or checksum-failing final record as a
 * torn tail and stopping there, while a bad CRC earlier is corruption. Each record's data is an op
 * line and a JSON object whose optional lsn member is lifted out. read_records_with_valid_len
 * reads the file and reports how many leading bytes were valid.
 */
#include "veskan_core/storage/wal.hpp"

#include <zlib.h>

#include <cerrno>
#include <utility>

#include "store_file.hpp"
#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::wal {
namespace {

constexpr std::string_view kMagic = "EELWAL01";
constexpr std::size_t kPrefixLen = 12;

// The caller must ensure offset + 4 is within bytes; there is no bounds check here.
std::uint32_t load_be32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + k]);
  }
  return value;
}

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32_z(
      ::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Example: "put\n{\"lsn\":7,\"k\":1}" yields op "put", lsn 7 and payload {"k":1}. If lsn is
// present but as_u64 gives no value, the member is still removed.
CoreResult<WalRecord> decode_record(std::string_view data) {
  const std::size_t newline = data.find('\n');
  if (newline == std::string_view::npos) return corrupt("WAL record body is missing its op header");
  const std::string_view op = data.substr(0, newline);
  if (auto error = store_file::utf8_error(op))
    return corrupt("WAL record op is not UTF-8: " + *error);
  auto payload = json::parse(data.substr(newline + 1));
  if (!payload) return corrupt("WAL record payload is not valid JSON: " + payload.error());
  if (!payload->is_object()) return corrupt("WAL record payload must be a JSON object");
  WalRecord record{std::nullopt, std::string(op), std::move(*payload)};
  auto& members = record.payload.get_ref<json::Object&>();
  if (auto lsn = members.find("lsn"); lsn != members.end()) {
    record.lsn = json::as_u64(lsn->second);
    members.erase(lsn);
  }
  return record;
}

}  // namespace

fs::path wal_path(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".wal");
}

CoreResult<WalRead> parse_records(std::string_view bytes) {
  WalRead out;
  out.file_len = bytes.size();
  // A file shorter than the prefix, including an empty one, returns no records and leaves
  // valid_len unset here.
  if (bytes.size() < kPrefixLen) return out;
  if (!bytes.starts_with(kMagic)) return corrupt("not a Veskan WAL file (bad magic)");
  if (const std::uint32_t version = load_be32(bytes, 8); version != 1) {
    return corrupt("unsupported WAL schema version: " + std::to_string(version));
  }
  std::size_t pos = kPrefixLen;
  while (pos < bytes.size()) {
    const std::size_t remaining = bytes.size() - pos;
    if (remaining < 4) break;  // torn tail
    const std::uint32_t length = load_be32(bytes, pos);
    // A frame needs 4 length bytes, length data bytes and 4 CRC bytes; the uint64 sum avoids wrap
    // near 2^32. Example: length 10 needs 18 bytes remaining.
    if (std::uint64_t{length} + 8 > remaining) break;  // torn tail
    const std::string_view framed = bytes.substr(pos, 4 + std::size_t{length});
    if (crc32_of(framed) != load_be32(bytes, pos + 4 + length)) {
      // A CRC mismatch on the very last frame is taken as a partly written append; anywhere
      // earlier it is corruption.
      if (std::uint64_t{length} + 8 == remaining) break;  // torn tail
      return corrupt("WAL record failed CRC32 (interior corruption)");
    }
    auto record = decode_record(framed.substr(4));
    if (!record) return std::unexpected(record.error());
    out.records.push_back(std::move(*record));
    pos += std::size_t{length} + 8;
  }
  // valid_len ends at the last good frame, e.g. prefix 12 plus one 18-byte frame gives 30 even if
  // torn bytes follow.
  out.valid_len = pos;
  return out;
}

CoreResult<WalRead> read_records_with_valid_len(const fs::path& path) {
  // A missing path or a non-regular file reads as an empty log; the ENOENT check also covers
  // removal between the stat and the open.
  if (!util::is_regular_file(path)) return WalRead{};
  auto bytes = util::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return WalRead{};
    return corrupt("WAL could not be read: " + util::io_error_text(bytes.error()));
  }
  return parse_records(*bytes);
}

CoreResult<std::vector<WalRecord>> read_records(const fs::path& path) {
  auto read = read_records_with_valid_len(path);
  if (!read) return std::unexpected(read.error());
  return std::move(read->records);
}

}  // namespace veskan_core::storage::wal
