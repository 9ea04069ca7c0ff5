// status::compare_generations: what a push would upload and whether the two ends agree.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nimbrook_core/status.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace gi = nimbrook_core::generation_inventory;
namespace st = nimbrook_core::status;

gi::GenerationInventory inv(const Json& body) {
  auto got = gi::inventory_from_body("k", body);
  EXPECT_TRUE(got.has_value()) << got.error().display();
  return got.value_or(gi::GenerationInventory{});
}

struct Expected {
  std::optional<std::uint64_t> local_generation, remote_generation;
  std::optional<std::uint64_t> local_documents, remote_documents;
  std::optional<std::uint64_t> local_chunks, remote_chunks;
  std::uint64_t artifacts;
  std::uint64_t bytes;
  bool ships_base;
  bool in_sync;
};

struct Case {
  const char* name;
  std::optional<Json> local;
  std::optional<Json> remote;
  Expected expected;
};

TEST(CompareGenerations, Table) {
  BodyBuilder g2("k", 2, 1);
  g2.store("json", "base-bytes", {{"d1", "delta one"}}).store("qzim", "vectors");
  BodyBuilder g3("k", 3, 1);
  g3.store("json", "base-bytes", {{"d1", "delta one"}, {"d2", "delta two!"}})
      .store("qzim", "vectors");
  Json g2_other_counts = g2.body();
  g2_other_counts["document_count"] = 4u;
  const Json empty_generation = J(R"({"index_key": "k", "generation": 1, "document_count": 0})");
  const Json g2_reordered = J(veskan_core::json::pretty(g2.body()));

  const std::uint64_t all_g2 = 10 + 9 + 7;
  const Case cases[] = {
      {"nothing on either end", std::nullopt, std::nullopt,
       {{}, {}, {}, {}, {}, {}, 0, 0, false, true}},
      {"remote only", std::nullopt, g3.body(), {{}, 3, {}, 3, {}, 7, 0, 0, false, true}},
      {"local only", g2.body(), std::nullopt, {2, {}, 3, {}, 7, {}, 3, all_g2, true, false}},
      {"empty local generation, no remote", empty_generation, std::nullopt,
       {1, {}, 0, {}, 0, {}, 0, 0, true, false}},
      {"same body", g2.body(), g2_reordered, {2, 2, 3, 3, 7, 7, 0, 0, false, true}},
      {"same artifacts, other counters", g2_other_counts, g2.body(),
       {2, 2, 4, 3, 7, 7, 0, 0, false, false}},
      {"one new delta", g3.body(), g2.body(), {3, 2, 3, 3, 7, 7, 1, 10, false, false}},
      {"remote ahead", g2.body(), g3.body(), {2, 3, 3, 3, 7, 7, 0, 0, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<gi::GenerationInventory> local, remote;
    if (c.local) local = inv(*c.local);
    if (c.remote) remote = inv(*c.remote);
    const st::StatusReport r =
        st::compare_generations("k", local ? &*local : nullptr, remote ? &*remote : nullptr);
    EXPECT_EQ(r.index_key, "k");
    EXPECT_EQ(r.local_generation, c.expected.local_generation);
    EXPECT_EQ(r.remote_generation, c.expected.remote_generation);
    EXPECT_EQ(r.local_document_count, c.expected.local_documents);
    EXPECT_EQ(r.remote_document_count, c.expected.remote_documents);
    EXPECT_EQ(r.local_chunk_count, c.expected.local_chunks);
    EXPECT_EQ(r.remote_chunk_count, c.expected.remote_chunks);
    EXPECT_EQ(r.artifacts_to_upload, c.expected.artifacts);
    EXPECT_EQ(r.bytes_to_upload, c.expected.bytes);
    EXPECT_EQ(r.ships_base, c.expected.ships_base);
    EXPECT_EQ(r.in_sync, c.expected.in_sync);
    EXPECT_FALSE(r.sidecar_present);
    EXPECT_FALSE(r.sidecar_corrupt);
    EXPECT_FALSE(r.base_generation.has_value());
    EXPECT_FALSE(r.classification.has_value());
  }
}

}  // namespace
