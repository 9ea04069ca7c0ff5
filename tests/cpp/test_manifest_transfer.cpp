// Generation export between two stores: what is copied, in which order, what the report says,
// and that the destination pointer is replaced only by a swap against the body read before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nimbrook_core/local_artifact_store.hpp"
#include "nimbrook_core/manifest_transfer.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace mt = nimbrook_core::manifest_transfer;
using nimbrook_core::LocalArtifactStore;

// key "k", generation 4, epoch 2: json (base + 2 deltas), qzim (base), qztext (base + delta),
// qzlex (base).
BodyBuilder sample(std::uint64_t generation = 4) {
  BodyBuilder b("k", generation, 2);
  b.store("json", "journal base", {{"seg-1", "journal one"}, {"seg-2", "journal two"}})
      .store("qzim", "vectors")
      .store("qztext", "texts", {{"t-1", "more text"}})
      .store("qzlex", "lexicon");
  return b;
}

std::uint64_t total_size(const std::vector<Artifact>& list) {
  std::uint64_t n = 0;
  for (const auto& a : list) n += a.bytes.size();
  return n;
}

TEST(Export, EmptyDestinationGetsEveryArtifactThenThePointer) {
  const BodyBuilder b = sample();
  MemoryStore source, destination;
  source.put_all(b.artifacts());
  source.pointers["k"] = b.body();

  auto report = mt::export_generation_with_body(source, destination, "k", true, true);
  expect_ok(report);
  EXPECT_EQ(report->index_key, "k");
  EXPECT_EQ(report->generation, 4u);
  EXPECT_EQ(report->artifacts_written, b.artifacts().size());
  EXPECT_EQ(report->artifacts_skipped, 0u);
  EXPECT_EQ(report->bytes_written, total_size(b.artifacts()));
  EXPECT_TRUE(report->pointer_published);
  EXPECT_TRUE(veskan_core::json::equal(report->body, b.body()));

  for (const auto& a : b.artifacts()) EXPECT_EQ(destination.artifacts[a.name], a.bytes) << a.name;
  ASSERT_EQ(destination.pointers.count("k"), 1u);
  EXPECT_TRUE(veskan_core::json::equal(destination.pointers["k"], b.body()));

  // Pointer read first, every artifact next, the swap last; the destination is never probed.
  ASSERT_FALSE(destination.calls.empty());
  EXPECT_EQ(destination.calls.front(), "read_pointer k");
  EXPECT_EQ(destination.calls.back(), "swap k");
  EXPECT_EQ(destination.count_calls("write "), b.artifacts().size());
  EXPECT_EQ(destination.count_calls("contains"), 0u);
  EXPECT_EQ(source.count_calls("contains"), 0u);
}

TEST(Export, RepeatedExportCopiesNothingAndDoesNotPublish) {
  const BodyBuilder b = sample();
  MemoryStore source, destination;
  source.put_all(b.artifacts());
  source.pointers["k"] = b.body();
  expect_ok(mt::export_generation_with_body(source, destination, "k", true, true));
  source.calls.clear();
  destination.calls.clear();

  auto again = mt::export_generation_with_body(source, destination, "k", true, true);
  expect_ok(again);
  EXPECT_EQ(again->artifacts_written, 0u);
  EXPECT_EQ(again->artifacts_skipped, b.artifacts().size());
  EXPECT_EQ(again->bytes_written, 0u);
  EXPECT_FALSE(again->pointer_published);
  EXPECT_EQ(destination.calls, std::vector<std::string>{"read_pointer k"});
  EXPECT_EQ(source.calls, std::vector<std::string>{"read_pointer k"});
}

TEST(Export, PolicyRedactsPayloadStores) {
  const BodyBuilder b = sample();
  struct Case {
    bool text;
    bool lexical;
  } cases[] = {{false, false}, {false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text) + std::to_string(c.lexical));
    MemoryStore source, destination;
    source.put_all(b.artifacts());
    source.pointers["k"] = b.body();
    auto report = mt::export_generation_with_body(source, destination, "k", c.text, c.lexical);
    expect_ok(report);

    Json expected = b.body();
    if (!c.text) expected["qztext"] = nullptr;
    if (!c.lexical) expected["qzlex"] = nullptr;
    EXPECT_TRUE(veskan_core::json::equal(report->body, expected));
    EXPECT_TRUE(veskan_core::json::equal(destination.pointers["k"], expected));

    std::uint64_t expected_count = 0;
    for (const auto& a : b.artifacts()) {
      const bool is_text = a.name.find(".qztext") != std::string::npos;
      const bool is_lex = a.name.find(".qzlex") != std::string::npos;
      const bool travels = (!is_text || c.text) && (!is_lex || c.lexical);
      expected_count += travels ? 1 : 0;
      EXPECT_EQ(destination.artifacts.count(a.name), travels ? 1u : 0u) << a.name;
      EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(), "read_bytes " + a.name),
                travels ? 1 : 0)
          << a.name;
    }
    EXPECT_EQ(report->artifacts_written, expected_count);
    EXPECT_EQ(report->artifacts_skipped, 0u);
  }
}

