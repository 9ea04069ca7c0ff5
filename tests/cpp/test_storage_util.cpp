// Checksums, document readers (plain, zstd-compressed, checksummed envelopes, store manifests)
// and the atomic file writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/util.hpp"

namespace {

using namespace storage_fixtures;

// Gives each test its own temporary root directory through StoreDir.
class UtilTest : public StoreDir {};

// The exact suffix the readers append when a file does not exist, with the OS error number in
// parentheses.
std::string enoent_text() { return "No such file or directory (os error 2)"; }

// Reads the file in binary mode so bytes come back unchanged, and returns an empty string if the
// file cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The digest is lower-case hex of the bytes.
TEST(UtilDigest, KnownVectorsAndBodyChecksum) {
  EXPECT_EQ(util::sha256_bytes_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_bytes_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The body checksum hashes the canonical text, not the text the body was read from.
  EXPECT_EQ(util::body_sha256(J(R"({"b":1,"a":"é"})")),
            util::sha256_bytes_hex(R"({"a": "\u00e9", "b": 1})"));
  // The canonical form sorts keys and writes ", " and ": " as separators, even for an empty array.
  EXPECT_EQ(util::py_canonical_json(J(R"({"b":1,"a":[]})")), R"({"a": [], "b": 1})");
  EXPECT_EQ(util::encode_json_string_ascii("\xC3\xA9\x7f"), "\"\\u00e9\\u007f\"");
}

TEST_F(UtilTest, VerifyFileSha256) {
  const fs::path file = root() / "f.bin";
  write_file(file, "abc");
  const std::string good = util::sha256_bytes_hex("abc");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path missing = root() / "missing.bin";

  EXPECT_TRUE(util::verify_file_sha256(file, good, "blob").has_value());
  // An empty expectation reads nothing, so even a missing file passes.
  EXPECT_TRUE(util::verify_file_sha256(missing, "", "blob").has_value());
  // The upper-case copy of a correct digest is rejected, so the expected digest must be lower-case
  // hex.
  expect_error(util::verify_file_sha256(file, upper, "blob"), "blob failed manifest checksum");
  expect_error(util::verify_file_sha256(file, util::sha256_bytes_hex("abd"), "blob"),
               "blob failed manifest checksum");
  // A read failure names the file path and the OS error, while a digest mismatch uses the label,
  // so the two messages differ in form.
  expect_error(util::verify_file_sha256(missing, good, "blob"),
               missing.string() + " could not be read: " + enoent_text());
}

// The file digest reads in pieces; sizes around the piece length catch a lost or doubled tail.
TEST_F(UtilTest, FileDigestMatchesTheWholeBytes) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256 * 1024 - 1},
                           std::size_t{256 * 1024}, std::size_t{256 * 1024 + 1},
                           std::size_t{3 * 256 * 1024 + 17}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Makes bytes that vary by position, so a dropped or repeated piece changes the digest. For
    // example, i = 7 gives (917 + 1) & 0xFF = 150.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const fs::path file = root() / ("d" + std::to_string(size));
    write_file(file, bytes);
    auto digest = util::sha256_file(file);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->sha256, util::sha256_bytes_hex(bytes));
    // The digest result also reports how many bytes were hashed, which must equal the file size.
    EXPECT_EQ(digest->size, size);
  }
  // Failures come back as std::errc values rather than messages: a missing path gives
  // no_such_file_or_directory and a directory gives is_a_directory.
  EXPECT_EQ(util::sha256_file(root() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(util::sha256_file(root()).error(), std::errc::is_a_directory);
}

TEST_F(UtilTest, ReadJsonMessages) {
  write_file(root() / "array.json", "[1]");
  write_file(root() / "bad.json", "{\"a\": ");
  // A lone 0xE9 byte is not valid UTF-8. The expectations below show it is reported as a read
  // failure, not as corruption.
  write_file(root() / "latin1.json", "\"\xE9\"");
  // Leading spaces and a trailing newline around the object are accepted.
  write_file(root() / "ok.json", " {\"a\": 1}\n");

  auto ok = util::read_json_object(root() / "ok.json", "doc");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(util::get_i64(*ok, "a", -1), 1);

  expect_error(util::read_json(root() / "nope.json", "doc"),
               "doc could not be read: " + enoent_text());
  expect_error(util::read_json(root(), "doc"),
               "doc could not be read: Is a directory (os error 21)");
  auto bad = util::read_json(root() / "bad.json", "doc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("doc is corrupt: ")) << bad.error().message;
  // Parse errors carry CorruptStore as their code as well as the "is corrupt" message.
  EXPECT_EQ(bad.error().code, veskan_core::CoreErrorCode::CorruptStore);
  auto latin1 = util::read_json(root() / "latin1.json", "doc");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_TRUE(latin1.error().message.starts_with("doc could not be read: "))
      << latin1.error().message;
  expect_error(util::read_json_object(root() / "array.json", "doc"), "doc is not a JSON object");
  expect_error(util::value_object(J("[1]"), "section"), "section must be a JSON object");
  EXPECT_TRUE(util::value_object(J("{}"), "section").has_value());
}

TEST(UtilAccessors, GetI64AndGetStr) {
  // Covers values just inside and just outside the int64 range, a float, a string, a null and an
  // absent key.
  const Value obj = J(R"({"u": 7, "n": -3, "big": 9223372036854775808, "max": 9223372036854775807,
                          "f": 1.0, "s": "x", "z": null})");
  struct Case {
    const char* key;
    std::int64_t expected;
  } cases[] = {{"u", 7},        {"n", -3}, {"big", -1}, {"max", INT64_MAX},
               {"f", -1},       {"s", -1}, {"z", -1},   {"absent", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(util::get_i64(obj, c.key, -1), c.expected);
  }
  // A non-object yields the default, and get_str yields an empty string for a non-string or
  // missing member.
  EXPECT_EQ(util::get_i64(J("[1]"), "u", 9), 9);
  EXPECT_EQ(util::get_str(obj, "s"), "x");
  EXPECT_EQ(util::get_str(obj, "u"), "");
  EXPECT_EQ(util::get_str(obj, "absent"), "");
}

// ---------------------------------------------------------------------------------------------
// Checksummed base documents and store manifests.

struct EnvelopeCase {
  const char* name;
  std::string text;
  // An empty error marks a case whose body must be returned and equal the parsed body.
  std::string error;  // empty: the body is returned
};

TEST_F(UtilTest, ReadChecksummedBody) {
  const Value body = J(R"({"docs": [1, 2], "name": "é"})");
  const std::string sum = util::body_sha256(body);
  const std::string body_text = util::py_canonical_json(body);
  // The checksum covers the canonical body, so the second valid case passes even though it
  // reorders keys, escapes é and drops the space in [1,2]. A float, string, missing or wrong
  // schema version is unsupported, and a missing or non-string checksum fails like a changed body.
  const EnvelopeCase cases[] = {
      {"valid", R"({"schema_version": 1, "body": )" + body_text + R"(, "body_sha256": ")" + sum +
                    "\"}",
       ""},
      {"valid, other layout",
       "{\n \"body_sha256\": \"" + sum +
           "\",\n \"body\": {\"name\": \"\\u00e9\", \"docs\": [1,2]}," +
           "\n \"schema_version\": 1}",
       ""},
      {"not an object", "[1]", "text base must be a JSON object"},
      {"float version", R"({"schema_version": 1.0, "body": )" + body_text +
                            R"(, "body_sha256": ")" + sum + "\"}",
       "unsupported text base schema version"},
      {"string version", R"({"schema_version": "1", "body": {}, "body_sha256": ""})",
       "unsupported text base schema version"},
      {"missing version", R"({"body": {}, "body_sha256": ""})",
       "unsupported text base schema version"},
      {"wrong version", R"({"schema_version": 2, "body": {}, "body_sha256": ""})",
       "unsupported text base schema version"},
      {"missing body", R"({"schema_version": 1, "body_sha256": ")" + sum + "\"}",
       "text base body is missing"},
      {"changed body", R"({"schema_version": 1, "body": {"docs": [1, 3], "name": "é"}, )"
                       R"("body_sha256": ")" + sum + "\"}",
       "text base failed checksum"},
      {"missing checksum", R"({"schema_version": 1, "body": )" + body_text + "}",
       "text base failed checksum"},
      {"non-string checksum", R"({"schema_version": 1, "body": {}, "body_sha256": 5})",
       "text base failed checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root() / "g1.qztext";
    write_file(file, c.text);
    // The label "text" produces messages starting with "text base", and 1 is the only schema
    // version accepted.
    auto got = util::read_checksummed_body(file, 1, "text");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(veskan_core::json::equal(*got, body));
    } else {
      expect_error(got, c.error);
    }
  }
}

