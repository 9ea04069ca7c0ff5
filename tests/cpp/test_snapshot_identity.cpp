// Snapshot identity: the pointer document of a body, the snapshot id it records, and the
// logical id shared by full and redacted copies of one generation.
#include <gtest/gtest.h>

#include <string>

#include "nimbrook_core/snapshot_identity.hpp"
#include "sync_fixtures.hpp"
#include "veskan_core/storage/commit_manifest.hpp"
#include "veskan_core/storage/util.hpp"

namespace {

using namespace sync_fixtures;
namespace si = nimbrook_core::snapshot_identity;
namespace util = veskan_core::storage::util;

TEST(PointerDocument, IsTheCommitManifestOfTheBody) {
  const Json body = J(R"({"index_key": "k", "generation": 3, "name": "\u00e9", "qztext": null})");
  auto doc = si::pointer_document(body);
  expect_ok(doc);
  EXPECT_EQ(*doc, "{\"body\":" + util::py_canonical_json(body) + ",\"body_sha256\":\"" +
                      util::body_sha256(body) + "\",\"schema_version\":1}");
  auto back = veskan_core::storage::parse_commit_manifest(*doc);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(veskan_core::json::equal(back->body, body));

  auto id = si::identity_from_document(*doc);
  expect_ok(id);
  EXPECT_EQ(*id, util::body_sha256(body));

  expect_error(si::pointer_document(J("[1, 2]")), Kind::Core,
               "CorruptStore: commit manifest body must be a JSON object");
}

TEST(IdentityFromDocument, TakesTheRecordedDigestWithoutCheckingIt) {
  struct Case {
    const char* document;
    std::string result;  // an id, or the error text
    bool ok;
  } cases[] = {
      {R"({"body_sha256": "abc"})", "abc", true},
      {R"({"body": 1, "body_sha256": "abc", "schema_version": 9})", "abc", true},
      {"[1]", "engine-written pointer document carries no body_sha256", false},
      {R"({"body_sha256": ""})", "engine-written pointer document carries no body_sha256", false},
      {R"({"body_sha256": 5})", "engine-written pointer document carries no body_sha256", false},
      {R"({"body": {}})", "engine-written pointer document carries no body_sha256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto got = si::identity_from_document(c.document);
    if (c.ok) {
      expect_ok(got);
      EXPECT_EQ(*got, c.result);
    } else {
      expect_error(got, Kind::Integrity, c.result);
    }
  }
  auto bad = si::identity_from_document("{\"body_sha256\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::Integrity);
  EXPECT_TRUE(
      bad.error().display().starts_with("engine-written pointer document failed to parse: "))
      << bad.error().display();
}

TEST(LogicalId, SharedByFullAndRedactedCopies) {
  const Json full = J(R"({"index_key": "k", "generation": 2, "qztext": {"base": {"sha256": "t"}},
                          "qzlex": {"base": {"sha256": "x"}}, "json": {"base": {}}})");
  Json text_redacted = full;
  text_redacted["qztext"] = nullptr;
  Json redacted = text_redacted;
  redacted["qzlex"] = nullptr;
  Json without_members = full;
  without_members.erase("qztext");
  without_members.erase("qzlex");

  auto id = si::logical_id(full);
  expect_ok(id);
  EXPECT_EQ(*id, util::body_sha256(redacted));
  for (const Json& copy : {text_redacted, redacted, without_members}) {
    auto other = si::logical_id(copy);
    expect_ok(other);
    EXPECT_EQ(*other, *id);
  }
  // The snapshot id of a body without the members differs from its logical id.
  EXPECT_NE(util::body_sha256(without_members), *id);

  Json other_generation = full;
  other_generation["generation"] = 3;
  auto different = si::logical_id(other_generation);
  expect_ok(different);
  EXPECT_NE(*different, *id);

  expect_error(si::logical_id(J("\"body\"")), Kind::Core,
               "CorruptStore: commit manifest body must be a JSON object");
}

}  // namespace
