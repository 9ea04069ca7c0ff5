// The sync sidecar "{key}.nimbrook": the exact file the writer produces, the checksum payload,
// and every check that makes the reader report a file as corrupt.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "nimbrook_core/sync_state.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace ss = nimbrook_core::sync_state;
using nimbrook_core::SnapRef;

ss::SyncState example_state() {
  // Arguments are index key, remote, base and updated_unix; the SnapRef takes snapshot "s" before
  // logical "l", matching the payload below.
  return ss::SyncState{"docs", "/r", SnapRef{"s", "l", std::nullopt, std::nullopt, 3}, 5};
}

// The checksum input: compact JSON with members sorted, nulls written out and no "sha256" member.
const std::string kExamplePayload =
    R"({"base":{"generation":3,"lexical_id":null,"logical_id":"l","snapshot_id":"s",)"
    R"("text_id":null},"index_key":"docs","remote":"/r","schema_version":1,"updated_unix":5})";

// Compared member by member so a failure names the member that differs.
void expect_same_state(const ss::SyncState& a, const ss::SyncState& b) {
  EXPECT_EQ(a.index_key, b.index_key);
  EXPECT_EQ(a.remote, b.remote);
  EXPECT_EQ(a.base.snapshot_id, b.base.snapshot_id);
  EXPECT_EQ(a.base.logical_id, b.base.logical_id);
  EXPECT_EQ(a.base.text_id, b.base.text_id);
  EXPECT_EQ(a.base.lexical_id, b.base.lexical_id);
  EXPECT_EQ(a.base.generation, b.base.generation);
  EXPECT_EQ(a.updated_unix, b.updated_unix);
}

TEST(SyncStatePayload, ChecksumPayloadExample) {
  // Set ids appear as strings in the places the nulls held.
  EXPECT_EQ(veskan_core::json::compact(ss::payload_json(example_state())), kExamplePayload);
  ss::SyncState with_ids = example_state();
  with_ids.base.text_id = "t";
  with_ids.base.lexical_id = "x";
  EXPECT_EQ(veskan_core::json::compact(ss::payload_json(with_ids)),
            R"({"base":{"generation":3,"lexical_id":"x","logical_id":"l","snapshot_id":"s",)"
            R"("text_id":"t"},"index_key":"docs","remote":"/r","schema_version":1,)"
            R"("updated_unix":5})");
}

class SidecarTest : public TempDir {
 protected:
  // Writes `doc` as the sidecar of `key` and reads it back.
  ss::SidecarRead rewrite_and_read(const Json& doc, const std::string& key = "docs") {
    // Writes pretty JSON, so each case also checks that the reader accepts a layout other than
    // compact.
    write_file(root() / (key + ".nimbrook"), veskan_core::json::pretty(doc));
    auto read = ss::read_sync_state(root(), key);
    EXPECT_TRUE(read.has_value()) << read.error().display();
    // On a failed read the expectation above records the failure and a default SidecarRead is
    // returned, so the caller's checks still run.
    return read.value_or(ss::SidecarRead{});
  }
  Json written_example() {
    EXPECT_TRUE(ss::write_sync_state(root(), example_state()).has_value());
    // The writer's own file, parsed, is the starting point that each case damages.
    return J(read_file(root() / "docs.nimbrook"));
  }
};

TEST_F(SidecarTest, WriterProducesPrettyJsonWithThePayloadChecksum) {
  // Neither directory exists yet, so the writer must create the missing parents.
  const fs::path dir = root() / "not" / "yet";
  expect_ok(ss::write_sync_state(dir, example_state()));
  // The file is pretty JSON with two-space indent and sorted keys, "sha256" sits in its sorted
  // place and holds sha() of kExamplePayload, and there is no trailing newline.
  EXPECT_EQ(read_file(dir / "docs.nimbrook"),
            "{\n"
            "  \"base\": {\n"
            "    \"generation\": 3,\n"
            "    \"lexical_id\": null,\n"
            "    \"logical_id\": \"l\",\n"
            "    \"snapshot_id\": \"s\",\n"
            "    \"text_id\": null\n"
            "  },\n"
            "  \"index_key\": \"docs\",\n"
            "  \"remote\": \"/r\",\n"
            "  \"schema_version\": 1,\n"
            "  \"sha256\": \"" +
                sha(kExamplePayload) +
                "\",\n"
                "  \"updated_unix\": 5\n"
                "}");
  // Only the sidecar: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto read = ss::read_sync_state(dir, "docs");
  expect_ok(read);
  EXPECT_FALSE(read->corrupt);
  ASSERT_TRUE(read->state.has_value());
  expect_same_state(*read->state, example_state());
}