TEST(Export, SourceWithoutPointerIsNotFoundAfterTheDestinationWasRead) {
  MemoryStore source, destination;
  destination.pointers["a\"b"] = J(R"({"index_key": "a\"b", "generation": 1})");
  expect_error(mt::export_generation_with_body(source, destination, "a\"b", true, true),
               Kind::NotFound,
               "artifact \"no committed generation to export for index key \\\"a\\\\\\\"b\\\"\" "
               "not found");
  EXPECT_EQ(destination.calls, std::vector<std::string>{"read_pointer a\"b"});
}

TEST(Export, DamagedSourceArtifactStopsBeforeThePointer) {
  const BodyBuilder b = sample();
  MemoryStore source, destination;
  source.put_all(b.artifacts());
  source.pointers["k"] = b.body();
  const std::string damaged = "k.gen/g2.qzim";
  source.artifacts[damaged] = "tampered";
  auto report = mt::export_generation_with_body(source, destination, "k", true, true);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, Kind::Integrity);
  EXPECT_TRUE(report.error().display().starts_with("artifact \"k.gen/g2.qzim\" failed checksum"))
      << report.error().display();
  EXPECT_EQ(destination.count_calls("swap"), 0u);
  EXPECT_TRUE(destination.pointers.empty());
  // Artifacts before the damaged one stay behind, unreferenced; nothing after it was read.
  EXPECT_EQ(destination.artifacts.count("k.gen/g2.json"), 1u);
  EXPECT_EQ(source.count_calls("read_bytes k.gen/g2.qztext"), 0u);
}

TEST(Export, MissingSourceArtifactStopsBeforeThePointer) {
  const BodyBuilder b = sample();
  MemoryStore source, destination;
  source.put_all(b.artifacts());
  source.artifacts.erase("k.gen/g2.qzlex");
  source.pointers["k"] = b.body();
  expect_error(mt::export_generation_with_body(source, destination, "k", true, true),
               Kind::NotFound, "artifact \"k.gen/g2.qzlex\" not found");
  EXPECT_TRUE(destination.pointers.empty());
}

TEST(Export, BytesWrittenCountsRecordedSizes) {
  BodyBuilder b("k", 1, 1);
  b.store("json", "four").store("qzim", "seven!!");
  Json body = b.body();
  body["json"]["base"].erase("file_bytes");
  body["qzim"]["base"]["file_bytes"] = 1000u;
  MemoryStore source, destination;
  source.put_all(b.artifacts());
  auto report = mt::export_generation_pinned(source, destination, "k", true, true, body,
                                             std::nullopt);
  expect_ok(report);
  EXPECT_EQ(report->bytes_written, 1000u);
  EXPECT_EQ(report->artifacts_written, 2u);
}

TEST(Export, DestinationJudgedByItsPointerBodyAlone) {
  // The destination's pointer pins generation 3; its artifacts are not actually present. Only
  // what the new body adds over the pinned body is sent, and nothing is probed.
  const BodyBuilder old_gen = sample(3);
  BodyBuilder new_gen = sample(5);
  new_gen.store("qzmv", "multi");
  MemoryStore source, destination;
  source.put_all(new_gen.artifacts());
  destination.pointers["k"] = old_gen.body();

  auto report = mt::export_generation_pinned(source, destination, "k", true, true, new_gen.body(),
                                             old_gen.body());
  expect_ok(report);
  EXPECT_EQ(report->artifacts_written, 1u);
  EXPECT_EQ(report->artifacts_skipped, new_gen.artifacts().size() - 1);
  EXPECT_EQ(destination.artifacts.size(), 1u);
  EXPECT_EQ(destination.artifacts.count("k.gen/g2.qzmv"), 1u);
  EXPECT_TRUE(report->pointer_published);
  EXPECT_EQ(report->generation, 5u);
  EXPECT_EQ(destination.count_calls("contains"), 0u);
  EXPECT_EQ(destination.count_calls("read_pointer"), 0u);
}

TEST(Export, PublishesWhenOnlyTheNumberKindDiffers) {
  const BodyBuilder b = sample();
  Json float_generation = b.body();
  float_generation["generation"] = 4.0;
  MemoryStore source, destination;
  destination.pointers["k"] = float_generation;
  auto report = mt::export_generation_pinned(source, destination, "k", true, true, b.body(),
                                             float_generation);
  expect_ok(report);
  EXPECT_TRUE(report->pointer_published);
  EXPECT_EQ(report->artifacts_written, 0u);
  EXPECT_TRUE(veskan_core::json::equal(destination.pointers["k"], b.body()));
}

