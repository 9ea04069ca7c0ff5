// Transfer policy: which payload stores a push leaves out, and how a redacted body says so.
#include <gtest/gtest.h>

#include "nimbrook_core/transfer_policy.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
using nimbrook_core::TransferPolicy;

// Each case pairs a policy with a body: an excluded store's member becomes null even when the body
// lacked it, kept stores and other members such as "json" stay as they are, and a body that is not
// an object comes back unchanged.
TEST(RedactBody, NullsExactlyTheExcludedStores) {
  const Json with_stores = J(R"({"index_key": "k", "generation": 4, "document_count": 9,
                                 "qztext": {"base": {}}, "qzlex": {"base": {}},
                                 "json": {"base": {}}})");
  // A body without store members, showing that exclusion adds null members rather than only
  // overwriting present ones.
  const Json without_stores = J(R"({"index_key": "k", "generation": 4})");
  struct Case {
    const char* name;
    Json body;
    // Braced as {first, second}: the cases show the first flag lets qztext travel and the second
    // qzlex, while false leaves that store out.
    TransferPolicy policy;
    Json expected;
  } cases[] = {
      {"both travel", with_stores, {true, true}, with_stores},
      {"both travel, members absent", without_stores, {true, true}, without_stores},
      {"text left out", with_stores, {false, true},
       J(R"({"index_key": "k", "generation": 4, "document_count": 9, "qztext": null,
             "qzlex": {"base": {}}, "json": {"base": {}}})")},
      {"lexicon left out", with_stores, {true, false},
       J(R"({"index_key": "k", "generation": 4, "document_count": 9, "qztext": {"base": {}},
             "qzlex": null, "json": {"base": {}}})")},
      {"both left out, members added", without_stores, {false, false},
       J(R"({"index_key": "k", "generation": 4, "qztext": null, "qzlex": null})")},
      {"not an object", J(R"([{"qztext": 1}])"), {false, false}, J(R"([{"qztext": 1}])")},
      {"null body", J("null"), {false, false}, J("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = c.policy.redact_body(c.body);
    // equal ignores member order, so a structurally equal result passes, and the dump shows the
    // actual body on failure.
    EXPECT_TRUE(veskan_core::json::equal(got, c.expected)) << got.dump();
  }
}

}  // namespace