TEST_F(UtilTest, ReadChecksummedBodyAcceptsAnyBodyKindAndLabelsReadFailures) {
  const fs::path file = root() / "g1.qzlex";
  // A null body is accepted when body_sha256 is the digest of the text "null".
  write_file(file, R"({"schema_version": 3, "body": null, "body_sha256": ")" +
                       util::sha256_bytes_hex("null") + "\"}");
  auto got = util::read_checksummed_body(file, 3, "lexical");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->is_null());

  expect_error(util::read_checksummed_body(root() / "none", 1, "lexical"),
               "lexical base could not be read: " + enoent_text());
  write_file(file, "{");
  auto corrupt = util::read_checksummed_body(file, 1, "lexical");
  ASSERT_FALSE(corrupt.has_value());
  // Only the prefix is checked because the parser's detail follows it.
  EXPECT_TRUE(corrupt.error().message.starts_with("lexical base is corrupt: "));
}

TEST_F(UtilTest, ValidateSidecarManifest) {
  const fs::path base = root() / "g1.qzmv";
  write_file(base, "payload");
  const std::string good = util::sha256_bytes_hex("payload");
  const fs::path missing = root() / "missing.qzmv";
  struct Case {
    const char* name;
    fs::path base_path;
    Value manifest;
    std::string error;
  } cases[] = {
      {"matching base", base, J(R"({"schema_version": 2, "base": {"sha256": ")" + good + "\"}}"),
       ""},
      {"no base member", missing, J(R"({"schema_version": 2})"), ""},
      {"base not an object", missing, J(R"({"schema_version": 2, "base": "x"})"), ""},
      {"empty digest skips the file", missing,
       J(R"({"schema_version": 2, "base": {"sha256": ""}})"), ""},
      {"digest not a string", missing, J(R"({"schema_version": 2, "base": {"sha256": 1}})"), ""},
      {"not an object", base, J("[]"), "multi-vector manifest must be a JSON object"},
      {"wrong version", base, J(R"({"schema_version": 1, "base": {}})"),
       "unsupported multi-vector manifest schema version"},
      {"float version", base, J(R"({"schema_version": 2.0})"),
       "unsupported multi-vector manifest schema version"},
      {"mismatching base", base,
       J(R"({"schema_version": 2, "base": {"sha256": ")" + util::sha256_bytes_hex("other") +
         "\"}}"),
       "multi-vector base failed manifest checksum"},
      {"unreadable base", missing,
       J(R"({"schema_version": 2, "base": {"sha256": ")" + good + "\"}}"),
       missing.string() + " could not be read: " + enoent_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = util::validate_sidecar_manifest(c.base_path, c.manifest, 2, "multi-vector");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      expect_error(got, c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Atomic writes.

TEST_F(UtilTest, WriteBytesAtomicCreatesDirectoriesAndReplacesWhole) {
  const fs::path target = root() / "a" / "b" / "file.json";
  // Missing parent directories a and b are created first.
  ASSERT_TRUE(util::write_bytes_atomic(target, "a long first version", false).has_value());
  EXPECT_EQ(read_file(target), "a long first version");
  // A shorter second write leaves no tail of the longer first version, so the file is replaced
  // rather than overwritten in place.
  ASSERT_TRUE(util::write_bytes_atomic(target, "short", false).has_value());
  EXPECT_EQ(read_file(target), "short");
  ASSERT_TRUE(util::write_bytes_atomic(target, "", true).has_value());
  EXPECT_EQ(read_file(target), "");
  // After the writes no temporary file is left, and the directory holds only the target.
  EXPECT_FALSE(fs::exists(root() / "a" / "b" / "file.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(UtilTest, WriteBytesAtomicNeverFollowsALinkPlantedAtTheTemporaryName) {
  const fs::path outside = root() / "outside.txt";
  write_file(outside, "precious");
  fs::create_directories(root() / "dir");
  const fs::path target = root() / "dir" / "doc.json";
  // The link sits at the target's name plus ".tmp". The checks below show the file it points to is
  // unchanged and the target ends up a regular file with the new bytes.
  fs::create_symlink(outside, root() / "dir" / "doc.json.tmp");

  ASSERT_TRUE(util::write_bytes_atomic(target, "new content", false).has_value());
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
}

TEST_F(UtilTest, WriteBytesAtomicFailures) {
  write_file(root() / "plain", "x");
  auto no_dir = util::write_bytes_atomic(root() / "plain" / "sub" / "f.json", "data", false);
  // A plain file on the path makes directory creation fail with OS error 20, and the message names
  // the directory it tried to create.
  expect_error(no_dir, "could not create directory " + (root() / "plain" / "sub").string() +
                           ": Not a directory (os error 20)");

  // A non-empty directory at the target cannot be replaced by a file; the temporary file stays.
  const fs::path target = root() / "occupied";
  write_file(target / "inner", "x");
  auto rename_failed = util::write_bytes_atomic(target, "data", false);
  ASSERT_FALSE(rename_failed.has_value());
  EXPECT_TRUE(rename_failed.error().message.starts_with("could not replace " + target.string() +
                                                        ": "))
      << rename_failed.error().message;
  // The bytes were written to the ".tmp" name before the replace step failed, and that file is
  // left in place with them.
  EXPECT_EQ(read_file(root() / "occupied.tmp"), "data");
  EXPECT_EQ(read_file(target / "inner"), "x");
}

TEST_F(UtilTest, FsyncDirOfMissingDirectorySucceeds) {
  // A directory that does not exist is reported as success, as is an existing one.
  EXPECT_TRUE(util::fsync_dir(root() / "missing").has_value());
  EXPECT_TRUE(util::fsync_dir(root()).has_value());
}

// ---------------------------------------------------------------------------------------------
// zstd-compressed documents, made by the zstd command-line tool.

class ZstdFiles : public StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    // Skips every test in this group when the zstd command cannot be run.
    if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd tool missing";
  }
  // Runs a shell command in the test directory.
  void sh(const std::string& command) {
    // Every command runs from the test root, so relative file names refer to the files the test
    // wrote there.
    const std::string full = "cd '" + root().string() + "' && " + command;
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }
};

TEST_F(ZstdFiles, ReadsFramesMadeByTheTool) {
  write_file(root() / "part1", "{\"a\": [1, 2");
  write_file(root() / "part2", ", 3], \"b\": \"\xC3\xA9\"}");
  std::string large = "[";
  for (int i = 0; i < 200000; ++i) large += (i ? ", " : "") + std::to_string(i);
  large += "]";
  write_file(root() / "large.json", large);

  sh("zstd -q -c part1 part2 > single.zst");                    // both inputs, one file
  // Two separately compressed frames joined by cat must decode to the two parts joined in order.
  sh("zstd -q -c part1 > a.zst && zstd -q -c part2 > b.zst && cat a.zst b.zst > multi.zst");
  sh("cat part1 part2 | zstd -q -c > stdin.zst");               // streaming, no content size
  sh("cat part1 part2 | zstd -q -c --no-content-size > nosize.zst");
  // A large frame without a declared content size, so the reader cannot size its output from the
  // header.
  sh("zstd -q -c --no-content-size large.json > large.zst");
  sh("cat part1 part2 > plain.json && printf '[1]' > three.json");

  const Value expected = J(R"({"a": [1, 2, 3], "b": "é"})");
  // plain.json is not compressed and is read as plain JSON by the same function.
  for (const char* name : {"single.zst", "multi.zst", "stdin.zst", "nosize.zst", "plain.json"}) {
    SCOPED_TRACE(name);
    auto got = util::read_maybe_zstd_json(root() / name, "doc");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(veskan_core::json::equal(*got, expected));
  }
  auto big = util::read_maybe_zstd_json(root() / "large.zst", "doc");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // All 200000 elements must come through, the last being 199999.
  ASSERT_EQ(big->size(), 200000u);
  EXPECT_EQ((*big)[199999].get<std::uint64_t>(), 199999u);

  // A file of only three bytes is still read as plain JSON.
  auto three = util::read_maybe_zstd_json(root() / "three.json", "doc");
  ASSERT_TRUE(three.has_value()) << three.error().message;
  EXPECT_EQ(veskan_core::json::canonical(*three), "[1]");
}

TEST_F(ZstdFiles, DamagedFramesAndBadContent) {
  // A 4000-byte value gives a frame long enough that cutting five bytes off still leaves a partial
  // frame rather than nothing.
  write_file(root() / "doc.json", "{\"k\": \"" + std::string(4000, 'x') + "\"}");
  sh("zstd -q -c doc.json > whole.zst");
  const std::string whole = read_file(root() / "whole.zst");
  ASSERT_GT(whole.size(), 12u);
  write_file(root() / "truncated.zst", whole.substr(0, whole.size() - 5));
  write_file(root() / "header-only.zst", whole.substr(0, 4));
  write_file(root() / "garbage.zst", std::string("\x28\xB5\x2F\xFD", 4) + "garbage bytes here");
  // Bytes after a complete frame are rejected as a decompression failure, not ignored.
  write_file(root() / "trailing.zst", whole + "junk");
  write_file(root() / "notjson.txt", "not json");
  sh("zstd -q -c notjson.txt > notjson.zst");

  for (const char* name : {"truncated.zst", "header-only.zst", "garbage.zst", "trailing.zst"}) {
    SCOPED_TRACE(name);
    auto got = util::read_maybe_zstd_json(root() / name, "store manifest");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("store manifest could not be decompressed: "))
        << got.error().message;
  }
  auto notjson = util::read_maybe_zstd_json(root() / "notjson.zst", "store manifest");
  ASSERT_FALSE(notjson.has_value());
  // A frame that decompresses fine but holds text that is not JSON is reported as corrupt, not as
  // a decompression failure.
  EXPECT_TRUE(notjson.error().message.starts_with("store manifest is corrupt: "));
  expect_error(util::read_maybe_zstd_json(root() / "missing.zst", "store manifest"),
               "store manifest could not be read: " + enoent_text());
}

TEST(ZstdDecompress, OutputIsBounded) {
  std::string zeros(1 << 20, '\0');
  const std::string frame = zstd(zeros);
  // With a 1000-byte output limit, a frame that expands to 1 MiB of zeros fails. Without a limit
  // it returns all of them.
  auto capped = util::zstd_decompress(frame, 1000);
  ASSERT_FALSE(capped.has_value());
  auto whole = util::zstd_decompress(frame);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, zeros);
}

}  // namespace
