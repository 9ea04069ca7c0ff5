/*
 * Tests the delta checker for a snapshot whose base file is hashed but never parsed. validate
 * checks the manifest, then the base digest when one is given, then reads each listed segment and
 * sums the row counts declared in the manifest entries. read_delta_segment_payload parses one
 * framed segment into its header and a map from array name to bytes, and requires the four upsert
 * and removal arrays. The fixture writes segments beside g1.qzim and returns manifest entries with
 * matching digests plus any extra members.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/qzim_delta.hpp"

namespace {

using namespace storage_fixtures;
namespace qz = veskan_core::storage::qzim_delta;
namespace json = veskan_core::json;

// The spec carries only the name; cases that need a wrong digest or byte count add those members
// to the spec themselves.
Blob array(std::string name, std::string bytes) {
  return {{{"name", std::move(name)}}, std::move(bytes)};
}

// Every segment must carry these four arrays; removed_stable_ids is empty, which shows a
// zero-length array is accepted.
std::vector<Blob> required_arrays() {
  return {array("upsert_stable_ids", "ids"), array("upsert_codes", "codes"),
          array("upsert_scales", "sc"), array("removed_stable_ids", "")};
}

// The optional trailer follows the last array; CountsSegmentsAndRows shows such trailing bytes are
// tolerated.
std::string segment(std::vector<Blob> arrays, std::string_view trailer = "") {
  return blob_file("EEQZD001", "arrays", std::move(arrays), Value::object(), trailer);
}

class QzimDeltaTest : public StoreDir {
 protected:
  fs::path base() const { return root() / "g1.qzim"; }
  fs::path delta(std::string_view name) const {
    return root() / "g1.qzim.qzim-delta" / std::string(name);
  }
  // Extra members are merged into the returned entry, which is how tests attach upsert_rows and
  // removed_rows. The counter keeps file names unique even when seqs repeat.
  Value add_segment(std::int64_t seq, const std::string& bytes,
                    const Value& extra = Value::object()) {
    const std::string name = "q" + std::to_string(seq) + "-" + std::to_string(count_++);
    write_file(delta(name), bytes);
    Value entry = {{"seq", seq}, {"file_name", name}, {"sha256", sha(bytes)}};
    for (const auto& [k, v] : extra.items()) entry[k] = v;
    return entry;
  }
  // No base member, so validate has no base digest to check.
  Value manifest(const Value& deltas) const { return {{"schema_version", 1}, {"deltas", deltas}}; }

 private:
  int count_ = 0;
};

TEST_F(QzimDeltaTest, CountsSegmentsAndRows) {
  // This text is only hashed against the manifest digest.
  write_file(base(), "opaque base snapshot, never parsed");
  std::vector<Blob> empty_arrays;
  for (const char* name :
       {"upsert_stable_ids", "upsert_codes", "upsert_scales", "removed_stable_ids"}) {
    empty_arrays.push_back(array(name, ""));
  }
  std::vector<Blob> with_extra = required_arrays();
  with_extra.push_back(array("extra", "more"));
  // Seqs 0, 2 and 3 show that gaps are allowed. Row sums come from the manifest entries, not the
  // arrays. upsert_rows 3 + 4 + 1.5 gives 7 because the fractional 1.5 adds nothing, and
  // removed_rows -2 + 6 gives 6 because the negative value is dropped. The first segment has all
  // arrays empty, and the second has an extra named array and a trailer; both pass.
  const Value m = {
      {"schema_version", 1},
      {"base", {{"sha256", sha("opaque base snapshot, never parsed")}}},
      {"deltas", Value::array({add_segment(0, segment(empty_arrays), {{"upsert_rows", 3}}),
                               add_segment(2, segment(with_extra, "trailing"),
                                           {{"upsert_rows", 4}, {"removed_rows", -2}}),
                               add_segment(3, segment(required_arrays()),
                                           {{"upsert_rows", 1.5}, {"removed_rows", 6}})})}};
  auto counts = qz::validate(base(), &m);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(counts->segments, 3u);
  EXPECT_EQ(counts->upsert_rows, 7u);
  EXPECT_EQ(counts->removed_rows, 6u);
}

TEST_F(QzimDeltaTest, WithoutManifestNothingIsRead) {
  // Without a manifest, validate returns zero counts even for a base path that does not exist.
  auto counts = qz::validate(root() / "absent.qzim", nullptr);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->segments, 0u);
  EXPECT_EQ(counts->upsert_rows, 0u);
  EXPECT_EQ(counts->removed_rows, 0u);
}

TEST_F(QzimDeltaTest, RowSumsSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max plus 5 would wrap to 4 in plain unsigned arithmetic; the sum instead stays at max.
  const Value m =
      manifest(Value::array({add_segment(0, segment(required_arrays()), {{"upsert_rows", max}}),
                             add_segment(1, segment(required_arrays()), {{"upsert_rows", 5}})}));
  auto counts = qz::validate(base(), &m);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(counts->upsert_rows, max);
}

TEST_F(QzimDeltaTest, ReadSegmentCopiesArrays) {
  write_file(delta("one"), segment(required_arrays()));
  // Arrays come back keyed by name with their bytes as strings, the empty removal array included.
  // A missing file fails with a generic label rather than the path.
  auto payload = qz::read_delta_segment_payload(delta("one"));
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  EXPECT_EQ(payload->arrays.size(), 4u);
  EXPECT_EQ(payload->arrays.at("upsert_codes"), "codes");
  EXPECT_EQ(payload->arrays.at("removed_stable_ids"), "");
  EXPECT_EQ(payload->header.at("schema_version"), 1);
  expect_error_prefix(qz::read_delta_segment_payload(delta("none")),
                      "Quazel delta segment could not be read: ");
}

TEST_F(QzimDeltaTest, SegmentErrors) {
  const fs::path path = delta("seg");
  // required_but drops one required array, and damaged edits the spec members of one named array,
  // for example to give it a wrong digest or an impossible byte count.
  auto required_but = [](std::string_view skip) {
    std::vector<Blob> out;
    for (auto& blob : required_arrays())
      if (blob.spec["name"] != skip) out.push_back(blob);
    return out;
  };
  auto damaged = [](std::string_view name, const Value& changes) {
    std::vector<Blob> out = required_arrays();
    for (auto& blob : out) {
      if (blob.spec["name"] != name) continue;
      for (const auto& [k, v] : changes.items()) blob.spec[k] = v;
    }
    return out;
  };
  // Adds a fifth array with no name but a correct digest; it is used after the case loop.
  std::vector<Blob> unnamed = required_arrays();
  unnamed.push_back(Blob{{{"sha256", sha("z")}}, "z"});
  std::vector<Blob> no_nbytes = required_arrays();
  // Index 1 is upsert_codes; a byte count given as a string is reported as missing.
  no_nbytes[1].spec["nbytes"] = "5";
  const std::string full = segment(required_arrays());
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool prefix = false;
  };
  // The unnamed case shows array digests are checked during the read even without a name, so its
  // message has an empty name between two spaces. A header whose arrays member is missing or not a
  // list fails on the first required name, upsert_stable_ids. The overflowing byte count is
  // reported as truncation, like the segment cut one byte short.
  const std::vector<Case> cases = {
      {"multi-vector magic", framed("EEMVD001", R"({"schema_version":1})", ""),
       "not a Quazel delta segment: " + path.string()},
      {"too short", "EEQZD0", "not a Quazel delta segment: " + path.string()},
      {"header past the end", "EEQZD001" + le64(17) + "{}",
       "Quazel delta segment header is truncated"},
      {"header not JSON", framed("EEQZD001", "nul", ""),
       "Quazel delta segment header is corrupt: ", true},
      {"header a string", framed("EEQZD001", "\"x\"", ""),
       "Quazel delta segment header must be a JSON object"},
      {"schema version 0", framed("EEQZD001", R"({"schema_version":0,"arrays":[]})", ""),
       "unsupported Quazel delta segment schema version"},
      {"spec not an object", framed("EEQZD001", R"({"schema_version":1,"arrays":[[]]})", ""),
       "Quazel delta array spec must be a JSON object"},
      {"byte count a string", segment(no_nbytes), "Quazel delta array byte count is missing"},
      {"array cut short", full.substr(0, full.size() - 1), "Quazel delta array is truncated"},
      {"byte count that overflows",
       segment(damaged("upsert_codes", {{"nbytes", std::numeric_limits<std::uint64_t>::max()}})),
       "Quazel delta array is truncated"},
      {"array digest differs", segment(damaged("upsert_scales", {{"sha256", sha("")}})),
       "Quazel delta array upsert_scales failed checksum"},
      {"unnamed array digest differs", segment({Blob{{{"sha256", sha("q")}}, "z"}}),
       "Quazel delta array  failed checksum"},
      {"no arrays", framed("EEQZD001", R"({"schema_version":1})", ""),
       "Quazel delta segment is missing upsert_stable_ids"},
      {"arrays not a list", framed("EEQZD001", R"({"schema_version":1,"arrays":{}})", ""),
       "Quazel delta segment is missing upsert_stable_ids"},
      {"without upsert_scales", segment(required_but("upsert_scales")),
       "Quazel delta segment is missing upsert_scales"},
      {"without removed_stable_ids", segment(required_but("removed_stable_ids")),
       "Quazel delta segment is missing removed_stable_ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    auto read = qz::read_delta_segment_payload(path);
    if (c.prefix) {
      expect_error_prefix(read, c.message);
    } else {
      expect_error(read, c.message);
    }
  }
  // An unnamed extra array passes the segment read but not validation.
  write_file(path, segment(unnamed));
  EXPECT_TRUE(qz::read_delta_segment_payload(path).has_value());
  const Value m = manifest(Value::array({add_segment(0, segment(unnamed))}));
  expect_error(qz::validate(base(), &m), "Quazel delta array is missing its name");
}

TEST_F(QzimDeltaTest, ManifestErrors) {
  write_file(base(), "base");
  const Value good = add_segment(0, segment(required_arrays()));
  const std::string good_name = good["file_name"].get<std::string>();
  struct Case {
    const char* name;
    Value manifest;
    std::string message;
  };
  // A schema_version of 1.0 is refused like a missing one, so the version must be an integer, and
  // a repeated seq 0 shows seqs must rise strictly. The damaged case keeps 20 bytes, which leaves
  // 4 after the 8-byte magic and 8-byte length. validate therefore reads each segment's contents
  // and reports the header as truncated.
  const std::vector<Case> cases = {
      {"not an object", J("[]"), "Quazel delta manifest must be a JSON object"},
      {"schema version missing", J(R"({"deltas": []})"),
       "unsupported Quazel delta manifest schema version"},
      {"schema version 1.0", J(R"({"schema_version": 1.0})"),
       "unsupported Quazel delta manifest schema version"},
      {"base digest differs",
       {{"schema_version", 1}, {"base", {{"sha256", sha("")}}}},
       "Quazel base snapshot failed manifest checksum"},
      {"entry not an object", manifest(Value::array({"x"})),
       "Quazel delta manifest entry must be a JSON object"},
      {"seq out of order", manifest(Value::array({good, good})),
       "Quazel delta manifest has out-of-order segments"},
      {"file missing", manifest(Value::array({{{"seq", 0}, {"file_name", "gone"}}})),
       "Quazel delta segment is missing: gone"},
      {"empty digest",
       manifest(Value::array({{{"seq", 0}, {"file_name", good_name}, {"sha256", ""}}})),
       "Quazel delta segment failed checksum: " + good_name},
      {"segment damaged",
       manifest(Value::array({add_segment(1, segment(required_arrays()).substr(0, 20))})),
       "Quazel delta segment header is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base file exists here, and only the base digest differs case gives a digest for it.
    auto counts = qz::validate(base(), &c.manifest);
    expect_error(counts, c.message);
  }
  // The base snapshot is needed only when the manifest gives its digest.
  fs::remove(base());
  const Value with_digest = {{"schema_version", 1}, {"base", {{"sha256", sha("base")}}}};
  expect_error_prefix(qz::validate(base(), &with_digest), base().string() + " could not be read: ");
  const Value no_digest = manifest(Value::array({good}));
  // Without a base digest the segment still validates while the base file is absent, counting one
  // segment.
  auto counts = qz::validate(base(), &no_digest);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(counts->segments, 1u);
}

}  // namespace
