/*
 * Tests text::load and text::check, which read a base document file plus the delta segments a
 * manifest lists, in a temporary store directory from StoreDir. The fixture writes the base as a
 * schema-version-2 envelope holding a "documents" object. It writes each segment into the delta
 * directory beside the base under a unique name, and builds a manifest entry for it with seq, file
 * name and digest. The tests cover the order in which segments apply, a missing base, the exact
 * error text for bad bases, manifests and segments, and whether check reaches the same verdict as
 * load, including on randomly damaged files.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/text_store.hpp"

namespace {

using namespace storage_fixtures;
namespace text = veskan_core::storage::text_store;
namespace json = veskan_core::json;

class TextStoreTest : public StoreDir {
 protected:
  // The base file name here, with ".qztext-delta" appended, gives the segment directory that the
  // DeltaDirectory test expects from text::delta_dir.
  fs::path base() const { return root() / "g2.qztext"; }
  fs::path delta(std::string_view name) const {
    return root() / "g2.qztext.qztext-delta" / std::string(name);
  }
  // Writes the base and returns its digest.
  std::string write_base(const Value& documents, bool compressed = false) {
    // Compression, when asked for, wraps the whole envelope, so the digest returned is of the
    // exact bytes on disk, which is what a manifest's base sha256 is compared against.
    std::string bytes = envelope({{"documents", documents}}, 2);
    if (compressed) bytes = zstd(bytes);
    write_file(base(), bytes);
    return sha(bytes);
  }
  Value add_segment(std::int64_t seq, const std::string& bytes) {
    // The running counter keeps names unique even when two entries share a seq, as the
    // repeated-seq cases need: the third call of a test with seq 5 writes "s5-2".
    const std::string name = "s" + std::to_string(seq) + "-" + std::to_string(count_++);
    write_file(delta(name), bytes);
    // The entry's digest is taken from the bytes as written, so deliberately broken bytes still
    // pass the digest check and fail later in decompression or parsing, which is what the prefix
    // cases in SegmentErrors look for.
    return {{"seq", seq}, {"file_name", name}, {"sha256", sha(bytes)}};
  }
  Value add_segment(std::int64_t seq, const Value& body, bool compressed = false) {
    const std::string bytes = envelope(body, 2);
    return add_segment(seq, compressed ? zstd(bytes) : bytes);
  }
  // The default empty base digest is used by SegmentErrors and CheckAgreesWithLoad, whose
  // expectations show that load then raises no base checksum error.
  Value manifest(const Value& deltas, const std::string& base_sha = "") const {
    return {{"schema_version", 2}, {"base", {{"sha256", base_sha}}}, {"deltas", deltas}};
  }
  void expect_check_agrees(const Value* manifest) {
    // Both entry points get the same base path and manifest, so any difference in their verdicts
    // shows up as a test failure.
    expect_same_verdict(text::load(base(), manifest), text::check(base(), manifest));
  }

 private:
  int count_ = 0;
};

TEST_F(TextStoreTest, AppliesSegmentsInOrder) {
  const std::string base_sha = write_base({{"a", "alpha"}, {"b", "beta"}, {"n", 5}}, true);
  // Traced: seq 0 deletes "a" and skips the absent id "missing" and the non-string 3, then upserts
  // c and d. Seq 5 deletes c and upserts it again as "gamma2". Seq 9 has a string "deleted" and an
  // array "upserted", so it changes nothing and "b" survives.
  const Value deltas = Value::array(
      {add_segment(0, J(R"({"deleted": ["a", "missing", 3], "upserted": {"c": "gamma", "d": 1}})"),
                   true),
       add_segment(5, J(R"({"deleted": ["c"], "upserted": {"c": "gamma2"}})")),
       add_segment(9, J(R"({"deleted": "b", "upserted": ["x"]})"))});
  const Value m = manifest(deltas, base_sha);
  auto documents = text::load(base(), &m);
  ASSERT_TRUE(documents.has_value()) << documents.error().message;
  // Non-string values, the base's 5 and the segment's 1, come out as empty strings rather than
  // being dropped or causing an error.
  const text::DocumentMap expected = {{"b", "beta"}, {"c", "gamma2"}, {"d", ""}, {"n", ""}};
  EXPECT_EQ(*documents, expected);
}

// Each manifest here would be rejected if a base existed: a null one, one with schema version 9
// and a missing segment, and one that is not an object. The empty result therefore shows that the
// missing base is detected before the manifest is looked at.
TEST_F(TextStoreTest, MissingBaseReadsEmptyWhateverTheManifest) {
  const Value m = J(R"({"schema_version": 9, "deltas": [{"seq": 0, "file_name": "nope"}]})");
  const Value not_object = J("[]");
  for (const Value* manifest : {static_cast<const Value*>(nullptr), &m, &not_object}) {
    auto documents = text::load(base(), manifest);
    ASSERT_TRUE(documents.has_value());
    EXPECT_TRUE(documents->empty());
  }
}

TEST_F(TextStoreTest, WithoutManifestNoSegmentIsRead) {
  write_base({{"a", "alpha"}});
  // The junk file would fail as a corrupt segment if read, so success shows that a null manifest
  // means only the base is read.
  write_file(delta("junk"), "junk");
  auto documents = text::load(base(), nullptr);
  ASSERT_TRUE(documents.has_value());
  EXPECT_EQ(*documents, (text::DocumentMap{{"a", "alpha"}}));
}

TEST_F(TextStoreTest, BaseFileErrors) {
  const Value body = {{"documents", {{"a", "x"}}}};
  const Value array_body = J("[1]");
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool prefix = false;
  };
  // Cases marked prefix expect the message to be followed by parser or decompressor detail. Note
  // that a float 2.0 version counts as unsupported, and that a body without body_sha256 fails the
  // checksum rather than being accepted.
  const std::vector<Case> cases = {
      {"not JSON", "{", "document text base is corrupt: ", true},
      {"truncated zstd frame", zstd(envelope(body, 2)).substr(0, 10),
       "document text base could not be decompressed: ", true},
      {"not an object", "[]", "document text base must be a JSON object"},
      {"schema version 1", envelope(body, 1), "unsupported document text base schema version"},
      {"schema version 2.0", envelope(body, 2, {{"schema_version", 2.0}}),
       "unsupported document text base schema version"},
      {"body missing", R"({"schema_version": 2, "body_sha256": ""})",
       "document text base body is missing"},
      {"body an array", envelope(array_body, 2), "document text base body must be a JSON object"},
      {"body checksum wrong", envelope(body, 2, {{"body_sha256", sha("x")}}),
       "document text base failed checksum"},
      {"body checksum missing", json::compact(Value{{"schema_version", 2}, {"body", body}}),
       "document text base failed checksum"},
      {"documents missing", envelope(Value::object(), 2),
       "document text base documents must be an object"},
      {"documents an array", envelope({{"documents", Value::array()}}, 2),
       "document text base documents must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same base file, and no manifest is given, so only base parsing and
    // checking are exercised.
    write_file(base(), c.bytes);
    auto documents = text::load(base(), nullptr);
    if (c.prefix) {
      expect_error_prefix(documents, c.message);
    } else {
      expect_error(documents, c.message);
    }
    expect_check_agrees(nullptr);
  }
}

// Unlike load, which returns an empty map for a missing base, this reader reports an absent file
// as a read error, and it accepts only the schema version passed in.
TEST_F(TextStoreTest, WrappedMapTakesTheExpectedSchemaVersion) {
  write_file(base(), envelope({{"documents", {{"a", "x"}}}}, 1));
  EXPECT_TRUE(text::read_wrapped_document_map(base(), 1).has_value());
  expect_error(text::read_wrapped_document_map(base(), 2),
               "unsupported document text base schema version");
  expect_error_prefix(text::read_wrapped_document_map(root() / "absent", 1),
                      "document text base could not be read: ");
}

TEST_F(TextStoreTest, ManifestErrors) {
  const std::string base_sha = write_base({{"a", "x"}});
  struct Case {
    const char* name;
    Value manifest;
    std::string message;
  };
  // A missing schema_version gives the same message as a wrong one. A base digest that differs
  // from the base file fails before any segment is considered.
  const std::vector<Case> cases = {
      {"not an object", J("[]"), "document text manifest must be a JSON object"},
      {"schema version 1",
       {{"schema_version", 1}},
       "unsupported document text manifest schema version"},
      {"schema version missing", Value::object(),
       "unsupported document text manifest schema version"},
      {"base digest differs",
       {{"schema_version", 2}, {"base", {{"sha256", sha("x")}}}},
       "document text base failed manifest checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(text::load(base(), &c.manifest), c.message);
    expect_check_agrees(&c.manifest);
  }
  // A manifest with no "deltas" member is accepted once its base digest matches.
  const Value ok = {{"schema_version", 2}, {"base", {{"sha256", base_sha}}}};
  EXPECT_TRUE(text::load(base(), &ok).has_value());
}

TEST_F(TextStoreTest, SegmentErrors) {
  write_base({{"a", "x"}});
  const Value body = {{"upserted", {{"b", "y"}}}};
  const Value good = add_segment(0, body);
  // Takes the entry by value, so each case gets a modified copy and good itself stays valid for
  // later cases.
  auto with = [](Value entry, const Value& changes) {
    for (const auto& [k, v] : changes.items()) entry[k] = v;
    return entry;
  };
  // Wraps raw bytes as a seq 1 segment whose digest matches, so the failure comes from the
  // content, not the checksum.
  auto seg = [&](const std::string& bytes) { return add_segment(1, bytes); };
  struct Case {
    const char* name;
    Value deltas;
    std::string message;
    bool prefix = false;
  };
  // Seqs must strictly increase: 0,0 and 0,5,5 are both out of order. For segments, an empty or
  // absent digest fails the checksum, and so does an upper-case copy of the right digest, so the
  // comparison is case-sensitive. A body that is an array is reported as missing, not as the wrong
  // kind.
  const std::vector<Case> cases = {
      {"entry not an object", Value::array({"s"}),
       "document text delta manifest entry must be a JSON object"},
      {"repeated seq", Value::array({good, with(good, {{"seq", 0}})}),
       "document text manifest has out-of-order segments"},
      {"0, 5, 5", Value::array({good, with(good, {{"seq", 5}}), with(good, {{"seq", 5}})}),
       "document text manifest has out-of-order segments"},
      {"missing file", Value::array({with(good, {{"file_name", "gone"}})}),
       "document text segment is missing: gone"},
      {"path in the file name", Value::array({with(good, {{"file_name", "x/y"}})}),
       "document text segment is missing: x/y"},
      {"empty digest", Value::array({with(good, {{"sha256", ""}})}),
       "document text segment failed checksum: " + good["file_name"].get<std::string>()},
      {"no digest", Value::array({Value{{"seq", 0}, {"file_name", good["file_name"]}}}),
       "document text segment failed checksum: " + good["file_name"].get<std::string>()},
      {"upper-case digest",
       Value::array({with(good, {{"sha256",
                                  [&] {
                                    // Upper-cases the hex digest of the good segment, which
                                    // differs from the stored digest only in letter case.
                                    std::string s = good["sha256"].get<std::string>();
                                    for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
                                    return s;
                                  }()}})}),
       "document text segment failed checksum: " + good["file_name"].get<std::string>()},
      {"not JSON", Value::array({seg("{")}), "document text segment is corrupt: ", true},
      {"truncated zstd", Value::array({seg(zstd(envelope(body, 2)).substr(0, 9))}),
       "document text segment could not be decompressed: ", true},
      {"not an object", Value::array({seg("3")}), "document text segment must be a JSON object"},
      {"schema version 1", Value::array({seg(envelope(body, 1))}),
       "unsupported document text segment schema version"},
      {"body an array", Value::array({seg(envelope(J("[]"), 2))}),
       "document text segment body is missing"},
      {"body missing", Value::array({seg(R"({"schema_version": 2})")}),
       "document text segment body is missing"},
      {"body checksum", Value::array({seg(envelope(body, 2, {{"body_sha256", sha("")}}))}),
       "document text segment failed checksum"},
      {"second segment bad", Value::array({good, seg(envelope(body, 3))}),
       "unsupported document text segment schema version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a manifest with an empty base digest, so only the delta entries can cause the
    // error.
    const Value m = manifest(c.deltas);
    auto documents = text::load(base(), &m);
    if (c.prefix) {
      expect_error_prefix(documents, c.message);
    } else {
      expect_error(documents, c.message);
    }
    expect_check_agrees(&m);
  }
}

// check() reads bases and segments without building the map where it can; on engine-written
// and damaged files, plain or compressed, as base or as segment, it must agree with load().
TEST_F(TextStoreTest, CheckAgreesWithLoad) {
  // A fixed seed makes every run go through the same 300 rounds, so a failing round number can be
  // replayed.
  std::mt19937 rng(1216);
  // Returns a value from 0 to n-1, for example pick(6) is one of 0..5.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Value documents = Value::object();
    // Writes up to three documents with ids d0 to d5. A repeated id overwrites the earlier one,
    // and about one value in six is the non-string 3.
    for (int d = pick(4); d > 0; --d) {
      documents["d" + std::to_string(pick(6))] = pick(6) == 0 ? Value(3) : Value("caf\u00e9 \"t\"");
    }
    const Value segment_body = {{"deleted", Value::array({"d1"})}, {"upserted", documents}};
    // The first body is a base whose "documents" is, about one time in eight, the integer 1
    // instead of an object. The second body is a segment that deletes d1 and upserts the same
    // documents.
    for (const Value& body : {Value{{"documents", pick(8) == 0 ? Value(1) : documents}}, segment_body}) {
      // The envelope is built in canonical form with a correct body checksum, then passed through
      // maybe_damaged before half the time being compressed.
      std::string bytes = maybe_damaged(
          json::canonical(Value{
              {"body", body}, {"body_sha256", util::body_sha256(body)}, {"schema_version", 2}}),
          rng);
      if (pick(2) == 0) bytes = zstd(bytes);
      // Clearing the directory each time keeps an earlier round's base or segments from affecting
      // this one.
      fs::remove_all(root());
      // Only the segment body has "upserted", so the bytes go into a segment over an empty base.
      // Otherwise they become the base itself with no deltas.
      if (body.contains("upserted")) {
        write_base(Value::object());
        const Value m = manifest(Value::array({add_segment(0, bytes)}));
        expect_check_agrees(&m);
      } else {
        write_file(base(), bytes);
        const Value m = manifest(Value::array());
        expect_check_agrees(&m);
      }
      // Stops at the first fatal failure instead of repeating it for the remaining rounds.
      if (HasFatalFailure()) return;
    }
  }
}

// Deletes within one segment are applied before its upserts, so an id that is both deleted and
// upserted ends up with the new value.
TEST_F(TextStoreTest, DeleteAndUpsertOfOneIdKeepsTheUpsert) {
  write_base({{"a", "old"}});
  const Value m = manifest(
      Value::array({add_segment(0, J(R"({"deleted": ["a"], "upserted": {"a": "new"}})"))}));
  auto documents = text::load(base(), &m);
  ASSERT_TRUE(documents.has_value());
  EXPECT_EQ(*documents, (text::DocumentMap{{"a", "new"}}));
}

TEST(TextStorePaths, DeltaDirectory) {
  // The delta directory keeps the base's parent directory and appends ".qztext-delta" to the full
  // file name, extension included.
  EXPECT_EQ(text::delta_dir("/i/k.gen/g3.qztext"), fs::path("/i/k.gen/g3.qztext.qztext-delta"));
}

}  // namespace
