// Commit manifests: the writer's exact envelope, the reader's checks, the body accessors and
// the path helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/commit_manifest.hpp"

namespace {

using namespace storage_fixtures;
namespace cm = veskan_core::storage;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CommitManifestTest : public StoreDir {};

TEST_F(CommitManifestTest, WriterProducesTheCompactEnvelopeAndReadsBack) {
  const Value body = J(R"({"index_key": "main", "generation": 7, "name": "é", "qzann": null})");
  const fs::path path = cm::commit_manifest_path(root(), "main");
  EXPECT_EQ(path, root() / "main.commit.json");
  ASSERT_TRUE(cm::write_commit_manifest(path, body, false).has_value());

  const std::string canonical = R"({"generation": 7, "index_key": "main", "name": "\u00e9", )"
                                R"("qzann": null})";
  const std::string digest = util::sha256_bytes_hex(canonical);
  EXPECT_EQ(read_file(path), "{\"body\":" + canonical + ",\"body_sha256\":\"" + digest +
                                 "\",\"schema_version\":1}");
  auto bytes = cm::commit_manifest_bytes(body);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, read_file(path));

  auto read = cm::read_commit_manifest(path);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->body_sha256, digest);
  EXPECT_TRUE(veskan_core::json::equal((*read)->body, body));
  EXPECT_FALSE(fs::exists(root() / "main.commit.json.tmp"));
}

TEST_F(CommitManifestTest, WriterRefusesNonObjectBodies) {
  for (const char* text : {"[]", "null", "1", "\"body\""}) {
    SCOPED_TRACE(text);
    expect_error(cm::write_commit_manifest(root() / "k.commit.json", J(text), false),
                 "commit manifest body must be a JSON object");
    expect_error(cm::commit_manifest_bytes(J(text)), "commit manifest body must be a JSON object");
  }
  EXPECT_FALSE(fs::exists(root() / "k.commit.json"));
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads successfully
};

TEST_F(CommitManifestTest, ReaderChecks) {
  const Value body = J(R"({"generation": 2, "extra": [1, 2]})");
  const std::string sum = util::body_sha256(body);
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ReadCase cases[] = {
      {"pretty, reordered envelope",
       "{\n  \"schema_version\": 1,\n  \"body_sha256\": \"" + sum +
           "\",\n  \"body\": {\n    \"extra\": [1,2],\n    \"generation\": 2\n  }\n}\n",
       ""},
      {"changed unused member",
       R"({"body": {"generation": 2, "extra": [1, 3]}, "body_sha256": ")" + sum +
           R"(", "schema_version": 1})",
       "commit manifest failed body checksum"},
      {"upper-case digest",
       R"({"body": {"generation": 2, "extra": [1, 2]}, "body_sha256": ")" + upper +
           R"(", "schema_version": 1})",
       "commit manifest failed body checksum"},
      {"generation written as float",
       R"({"body": {"generation": 2.0, "extra": [1, 2]}, "body_sha256": ")" + sum +
           R"(", "schema_version": 1})",
       "commit manifest failed body checksum"},
      {"schema 2", R"({"body": {}, "body_sha256": "x", "schema_version": 2})",
       "unsupported commit manifest schema version"},
      {"no schema", R"({"body": {}, "body_sha256": "x"})",
       "unsupported commit manifest schema version"},
      {"float schema", R"({"body": {}, "body_sha256": "x", "schema_version": 1.0})",
       "unsupported commit manifest schema version"},
      {"string schema", R"({"body": {}, "body_sha256": "x", "schema_version": "1"})",
       "unsupported commit manifest schema version"},
      {"empty checksum", R"({"body": {}, "body_sha256": "", "schema_version": 1})",
       "commit manifest is missing its body or checksum"},
      {"numeric checksum", R"({"body": {}, "body_sha256": 5, "schema_version": 1})",
       "commit manifest is missing its body or checksum"},
      {"array body", R"({"body": [], "body_sha256": "x", "schema_version": 1})",
       "commit manifest is missing its body or checksum"},
      {"no body", R"({"body_sha256": "x", "schema_version": 1})",
       "commit manifest is missing its body or checksum"},
      {"not an object", "[1]", "commit manifest is not a JSON object"},
  };
  const fs::path path = root() / "k.commit.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    auto read = cm::read_commit_manifest(path);
    auto parsed = cm::parse_commit_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      ASSERT_TRUE(read->has_value());
      EXPECT_TRUE(veskan_core::json::equal((*read)->body, body));
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    } else {
      expect_error(read, c.error);
      expect_error(parsed, c.error);
    }
  }
  write_file(path, "{");
  expect_error_prefix(cm::read_commit_manifest(path), "commit manifest is corrupt: ");
}

TEST_F(CommitManifestTest, MissingFileOrDirectoryIsAbsent) {
  auto missing = cm::read_commit_manifest(root() / "none.commit.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  fs::create_directories(root() / "dir.commit.json");
  auto dir = cm::read_commit_manifest(root() / "dir.commit.json");
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->has_value());
}

TEST(CommitManifestAccessors, GenerationAppliedLsnAndStores) {
  struct Case {
    const char* body;
    std::uint64_t generation;
    std::uint64_t applied_lsn;
  } cases[] = {
      {R"({"generation": 7})", 7, 7},
      {R"({"generation": 7, "applied_lsn": 9})", 7, 9},
      {R"({"generation": -1})", 0, 0},
      {R"({"generation": 7.0})", 0, 0},
      {R"({"generation": "7", "applied_lsn": 3})", 0, 3},
      {R"({"generation": 7, "applied_lsn": -3})", 7, 7},
      {R"({})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cm::CommitManifest m{"", J(c.body)};
    EXPECT_EQ(m.generation(), c.generation);
    EXPECT_EQ(m.applied_lsn(), c.applied_lsn);
  }

  cm::CommitManifest m{"", J(R"({"qzann": null, "qzim": {"base": {}}})")};
  EXPECT_EQ(m.store_manifest("qzann"), nullptr);
  EXPECT_EQ(m.store_manifest("qzmv"), nullptr);
  ASSERT_NE(m.store_manifest("qzim"), nullptr);
  EXPECT_TRUE(m.store_manifest("qzim")->is_object());
}

TEST(CommitManifestPaths, BaseFileNames) {
  const fs::path root = "/data/idx";
  EXPECT_EQ(cm::base_qzim_path(root, "main", 3), fs::path("/data/idx/main.gen/g3.qzim"));
  EXPECT_EQ(cm::base_json_path(root, "k", 0), fs::path("/data/idx/k.gen/g0.json"));
  EXPECT_EQ(cm::base_qzmv_path(root, "k", 12), fs::path("/data/idx/k.gen/g12.qzmv"));
  EXPECT_EQ(cm::base_qzann_path(root, "k", 1), fs::path("/data/idx/k.gen/g1.qzann"));
  EXPECT_EQ(cm::base_qzlex_path(root, "k", 1), fs::path("/data/idx/k.gen/g1.qzlex"));
  EXPECT_EQ(cm::base_qztext_path(root, "k", 18446744073709551615u),
            fs::path("/data/idx/k.gen/g18446744073709551615.qztext"));
}

}  // namespace