TEST_F(SidecarTest, RoundTripWithIdsAndReplacement) {
  // The remote is carried as an opaque string, here an s3 URL with a fragment.
  ss::SyncState state{"k", "s3://b/p#endpoint=http://h:1", SnapRef{"snap", "log", "t", "x", 9},
                      1700000000};
  expect_ok(ss::write_sync_state(root(), example_state()));
  expect_ok(ss::write_sync_state(root(), state));
  // Writing the same key again must replace the existing file rather than fail.
  expect_ok(ss::write_sync_state(root(), state));  // replaces its own file
  auto read = ss::read_sync_state(root(), "k");
  expect_ok(read);
  ASSERT_TRUE(read->state.has_value());
  expect_same_state(*read->state, state);
  // The other key's file is untouched.
  auto docs = ss::read_sync_state(root(), "docs");
  expect_ok(docs);
  ASSERT_TRUE(docs->state.has_value());
  expect_same_state(*docs->state, example_state());
  // Exactly the two sidecars remain, with no leftover temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);
}

TEST_F(SidecarTest, NeverRecordedIsAbsentNotCorrupt) {
  // Both a missing file and a missing directory read as absent, neither an error nor corrupt.
  for (const fs::path& dir : {root(), root() / "missing" / "dir"}) {
    SCOPED_TRACE(dir);
    auto read = ss::read_sync_state(dir, "docs");
    expect_ok(read);
    EXPECT_FALSE(read->state.has_value());
    EXPECT_FALSE(read->corrupt);
  }
}

TEST_F(SidecarTest, LayoutAndUnknownMembersDoNotMatter) {
  Json doc = written_example();
  // Unknown members at the top level and inside base are ignored and not fed into the checksum,
  // and a compact layout reads the same as the pretty one.
  doc["comment"] = "ignored, and not part of the checksum";
  doc["base"]["extra"] = J("[1, 2]");
  write_file(root() / "docs.nimbrook", veskan_core::json::compact(doc));
  auto read = ss::read_sync_state(root(), "docs");
  expect_ok(read);
  EXPECT_FALSE(read->corrupt);
  ASSERT_TRUE(read->state.has_value());
  expect_same_state(*read->state, example_state());
}

struct CorruptionCase {
  const char* name;
  std::function<void(Json&)> damage;
  // Recompute "sha256" over the damaged payload, so only the check under test can object.
  bool recompute_checksum;
};

// Applies the writer's rule, sha() of the compact document without "sha256", so the stored
// checksum matches the damaged content.
void recompute(Json& doc) {
  Json payload = doc;
  payload.erase("sha256");
  doc["sha256"] = sha(veskan_core::json::compact(payload));
}

