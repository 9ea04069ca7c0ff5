/*
 * Exercises the write-ahead log reader on bytes built by the fixture helpers: a 12-byte header of
 * eight magic bytes and a big-endian version, followed by records that each carry a length, an op
 * line, a JSON object payload and a CRC in their last bytes. read_records_with_valid_len returns
 * the decoded records together with valid_len, the offset where the last intact record ends, and
 * file_len, the size on disk. read_records and parse_records return errors for damage. The tests
 * fix which damage counts as a torn tail, trimmed without error, and which is an error with an
 * exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/wal.hpp"

namespace {

using namespace storage_fixtures;
namespace wal = veskan_core::storage::wal;
namespace json = veskan_core::json;

class WalTest : public StoreDir {
 protected:
  // The log of key "docs" under the fixture's root; each case in a loop overwrites the same file.
  fs::path log() const { return wal::wal_path(root(), "docs"); }
};

TEST_F(WalTest, PathIsKeyDotWalInTheDirectory) {
  EXPECT_EQ(wal::wal_path("/data/idx", "docs"), fs::path("/data/idx/docs.wal"));
}

TEST_F(WalTest, MissingLogReadsEmpty) {
  // Nothing has been written yet, so this is the missing-file case: success with no records and
  // both lengths zero, not an error.
  auto read = wal::read_records_with_valid_len(log());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->records.empty());
  EXPECT_EQ(read->valid_len, 0u);
  EXPECT_EQ(read->file_len, 0u);
  fs::create_directories(log());  // a directory of that name is not a log either
  EXPECT_TRUE(wal::read_records(log()).has_value());
}

TEST_F(WalTest, DecodesRecordsAndLsn) {
  // The "lsn" member is taken out of the payload: 7 becomes the record's lsn and the payload keeps
  // only "id".
  const std::string first = wal_record("upsert\n{\"lsn\": 7, \"id\": \"a\"}");
  // An empty first line gives an empty op, and a payload with no "lsn" leaves lsn unset.
  const std::string second = wal_record("\n{}");
  // A negative lsn is still removed from the payload but leaves lsn unset; spaces after the JSON
  // object are accepted.
  const std::string third = wal_record("delete\n{\"lsn\": -1, \"ids\": [1]}  ");
  // A fractional lsn is treated like the negative one: removed, and lsn stays unset.
  const std::string fourth = wal_record("op\n{\"lsn\": 2.5}");
  // The largest unsigned 64-bit value is kept intact, so the lsn is read without going through a
  // signed or floating type.
  const std::string fifth = wal_record("op\n{\"lsn\": 18446744073709551615}");
  const std::string bytes = wal_header() + first + second + third + fourth + fifth;
  write_file(log(), bytes);
  auto read = wal::read_records_with_valid_len(log());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // All five records are intact, so valid_len reaches the end of the file.
  EXPECT_EQ(read->valid_len, bytes.size());
  EXPECT_EQ(read->file_len, bytes.size());
  ASSERT_EQ(read->records.size(), 5u);
  struct Expected {
    std::optional<std::uint64_t> lsn;
    std::string op;
    std::string payload;
  };
  const std::vector<Expected> expected = {
      {7, "upsert", R"({"id": "a"})"},
      {std::nullopt, "", "{}"},
      {std::nullopt, "delete", R"({"ids": [1]})"},
      {std::nullopt, "op", "{}"},
      {18446744073709551615u, "op", "{}"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read->records[i].lsn, expected[i].lsn);
    EXPECT_EQ(read->records[i].op, expected[i].op);
    EXPECT_EQ(json::canonical(read->records[i].payload), expected[i].payload);
  }
}

TEST_F(WalTest, ShortFilesAndTornTails) {
  const std::string a = wal_record("a\n{\"lsn\": 1}");
  const std::string b = wal_record("b\n{\"lsn\": 2}");
  std::string b_bad_crc = b;
  // Flipping the low bit of the last byte breaks the record's CRC without changing its length.
  b_bad_crc.back() = static_cast<char>(b_bad_crc.back() ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t records;
    std::size_t valid_len;
  };
  // valid_len 12 is the header alone, and a torn tail after record a leaves valid_len at 12 +
  // a.size() while file_len still counts the torn bytes. A file shorter than the 12-byte header
  // reads like an empty one, before its magic is compared. A bad CRC is trimmed only when that
  // record ends the file.
  const std::vector<Case> cases = {
      {"empty file", "", 0, 0},
      {"11 bytes, magic not examined", "XXXXXXXXXXX", 0, 0},
      {"header only", wal_header(), 0, 12},
      {"three bytes of a length", wal_header() + a + std::string(3, '\0'), 1, 12 + a.size()},
      {"last record lacks its final CRC byte", wal_header() + a + b.substr(0, b.size() - 1), 1,
       12 + a.size()},
      {"length running past the end", wal_header() + a + be32(0xFFFFFFFF) + "xx", 1, 12 + a.size()},
      {"bad CRC on the record that ends the file", wal_header() + a + b_bad_crc, 1, 12 + a.size()},
      {"only record with a bad CRC", wal_header() + b_bad_crc, 0, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log(), c.bytes);
    auto read = wal::read_records_with_valid_len(log());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->records.size(), c.records);
    EXPECT_EQ(read->valid_len, c.valid_len);
    // file_len always equals the bytes written, discarded tail included.
    EXPECT_EQ(read->file_len, c.bytes.size());
  }
}

TEST_F(WalTest, RejectsDamage) {
  std::string bad_crc = wal_record("b\n{}");
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    // Set for JSON parse failures, where only the reader's fixed text is compared and the parser's
    // detail after it is not.
    bool prefix = false;
  };
  // The version field is read big-endian, so the bytes 01 00 00 00 give 0x01000000 = 16777216. A
  // bad CRC followed by even one stray byte is interior corruption, not a torn tail. The op must
  // end at a newline, the payload must be a single JSON object with nothing but spaces after it,
  // and damage is an error even when good records come before it.
  const std::vector<Case> cases = {
      {"bad magic", "EELWAL02" + be32(1), "not a Veskan WAL file (bad magic)"},
      {"version 2", wal_header(2), "unsupported WAL schema version: 2"},
      {"version read big-endian", "EELWAL01" + std::string("\x01\0\0\0", 4),
       "unsupported WAL schema version: 16777216"},
      {"bad CRC followed by one more byte", wal_header() + bad_crc + "x",
       "WAL record failed CRC32 (interior corruption)"},
      {"bad CRC before a good record", wal_header() + bad_crc + wal_record("c\n{}"),
       "WAL record failed CRC32 (interior corruption)"},
      {"no newline", wal_header() + wal_record("op{}"), "WAL record body is missing its op header"},
      {"empty data", wal_header() + wal_record(""), "WAL record body is missing its op header"},
      {"op not UTF-8", wal_header() + wal_record("o\xffp\n{}"),
       "WAL record op is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"op ends in a cut sequence", wal_header() + wal_record("op\xc3\n{}"),
       "WAL record op is not UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"payload not JSON", wal_header() + wal_record("op\n{"),
       "WAL record payload is not valid JSON: ", true},
      {"payload with trailing data", wal_header() + wal_record("op\n{} x"),
       "WAL record payload is not valid JSON: ", true},
      {"payload empty", wal_header() + wal_record("op\n"),
       "WAL record payload is not valid JSON: ", true},
      {"payload an array", wal_header() + wal_record("op\n[]"),
       "WAL record payload must be a JSON object"},
      {"damage after good records", wal_header() + wal_record("a\n{}") + wal_record("b\n1"),
       "WAL record payload must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log(), c.bytes);
    auto read = wal::read_records(log());
    if (c.prefix) {
      expect_error_prefix(read, c.message);
    } else {
      expect_error(read, c.message);
    }
  }
}

TEST(WalUtf8, DescribesTheFirstBadSequence) {
  // The op check reports positions as the standard UTF-8 decoders do.
  struct Case {
    std::string op;
    std::string message;
  };
  // Indexes count bytes from the start of the op, and the byte count names how many bytes of the
  // bad sequence were consumed before it failed.
  const std::vector<Case> cases = {
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each op is wrapped in a one-record log with an empty object payload, so only the op check
    // can fail.
    auto read = wal::parse_records(wal_header() + wal_record(c.op + "\n{}"));
    expect_error(read, "WAL record op is not UTF-8: " + c.message);
  }
  // A valid multi-byte op passes and comes back byte for byte.
  auto ok = wal::parse_records(wal_header() + wal_record("\xc3\xa9\xf0\x9f\x98\x80\n{}"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->records.at(0).op, "\xc3\xa9\xf0\x9f\x98\x80");

  // Long ASCII runs are checked in words: a bad byte after runs of every length around a word
  // is still found at its own index, and good sequences after them still pass.
  for (std::size_t run : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u}) {
    SCOPED_TRACE("ASCII run of " + std::to_string(run));
    const std::string ascii(run, 'a');
    // The bad byte sits directly after a run of the given length, so the reported index must equal
    // the run length; runs of 7 to 9, 15 to 17 and 31 bytes end just before, at or after
    // word-sized boundaries.
    expect_error(wal::parse_records(wal_header() + wal_record(ascii + "\x80" + ascii + "\n{}")),
                 "WAL record op is not UTF-8: invalid utf-8 sequence of 1 bytes from index " +
                     std::to_string(run));
    // Multi-byte sequences are placed after each run and the op ends in a run, so resuming
    // byte-by-byte checking after a word must not misread them.
    const std::string good = ascii + "\xc3\xa9" + ascii + "\xf0\x9f\x98\x80" + ascii;
    auto read = wal::parse_records(wal_header() + wal_record(good + "\n{}"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->records.at(0).op, good);
  }
}

}  // namespace
