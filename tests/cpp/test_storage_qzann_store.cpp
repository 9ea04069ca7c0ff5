/*
 * Tests the index loader, which reads a JSON envelope holding a schema version, a body digest and
 * a body with algorithm, dim, calibration fingerprint and postings. The loader returns an error,
 * an absent index or the parsed index. Each test writes the envelope with envelope() and loads it
 * under the fixture's schema-1 manifest, or under manifests passed to load_validated. The cases
 * fix which body fields are strict (fingerprint, postings) and which fall back to defaults (dim,
 * algorithm).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/qzann_store.hpp"

namespace {

using namespace storage_fixtures;
namespace ann = veskan_core::storage::qzann_store;
namespace json = veskan_core::json;

// The first cluster repeats c1 and the second is empty. LoadsIndex expects both kept as written,
// so postings are neither deduplicated nor pruned.
const Value kBody = J(R"({"algorithm": "ivf", "dim": 768, "calibration_fingerprint": 42,
                          "postings": [["c1", "c2", "c1"], []]})");

class QzannTest : public StoreDir {
 protected:
  fs::path base() const { return root() / "g1.qzann"; }
  // A schema-1 manifest with no base digest, so load reads the file without comparing its bytes to
  // a digest.
  const Value manifest_ = {{"schema_version", 1}};
};

TEST_F(QzannTest, LoadsIndex) {
  write_file(base(), envelope(kBody, 1));
  auto loaded = ann::load(base(), &manifest_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // load yields an expected holding an optional index, hence two checks: first no error, then an
  // index present.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->algorithm, "ivf");
  EXPECT_EQ((*loaded)->dim, 768u);
  EXPECT_EQ((*loaded)->calibration_fingerprint, 42u);
  EXPECT_EQ((*loaded)->postings, (ann::Postings{{"c1", "c2", "c1"}, {}}));
}

TEST_F(QzannTest, AbsentWithoutManifestOrFile) {
  auto no_file = ann::load(base(), &manifest_);
  ASSERT_TRUE(no_file.has_value());
  EXPECT_FALSE(no_file->has_value());
  // With a manifest but no file, the result is absent rather than an error. Without a manifest the
  // file is not parsed at all, so even text that is not JSON gives an absent index.
  write_file(base(), "not even JSON");
  auto no_manifest = ann::load(base(), nullptr);
  ASSERT_TRUE(no_manifest.has_value());
  EXPECT_FALSE(no_manifest->has_value());
}

TEST_F(QzannTest, FieldReadingRules) {
  struct Case {
    const char* name;
    Value changes;        // merged over kBody; a null member is removed
    std::string message;  // empty: loads
    // Defaults to 0, not kBody's 768, so every successful case that keeps a usable dim sets one
    // both in changes and here, for example 3 in the largest fingerprint case.
    std::uint64_t dim = 0;
    std::uint64_t fingerprint = 42;
    std::string algorithm = "ivf";
  };
  // dim falls back to 0 when it is zero, fractional, a string, missing or above the signed 64-bit
  // range; only a negative integer is an error. The fingerprint, by contrast, accepts the full
  // unsigned range but refuses negative, fractional (even 1.0) or missing values. A missing or
  // non-string algorithm reads as empty.
  const std::vector<Case> cases = {
      {"dim zero", {{"dim", 0}}, ""},
      {"dim fractional", {{"dim", 2.5}}, ""},
      {"dim a string", {{"dim", "768"}}, ""},
      {"dim missing", {{"dim", nullptr}}, ""},
      {"dim above the signed range", {{"dim", 18446744073709551615u}}, ""},
      {"dim negative", {{"dim", -1}}, "qzann index base has a negative dim"},
      {"largest fingerprint",
       {{"calibration_fingerprint", 18446744073709551615u}, {"dim", 3}},
       "",
       3,
       18446744073709551615u},
      {"negative fingerprint",
       {{"calibration_fingerprint", -1}},
       "qzann index base is missing calibration_fingerprint"},
      {"fractional fingerprint",
       {{"calibration_fingerprint", 1.0}},
       "qzann index base is missing calibration_fingerprint"},
      {"missing fingerprint",
       {{"calibration_fingerprint", nullptr}},
       "qzann index base is missing calibration_fingerprint"},
      {"algorithm missing", {{"algorithm", nullptr}, {"dim", 4}}, "", 4, 42, ""},
      {"algorithm a number", {{"algorithm", 1}, {"dim", 4}}, "", 4, 42, ""},
      {"postings missing",
       {{"postings", nullptr}},
       "qzann index postings must be an array of clusters"},
      {"postings an object",
       {{"postings", Value::object()}},
       "qzann index postings must be an array of clusters"},
      {"postings empty", {{"postings", Value::array()}, {"dim", 1}}, "", 1},
      {"cluster a string",
       {{"postings", {"c1"}}},
       "qzann index cluster must be an array of chunk ids"},
      {"chunk id a number",
       {{"postings", J(R"([["c1", 2]])")}},
       "qzann index chunk id must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value body = kBody;
    for (const auto& [k, v] : c.changes.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    write_file(base(), envelope(body, 1));
    auto loaded = ann::load(base(), &manifest_);
    if (!c.message.empty()) {
      expect_error(loaded, c.message);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->dim, c.dim);
    EXPECT_EQ((*loaded)->calibration_fingerprint, c.fingerprint);
    EXPECT_EQ((*loaded)->algorithm, c.algorithm);
  }
}

TEST_F(QzannTest, EnvelopeErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool prefix = false;
  };
  // The checksum case hands envelope a body_sha256 taken over empty text, so only the digest
  // disagrees with an otherwise valid body.
  const std::vector<Case> cases = {
      {"not JSON", "{", "qzann index base is corrupt: ", true},
      {"not an object", "[]", "qzann index base must be a JSON object"},
      {"schema version 2", envelope(kBody, 2), "unsupported qzann index base schema version"},
      {"body missing", R"({"schema_version": 1})", "qzann index base body is missing"},
      {"checksum differs", envelope(kBody, 1, {{"body_sha256", sha("")}}),
       "qzann index base failed checksum"},
      {"body an array", envelope(J("[]"), 1), "qzann index base body must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(base(), c.bytes);
    auto loaded = ann::load(base(), &manifest_);
    if (c.prefix) {
      expect_error_prefix(loaded, c.message);
    } else {
      expect_error(loaded, c.message);
    }
  }
}

TEST_F(QzannTest, ValidatedLoadChecksTheManifestFirst) {
  // The manifest digest in the matching case covers the whole file as written, envelope included.
  const std::string bytes = envelope(kBody, 1);
  write_file(base(), bytes);
  struct Case {
    const char* name;
    Value manifest;
    std::string message;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"matching digest", {{"schema_version", 1}, {"base", {{"sha256", sha(bytes)}}}}, ""},
      {"no base member", {{"schema_version", 1}}, ""},
      {"schema version 2",
       {{"schema_version", 2}},
       "unsupported qzann index manifest schema version"},
      {"not an object", J("null"), "qzann index manifest must be a JSON object"},
      {"digest differs",
       {{"schema_version", 1}, {"base", {{"sha256", sha("")}}}},
       "qzann index base failed manifest checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = ann::load_validated(base(), c.manifest);
    if (c.message.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_TRUE(loaded->has_value());
    } else {
      expect_error(loaded, c.message);
    }
  }
  fs::remove(base());
  // With the file removed, a manifest that names a digest fails with the path and a
  // could-not-be-read message. One without a base member yields an absent index instead.
  const Value with_digest = {{"schema_version", 1}, {"base", {{"sha256", sha(bytes)}}}};
  expect_error_prefix(ann::load_validated(base(), with_digest),
                      base().string() + " could not be read: ");
  auto absent = ann::load_validated(base(), Value{{"schema_version", 1}});
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