TEST(Export, InventoryRefusalsEndTheExportBeforeAnyCopy) {
  const BodyBuilder b = sample();
  Json unknown = b.body();
  unknown["extra"] = J(R"({"base": {}})");
  Json other_key = b.body();
  other_key["index_key"] = "other";
  struct Case {
    const char* name;
    Json source_body;
    std::optional<Json> destination_body;
  } cases[] = {
      {"unknown store in the source", unknown, std::nullopt},
      {"source body of another key", other_key, std::nullopt},
      {"unknown store in the destination", b.body(), unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore source, destination;
    source.put_all(b.artifacts());
    auto report = mt::export_generation_pinned(source, destination, "k", true, true,
                                               c.source_body, c.destination_body);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind, Kind::Integrity);
    EXPECT_TRUE(source.calls.empty());
    EXPECT_TRUE(destination.calls.empty());
  }
}

// A destination whose pointer is moved by a rival writer right after this export read it: the
// rival's swap happens between our read and our swap.
class RivalWriterStore : public nimbrook_core::ArtifactStore {
 public:
  RivalWriterStore(nimbrook_core::ArtifactStore& inner, Json rival_body)
      : inner_(inner), rival_body_(std::move(rival_body)) {}

  nimbrook_core::Result<nimbrook_core::Bytes> read_bytes(const std::string& name) override {
    return inner_.read_bytes(name);
  }
  nimbrook_core::Result<void> write_bytes_if_absent(const std::string& name,
                                                    std::string_view bytes,
                                                    const std::string& expected) override {
    return inner_.write_bytes_if_absent(name, bytes, expected);
  }
  nimbrook_core::Result<bool> contains(const std::string& name) override {
    return inner_.contains(name);
  }
  nimbrook_core::Result<std::optional<Json>> read_pointer(const std::string& key) override {
    auto seen = inner_.read_pointer(key);
    if (seen) {
      auto moved = inner_.compare_and_swap_pointer(key, *seen, rival_body_);
      EXPECT_TRUE(moved.has_value());
    }
    return seen;
  }
  nimbrook_core::Result<void> compare_and_swap_pointer(const std::string& key,
                                                       const std::optional<Json>& expected,
                                                       const Json& new_body) override {
    return inner_.compare_and_swap_pointer(key, expected, new_body);
  }

 private:
  nimbrook_core::ArtifactStore& inner_;
  Json rival_body_;
};

class ExportToDirectory : public TempDir {};

TEST_F(ExportToDirectory, PointerMovedBetweenReadAndSwapIsAConflict) {
  const BodyBuilder ours = sample(4);
  const Json rival = J(R"({"index_key": "k", "generation": 9})");
  MemoryStore source;
  source.put_all(ours.artifacts());
  source.pointers["k"] = ours.body();
  LocalArtifactStore local(root() / "remote");
  RivalWriterStore destination(local, rival);

  expect_error(mt::export_generation_with_body(source, destination, "k", true, true),
               Kind::PointerConflict,
               "pointer \"k\" compare-and-swap failed: expected generation None, found Some(9)");
  auto kept = local.read_pointer("k");
  expect_ok(kept);
  ASSERT_TRUE(kept->has_value());
  EXPECT_TRUE(veskan_core::json::equal(**kept, rival));
  // The copied artifacts are on the destination, unreferenced.
  for (const auto& a : ours.artifacts()) {
    EXPECT_EQ(read_file(root() / "remote" / a.name), a.bytes) << a.name;
  }
}

TEST_F(ExportToDirectory, RivalMovingAnExistingPointerIsAConflictToo) {
  const BodyBuilder first = sample(4);
  const BodyBuilder second = sample(6);
  const Json rival = J(R"({"index_key": "k", "generation": 5})");
  LocalArtifactStore local(root() / "remote");
  expect_ok(local.compare_and_swap_pointer("k", std::nullopt, first.body()));
  MemoryStore source;
  source.put_all(second.artifacts());
  source.pointers["k"] = second.body();
  RivalWriterStore destination(local, rival);

  expect_error(mt::export_generation_with_body(source, destination, "k", true, true),
               Kind::PointerConflict,
               "pointer \"k\" compare-and-swap failed: expected generation Some(4), found Some(5)");
  auto kept = local.read_pointer("k");
  expect_ok(kept);
  EXPECT_TRUE(veskan_core::json::equal(**kept, rival));
}

TEST_F(ExportToDirectory, CopiesIntoADirectoryAndRepeatsHarmlessly) {
  const BodyBuilder b = sample();
  MemoryStore source;
  source.put_all(b.artifacts());
  source.pointers["k"] = b.body();
  LocalArtifactStore local(root() / "d");
  auto first = mt::export_generation_with_body(source, local, "k", false, true);
  expect_ok(first);
  EXPECT_TRUE(first->pointer_published);
  EXPECT_FALSE(fs::exists(root() / "d" / "k.gen" / "g2.qztext"));
  EXPECT_TRUE(fs::exists(root() / "d" / "k.gen" / "g2.qzlex"));
  auto second = mt::export_generation_with_body(source, local, "k", false, true);
  expect_ok(second);
  EXPECT_FALSE(second->pointer_published);
  EXPECT_EQ(second->artifacts_written, 0u);
}

}  // namespace
