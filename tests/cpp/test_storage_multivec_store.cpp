/*
 * Tests the multi-vector store loader. A base file of framed document blobs, plus any delta
 * segments a manifest lists, is read into a map of records keyed by document id. The MultiVecTest
 * fixture writes base and delta files into a temporary store directory. It also builds manifest
 * entries whose digests match the bytes written, so each case can spoil exactly one field. The
 * tests cover how later specs and segments replace or delete records, how loosely typed fields
 * fall back to defaults, and the exact error message for each malformed prefix, header, spec,
 * blob, manifest or segment.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/multivec_store.hpp"

namespace {

using namespace storage_fixtures;
namespace mv = veskan_core::storage::multivec_store;
namespace json = veskan_core::json;

// Record bytes are vectors, while the fixtures describe blob contents as text, so comparisons go
// through this conversion.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The spec starts with the id and then takes every member of extra, so extra can add dtype or
// patch_count or replace a member of the same name, id included.
Blob doc(std::string id, std::string bytes, const Value& extra = Value::object()) {
  Value spec = {{"id", std::move(id)}};
  for (const auto& [k, v] : extra.items()) spec[k] = v;
  return {spec, std::move(bytes)};
}

// The loader expects the base at g1.qzmv and each delta under the sibling directory that delta_dir
// derives by appending .qzmv-delta, as the DeltaDirectory test shows.
class MultiVecTest : public StoreDir {
 protected:
  fs::path base() const { return root() / "g1.qzmv"; }
  fs::path delta(std::string_view name) const {
    return root() / "g1.qzmv.qzmv-delta" / std::string(name);
  }
  // Writes one delta file and returns the manifest entry that describes it. The running counter
  // keeps names unique, so several segments may share a seq (seg below always uses 1) without
  // overwriting each other. The digest covers the exact bytes written, so the entry validates
  // unless a case edits it.
  Value add_segment(std::int64_t seq, const std::string& bytes) {
    const std::string name = "d" + std::to_string(seq) + "-" + std::to_string(count_++);
    write_file(delta(name), bytes);
    return {{"seq", seq}, {"file_name", name}, {"sha256", sha(bytes)}};
  }
  // The default empty base digest lets the cases in ManifestAndSegmentErrors pass the base check
  // and reach their delta errors. The base digest differs case shows that a wrong non-empty digest
  // is refused.
  Value manifest(const Value& deltas, const std::string& base_sha = "") const {
    return {{"schema_version", 1}, {"base", {{"sha256", base_sha}}}, {"deltas", deltas}};
  }

 private:
  // Shared by every add_segment call within one test and never reset.
  int count_ = 0;
};

TEST_F(MultiVecTest, LoadsBaseAndAppliesDeltas) {
  // The base lists a twice. The later spec, with bytes A2 and no dtype, replaces the earlier one
  // outright, so neither f16 nor the patch count of 2 survives. Its patch_count of 2.5 reads as 0,
  // c's negative patch_count is not an error, and the trailing bytes after the last blob are
  // ignored.
  const std::string base_bytes =
      blob_file("EEMVB001", "documents",
                {doc("a", "AAAA", {{"dtype", "f16"}, {"patch_count", 2}}), doc("b", "BB"),
                 doc("c", "", {{"patch_count", -3}}), doc("a", "A2", {{"patch_count", 2.5}})},
                Value::object(), "trailing bytes");
  write_file(base(), base_bytes);
  // Segment 0 both rewrites b and lists b among its deletions, yet b ends with NEWB, so a
  // segment's deletions do not remove its own upserts. The non-string 3 and the unknown zz are
  // skipped. Segment 1 deletes d, which segment 0 added, leaving only a and b.
  const Value deltas = Value::array({
      add_segment(0,
                  blob_file("EEMVD001", "documents",
                            {doc("b", "NEWB", {{"dtype", 7}, {"patch_count", 4}}), doc("d", "D")},
                            {{"deleted", {"b", "c", 3, "zz"}}})),
      add_segment(1, blob_file("EEMVD001", "documents", {}, {{"deleted", {"d"}}})),
  });
  const Value m = manifest(deltas, sha(base_bytes));
  auto records = mv::load(base(), &m);
  ASSERT_TRUE(records.has_value()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  const mv::MultiVecRecord& a = records->at("a");
  EXPECT_EQ(a.bytes, bytes_of("A2"));
  EXPECT_EQ(a.dtype, "");
  EXPECT_EQ(a.patch_count, 0u);
  const mv::MultiVecRecord& b = records->at("b");
  EXPECT_EQ(b.bytes, bytes_of("NEWB"));
  // The segment gave dtype 7, which is not a string, so it reads as empty while patch_count 4 is
  // kept.
  EXPECT_EQ(b.dtype, "");
  EXPECT_EQ(b.patch_count, 4u);
}

TEST_F(MultiVecTest, ReadSegmentKeepsFieldsAsWritten) {
  write_file(base(),
             blob_file("EEMVB001", "documents",
                       {doc("x", "xyz", {{"dtype", "bf16"}, {"patch_count", 9}}), doc("e", "")}));
  // read_segment returns one file's header and records with no manifest or deltas applied. The
  // magic selects the file kind accepted, and the label words the errors.
  auto file = mv::read_segment(base(), mv::kBaseMagic, "multi-vector base");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->header.at("schema_version"), 1);
  EXPECT_EQ(file->records.at("x").dtype, "bf16");
  EXPECT_EQ(file->records.at("x").patch_count, 9u);
  EXPECT_EQ(file->records.at("x").bytes, bytes_of("xyz"));
  EXPECT_TRUE(file->records.at("e").bytes.empty());

  // A documents member that is an object rather than an array yields no records instead of an
  // error.
  write_file(base(), framed("EEMVB001", R"({"schema_version": 1, "documents": {"a": 1}})", ""));
  auto no_documents = mv::read_segment(base(), mv::kBaseMagic, "multi-vector base");
  ASSERT_TRUE(no_documents.has_value());
  EXPECT_TRUE(no_documents->records.empty());
}

TEST_F(MultiVecTest, FileErrors) {
  const std::string base_text = base().string();
  // Frames a base whose header lists one spec, followed by whatever blob bytes are given, so a
  // case can make the spec and the blob disagree.
  auto with_spec = [](const Value& spec, std::string_view blobs) {
    return framed("EEMVB001",
                  json::compact(Value{{"schema_version", 1}, {"documents", Value::array({spec})}}),
                  blobs);
  };
  // Matches the blob ab exactly; each case built through changed alters one member of it.
  const Value good_spec = {{"id", "a"}, {"nbytes", 2}, {"sha256", sha("ab")}};
  auto changed = [&](const Value& changes) {
    Value spec = good_spec;
    for (const auto& [k, v] : changes.items()) spec[k] = v;
    return spec;
  };
  Value no_nbytes = good_spec;
  no_nbytes.erase("nbytes");
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool prefix = false;
  };
  // The overflow case sets the header length to 2^64-8. Added to the 16-byte prefix (8-byte magic
  // plus 8-byte length), that wraps to 8, which is under the 18-byte file size, yet truncation
  // must still be reported. An nbytes of 2.0 is refused like a missing count, and a null sha256 is
  // reported as a failed checksum.
  const std::vector<Case> cases = {
      {"shorter than the prefix", "EEMVB001", "not a multi-vector base: " + base_text},
      {"delta magic in the base", framed("EEMVD001", R"({"schema_version":1})", ""),
       "not a multi-vector base: " + base_text},
      {"header past the end", "EEMVB001" + le64(100) + "{}",
       "multi-vector base header is truncated"},
      {"header length that overflows",
       "EEMVB001" + le64(std::numeric_limits<std::uint64_t>::max() - 7) + "{}",
       "multi-vector base header is truncated"},
      {"header not JSON", framed("EEMVB001", "{]", ""),
       "multi-vector base header is corrupt: ", true},
      {"header an array", framed("EEMVB001", "[]", ""), "multi-vector base must be a JSON object"},
      {"schema version 2", framed("EEMVB001", R"({"schema_version":2})", ""),
       "unsupported multi-vector base schema version"},
      {"spec not an object", framed("EEMVB001", R"({"schema_version":1,"documents":["a"]})", ""),
       "multi-vector document spec must be a JSON object"},
      {"empty id", with_spec(changed({{"id", ""}}), "ab"),
       "multi-vector base document is missing its id"},
      {"id not a string", with_spec(changed({{"id", 1}}), "ab"),
       "multi-vector base document is missing its id"},
      {"nbytes missing", with_spec(no_nbytes, "ab"),
       "multi-vector base document byte count is missing"},
      {"nbytes negative", with_spec(changed({{"nbytes", -2}}), "ab"),
       "multi-vector base document byte count is missing"},
      {"nbytes fractional", with_spec(changed({{"nbytes", 2.0}}), "ab"),
       "multi-vector base document byte count is missing"},
      {"blob cut short", with_spec(good_spec, "a"), "multi-vector base document blob is truncated"},
      {"nbytes that overflows",
       with_spec(changed({{"nbytes", std::numeric_limits<std::uint64_t>::max()}}), "ab"),
       "multi-vector base document blob is truncated"},
      {"blob digest differs", with_spec(good_spec, "ac"),
       "multi-vector base document a failed checksum"},
      {"blob digest missing", with_spec(changed({{"sha256", nullptr}}), "ab"),
       "multi-vector base document a failed checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(base(), c.bytes);
    // No manifest is given, so each error comes from reading the base file alone.
    auto records = mv::load(base(), nullptr);
    if (c.prefix) {
      expect_error_prefix(records, c.message);
    } else {
      expect_error(records, c.message);
    }
  }
}

TEST_F(MultiVecTest, DuplicateSpecsMustBothBeValid) {
  // The first a is valid and the second carries a digest of other text. The load fails on the
  // second, so every spec is verified, not only the one that would be kept.
  write_file(base(), blob_file("EEMVB001", "documents",
                               {doc("a", "one"), doc("a", "two", {{"sha256", sha("other")}})}));
  expect_error(mv::load(base(), nullptr), "multi-vector base document a failed checksum");
}

TEST_F(MultiVecTest, ManifestAndSegmentErrors) {
  const std::string base_bytes = blob_file("EEMVB001", "documents", {doc("a", "x")});
  write_file(base(), base_bytes);
  const std::string good_bytes = blob_file("EEMVD001", "documents", {doc("b", "y")});
  // good is seq 0, while base_magic and every seg entry use seq 1. This is harmless because each
  // manifest below lists only one entry, apart from the deliberate repeat of good.
  const Value good = add_segment(0, good_bytes);
  const std::string good_name = good["file_name"].get<std::string>();
  const Value base_magic = add_segment(1, blob_file("EEMVB001", "documents", {}));
  auto seg = [&](const std::string& bytes) { return add_segment(1, bytes); };
  struct Case {
    const char* name;
    Value manifest;
    std::string message;
  };
  // A repeated seq 0 is reported as out of order, so seqs must rise strictly. The missing-file
  // entry has no sha256 and is reported as missing. An empty digest on a present file counts as a
  // mismatch. Errors inside a segment say segment rather than base, and a segment header without
  // schema_version is unsupported.
  const std::vector<Case> cases = {
      {"manifest not an object", J("[]"), "multi-vector manifest must be a JSON object"},
      {"manifest schema 2",
       {{"schema_version", 2}},
       "unsupported multi-vector manifest schema version"},
      {"base digest differs",
       {{"schema_version", 1}, {"base", {{"sha256", sha("")}}}},
       "multi-vector base failed manifest checksum"},
      {"entry not an object", manifest(Value::array({1})),
       "multi-vector delta manifest entry must be a JSON object"},
      {"seq out of order", manifest(Value::array({good, good})),
       "multi-vector manifest has out-of-order segments"},
      {"missing file", manifest(Value::array({{{"seq", 0}, {"file_name", "nope"}}})),
       "multi-vector segment is missing: nope"},
      {"empty digest",
       manifest(Value::array({{{"seq", 0}, {"file_name", good_name}, {"sha256", ""}}})),
       "multi-vector segment failed checksum: " + good_name},
      {"base magic in a delta", manifest(Value::array({base_magic})),
       "not a multi-vector segment: " +
           (delta(base_magic["file_name"].get<std::string>())).string()},
      {"delta blob damaged",
       manifest(Value::array(
           {seg(blob_file("EEMVD001", "documents", {doc("z", "q", {{"sha256", sha("r")}})}))})),
       "multi-vector segment document z failed checksum"},
      {"delta header schema", manifest(Value::array({seg(framed("EEMVD001", "{}", ""))})),
       "unsupported multi-vector segment schema version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(mv::load(base(), &c.manifest), c.message);
  }
}

TEST_F(MultiVecTest, MissingBaseReadsEmpty) {
  // ManifestAndSegmentErrors shows an array manifest is an error, yet here load succeeds: with no
  // base file it returns an empty map without rejecting the manifest.
  const Value m = J("[]");
  auto records = mv::load(base(), &m);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

TEST(MultiVecPaths, DeltaDirectory) {
  EXPECT_EQ(mv::delta_dir("/k.gen/g1.qzmv"), fs::path("/k.gen/g1.qzmv.qzmv-delta"));
  // The suffix is appended to the whole path text, so a path ending in a slash yields a directory
  // named .qzmv-delta inside it.
  EXPECT_EQ(mv::delta_dir("/k.gen/"), fs::path("/k.gen/.qzmv-delta"));
}

}  // namespace