TEST_F(SidecarTest, EveryCheckMakesTheFileCorrupt) {
  // Cases with false keep the writer's checksum, so a changed value must be caught against it, and
  // the checksum itself must be a string in the case written. Cases with true carry a correct
  // checksum, so the other checks alone must reject them: schema_version must be the integer 1,
  // snapshot and logical ids non-empty strings, text and lexical ids null or non-empty strings,
  // generation and updated_unix non-negative integers, and index_key equal to the key being read.
  const CorruptionCase cases[] = {
      {"remote changed", [](Json& d) { d["remote"] = "/s"; }, false},
      {"snapshot id changed", [](Json& d) { d["base"]["snapshot_id"] = "S"; }, false},
      {"logical id changed", [](Json& d) { d["base"]["logical_id"] = "m"; }, false},
      {"text id set", [](Json& d) { d["base"]["text_id"] = "t"; }, false},
      {"generation changed", [](Json& d) { d["base"]["generation"] = 4; }, false},
      {"updated changed", [](Json& d) { d["updated_unix"] = 6; }, false},
      {"upper-case checksum",
       [](Json& d) {
         std::string s = d["sha256"].get<std::string>();
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["sha256"] = s;
       },
       false},
      {"checksum missing", [](Json& d) { d.erase("sha256"); }, false},
      {"checksum not a string", [](Json& d) { d["sha256"] = 1; }, false},
      {"schema version 2", [](Json& d) { d["schema_version"] = 2; }, true},
      {"schema version 1.0", [](Json& d) { d["schema_version"] = 1.0; }, true},
      {"schema version \"1\"", [](Json& d) { d["schema_version"] = "1"; }, true},
      {"schema version missing", [](Json& d) { d.erase("schema_version"); }, true},
      {"base missing", [](Json& d) { d.erase("base"); }, true},
      {"base not an object", [](Json& d) { d["base"] = J("[]"); }, true},
      {"index key not a string", [](Json& d) { d["index_key"] = 1; }, true},
      {"remote not a string", [](Json& d) { d["remote"] = nullptr; }, true},
      {"empty snapshot id", [](Json& d) { d["base"]["snapshot_id"] = ""; }, true},
      {"empty logical id", [](Json& d) { d["base"]["logical_id"] = ""; }, true},
      {"logical id missing", [](Json& d) { d["base"].erase("logical_id"); }, true},
      {"negative generation", [](Json& d) { d["base"]["generation"] = -1; }, true},
      {"float generation", [](Json& d) { d["base"]["generation"] = 3.0; }, true},
      {"string generation", [](Json& d) { d["base"]["generation"] = "3"; }, true},
      {"generation missing", [](Json& d) { d["base"].erase("generation"); }, true},
      {"text id missing", [](Json& d) { d["base"].erase("text_id"); }, false},
      {"lexical id missing", [](Json& d) { d["base"].erase("lexical_id"); }, false},
      {"empty text id", [](Json& d) { d["base"]["text_id"] = ""; }, true},
      {"numeric lexical id", [](Json& d) { d["base"]["lexical_id"] = 7; }, true},
      {"object text id", [](Json& d) { d["base"]["text_id"] = Json::object(); }, true},
      {"negative updated", [](Json& d) { d["updated_unix"] = -5; }, true},
      {"float updated", [](Json& d) { d["updated_unix"] = 5.5; }, true},
      {"updated missing", [](Json& d) { d.erase("updated_unix"); }, true},
      {"index key of another key", [](Json& d) { d["index_key"] = "other"; }, true},
      {"top level not an object", [](Json& d) { d = J("[1]"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = written_example();
    c.damage(doc);
    // The checksum is recomputed after the damage, never before, so it covers the damaged values.
    if (c.recompute_checksum) recompute(doc);
    const ss::SidecarRead read = rewrite_and_read(doc);
    // A corrupt file is still a successful read: the flag is set and no state is returned.
    EXPECT_TRUE(read.corrupt);
    EXPECT_FALSE(read.state.has_value());
  }
}

TEST_F(SidecarTest, UnparsableFilesAreCorrupt) {
  // Text that does not parse as one JSON value, including an empty file or trailing data, is
  // reported as corrupt rather than as an error.
  for (const char* text : {"", "{", "not json", "{\"a\": 1} trailing", "\xFF"}) {
    SCOPED_TRACE(text);
    write_file(root() / "docs.nimbrook", text);
    auto read = ss::read_sync_state(root(), "docs");
    expect_ok(read);
    EXPECT_TRUE(read->corrupt);
    EXPECT_FALSE(read->state.has_value());
  }
}

TEST_F(SidecarTest, NullIdsAreValidAndAFileCopiedToAnotherKeyIsCorrupt) {
  Json doc = written_example();
  doc["base"]["text_id"] = nullptr;  // already null: still valid
  EXPECT_FALSE(rewrite_and_read(doc).corrupt);
  // Recorded for "docs", read for "b": the checksum is right but the key is not.
  const ss::SidecarRead copied = rewrite_and_read(doc, "b");
  EXPECT_TRUE(copied.corrupt);
  EXPECT_FALSE(copied.state.has_value());
}

TEST_F(SidecarTest, ReadAndWriteFailures) {
  // A directory at the sidecar path is an I/O error carrying the OS message, not corruption; it
  // stays in place for the blocked write below.
  fs::create_directories(root() / "docs.nimbrook");
  expect_error(ss::read_sync_state(root(), "docs"), Kind::Io, "Is a directory (os error 21)");

  // The expected message is built with quote() from the exact paths; key "../x" places the sidecar
  // one level above root.
  const std::string escape = "path " + nimbrook_core::quote((root() / "../x.nimbrook").native()) +
                             " escapes store root " + nimbrook_core::quote(root().native());
  expect_error(ss::read_sync_state(root(), "../x"), Kind::Integrity, escape);
  ss::SyncState outside = example_state();
  outside.index_key = "../x";
  // Writing is refused with the same message, and the next line checks that no file appeared
  // outside the root.
  expect_error(ss::write_sync_state(root(), outside), Kind::Integrity, escape);
  EXPECT_FALSE(fs::exists(root().parent_path() / "x.nimbrook"));

  // The sidecar's place is taken by a directory: the rename fails, nothing is left behind.
  auto blocked = ss::write_sync_state(root(), example_state());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, Kind::Io);
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);

  write_file(root() / "file", "x");
  // A regular file where a parent directory is needed makes the write fail with an I/O error.
  auto no_dir = ss::write_sync_state(root() / "file" / "sub", example_state());
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind, Kind::Io);
}

}  // namespace
