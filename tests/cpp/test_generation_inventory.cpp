// Generation inventory: the artifacts a commit body pins and every refusal, the difference of
// two inventories, the listing of index keys, and the journal manifests of a restored
// generation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nimbrook_core/generation_inventory.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace gi = nimbrook_core::generation_inventory;

// One expected artifact row, compared field by field in expect_artifacts. base_epoch is not a
// member here because the caller passes one epoch that every artifact of the inventory must carry.
struct ExpectedRef {
  std::string name;
  std::string sha256;
  std::string kind;
  std::uint64_t size_bytes;
  bool is_base;
};

// Compares in order, not as a set: inv.artifacts[i] must match refs[i], so these tests also pin
// the order in which the inventory lists stores and deltas.
void expect_artifacts(const gi::GenerationInventory& inv, const std::vector<ExpectedRef>& refs,
                      std::uint64_t epoch) {
  // ASSERT rather than EXPECT, so a length mismatch ends the test before the loop indexes past the
  // end of inv.artifacts.
  ASSERT_EQ(inv.artifacts.size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Tags every failure in this iteration with the expected artifact name, so a failing row can
    // be told apart from the others.
    SCOPED_TRACE(refs[i].name);
    EXPECT_EQ(inv.artifacts[i].name, refs[i].name);
    EXPECT_EQ(inv.artifacts[i].sha256, refs[i].sha256);
    EXPECT_EQ(inv.artifacts[i].kind, refs[i].kind);
    EXPECT_EQ(inv.artifacts[i].size_bytes, refs[i].size_bytes);
    EXPECT_EQ(inv.artifacts[i].is_base, refs[i].is_base);
    EXPECT_EQ(inv.artifacts[i].base_epoch, epoch);
  }
}

// A body with counters but no store sub-manifests, whether the stores are absent or explicitly
// null, yields an inventory with no artifacts. The counters and the whole body are still kept.
TEST(InventoryFromBody, CountersAndNoStores) {
  const std::pair<const char*, const char*> bodies[] = {
      {"no stores", R"({"index_key": "k", "generation": 5, "base_epoch": 2, "document_count": 3,
                        "chunk_count": 9})"},
      {"all stores null", R"({"index_key": "k", "generation": 5, "base_epoch": 2,
                              "document_count": 3, "chunk_count": 9, "json": null, "qzim": null,
                              "qztext": null, "qzlex": null, "qzmv": null, "qzann": null})"},
  };
  for (const auto& [name, text] : bodies) {
    SCOPED_TRACE(name);
    const Json body = J(text);
    // The requested key "k" matches the body's index_key, so no refusal is expected here.
    auto inv = gi::inventory_from_body("k", body);
    expect_ok(inv);
    EXPECT_EQ(inv->index_key, "k");
    EXPECT_TRUE(inv->artifacts.empty());
    EXPECT_EQ(inv->generation, 5u);
    EXPECT_EQ(inv->base_epoch, 2u);
    EXPECT_EQ(inv->document_count, 3u);
    EXPECT_EQ(inv->chunk_count, 9u);
    // The inventory keeps the body itself; json::equal ignores member order, so this checks
    // content, not text.
    EXPECT_TRUE(veskan_core::json::equal(inv->body, body));
  }

  // Counters that are not non-negative integers count as 0.
  auto odd = gi::inventory_from_body(
      "k", J(R"({"index_key": "k", "generation": 2.0, "base_epoch": -3, "document_count": "3"})"));
  // Each counter falls to 0 for its own reason: generation 2.0 is a float, base_epoch -3 is
  // negative, document_count "3" is a string and chunk_count is absent. None of them is refused.
  expect_ok(odd);
  EXPECT_EQ(odd->generation, 0u);
  EXPECT_EQ(odd->base_epoch, 0u);
  EXPECT_EQ(odd->document_count, 0u);
  EXPECT_EQ(odd->chunk_count, 0u);

  // A missing body is not an error: the call succeeds and its value is an empty optional.
  auto none = gi::inventory_from_body("k", std::optional<Json>());
  expect_ok(none);
  EXPECT_FALSE(none->has_value());
}

TEST(InventoryFromBody, SingleBaseAndTheFileNameCheck) {
  // Accepted base file_name forms are absent, equal to the derived name, empty, or not a string.
  // The entry "5" is written as the number 5 rather than a string. Only the g5.json case after the
  // loop is refused.
  for (const char* file_name : std::initializer_list<const char*>{nullptr, "g4.json", "", "5"}) {
    SCOPED_TRACE(file_name ? file_name : "(absent)");
    Json body = J(R"({"index_key": "k", "base_epoch": 4,
                      "json": {"base": {"sha256": "abc", "file_bytes": 10}}})");
    if (file_name) {
      body["json"]["base"]["file_name"] =
          std::string(file_name) == "5" ? Json(5) : Json(std::string(file_name));
    }
    auto inv = gi::inventory_from_body("k", body);
    expect_ok(inv);
    // The path is built as key + ".gen/g" + base_epoch + "." + store, so key k with epoch 4 gives
    // k.gen/g4.json. Size 10 comes from file_bytes.
    expect_artifacts(*inv, {{"k.gen/g4.json", "abc", "json", 10, true}}, 4);
  }
  // With base_epoch 4 the derived name is g4.json, so a non-empty string naming g5.json is an
  // Integrity error quoting both names.
  Json body = J(R"({"index_key": "k", "base_epoch": 4,
                    "json": {"base": {"file_name": "g5.json", "sha256": "abc"}}})");
  expect_error(gi::inventory_from_body("k", body), Kind::Integrity,
               "json base file_name \"g5.json\" does not match the engine-derived name "
               "\"g4.json\"");
}

TEST(InventoryFromBody, EveryStoreInFixedOrderBaseThenDeltas) {
  // Members are given in an order unlike the fixed store order; deltas keep their array order.
  const Json body = J(R"({
    "qzann": {"base": {"sha256": "a0"}, "deltas": [{"file_name": "z", "sha256": "a1"}]},
    "qzmv": {"base": {"sha256": "m0", "file_bytes": 1}},
    "qzlex": {"base": {}, "deltas": [{"file_name": "..x", "file_bytes": 4}]},
    "qztext": {"base": {"sha256": "t0", "file_bytes": -1}, "deltas": {"not": "an array"}},
    "qzim": {"base": {"sha256": 7, "file_bytes": 2.0},
             "deltas": [{"file_name": "d2", "sha256": "i2", "extra": 1},
                        {"file_name": "d1", "sha256": "i1", "file_bytes": 5}]},
    "json": {"base": {"file_name": "g9.json", "sha256": "j0", "file_bytes": 3}, "deltas": [],
             "other": true},
    "index_key": "main", "base_epoch": 9, "extra": {"other": 1}, "five": 5
  })");
  auto inv = gi::inventory_from_body("main", body);
  expect_ok(inv);
  // Stores come out as json, qzim, qztext, qzlex, qzmv, qzann, each base followed by its deltas. A
  // delta path is base path + "." + store + "-delta/" + file_name, for example
  // main.gen/g9.qzim.qzim-delta/d2. A non-string sha256 (7) reads as "". A file_bytes that is a
  // float (2.0) or negative (-1) reads as 0. The qztext deltas are not an array, so that store
  // contributes no deltas. A name starting with dots, such as "..x", is still a plain name.
  // Unknown members inside a store or a delta, and the top-level "extra" object without a base
  // member, are ignored.
  expect_artifacts(*inv,
                   {
                       {"main.gen/g9.json", "j0", "json", 3, true},
                       {"main.gen/g9.qzim", "", "qzim", 0, true},
                       {"main.gen/g9.qzim.qzim-delta/d2", "i2", "qzim", 0, false},
                       {"main.gen/g9.qzim.qzim-delta/d1", "i1", "qzim", 5, false},
                       {"main.gen/g9.qztext", "t0", "qztext", 0, true},
                       {"main.gen/g9.qzlex", "", "qzlex", 0, true},
                       {"main.gen/g9.qzlex.qzlex-delta/..x", "", "qzlex", 4, false},
                       {"main.gen/g9.qzmv", "m0", "qzmv", 1, true},
                       {"main.gen/g9.qzann", "a0", "qzann", 0, true},
                       {"main.gen/g9.qzann.qzann-delta/z", "a1", "qzann", 0, false},
                   },
                   9);
}

// One refusal: the key passed to inventory_from_body, the body text, and the complete Integrity
// message expected.
struct RefusalCase {
  const char* name;
  const char* key;
  std::string body;
  std::string message;
};

// The cases fix which check wins when several would fail. An index_key mismatch comes first, even
// before an unknown store. Next come unknown stores, which are any extra member holding a base
// member of any type. Then known stores are checked in the fixed store order, whatever the member
// order. A missing or non-string index_key is quoted as "", and quotes and tabs in keys are
// escaped in the message.
TEST(InventoryFromBody, Refusals) {
  const std::string unsafe = " sub-manifest has an unsafe artifact file name ";
  // A body whose qzlex store has one delta entry with the given "file_name" member text.
  auto delta_named = [](const char* member) {
    return std::string(R"({"index_key": "k", "qzlex": {"base": {}, "deltas": [{"file_name": )") +
           member + "}]}}";
  };
  // Legacy layout is chosen only when "present" is true, even if a base exists. {"present":
  // false}, {} and a null base give the "without a base" refusal instead. Deltas are checked entry
  // by entry: in [{}, 5] the first entry fails on its missing name, read as "", before 5 is
  // reached. Unsafe names are those containing / or \, ".", "..", empty names and non-strings.
  const RefusalCase cases[] = {
      {"index key mismatch", "k", R"({"index_key": "other"})",
       "commit manifest body index_key \"other\" does not match requested key \"k\""},
      {"index key missing, stores fine", "k", R"({"json": {"base": {}}})",
       "commit manifest body index_key \"\" does not match requested key \"k\""},
      {"index key not a string", "5", R"({"index_key": 5})",
       "commit manifest body index_key \"\" does not match requested key \"5\""},
      {"index key quoted", "a\"b", R"({"index_key": "a\tb"})",
       "commit manifest body index_key \"a\\tb\" does not match requested key \"a\\\"b\""},
      {"key mismatch before unknown store", "k", R"({"index_key": "x", "extra": {"base": {}}})",
       "commit manifest body index_key \"x\" does not match requested key \"k\""},
      {"unknown store", "k", R"({"index_key": "k", "extra": {"base": {}}})",
       "commit body carries an unknown store sub-manifest \"extra\"; this Nimbrook build does "
       "not know how to inventory it \xE2\x80\x94 upgrade Nimbrook before transferring this "
       "generation"},
      {"unknown store with a non-object base", "k", R"({"index_key": "k", "qzx": {"base": 1}})",
       "commit body carries an unknown store sub-manifest \"qzx\"; this Nimbrook build does "
       "not know how to inventory it \xE2\x80\x94 upgrade Nimbrook before transferring this "
       "generation"},
      {"unknown store before a bad known one", "k",
       R"({"index_key": "k", "json": 5, "zzz": {"base": {}}})",
       "commit body carries an unknown store sub-manifest \"zzz\"; this Nimbrook build does "
       "not know how to inventory it \xE2\x80\x94 upgrade Nimbrook before transferring this "
       "generation"},
      {"number", "k", R"({"index_key": "k", "qzim": 5})",
       "qzim sub-manifest is non-null but not a JSON object"},
      {"array", "k", R"({"index_key": "k", "qzim": []})",
       "qzim sub-manifest is non-null but not a JSON object"},
      {"string", "k", R"({"index_key": "k", "qzmv": "x"})",
       "qzmv sub-manifest is non-null but not a JSON object"},
      {"boolean", "k", R"({"index_key": "k", "qzann": false})",
       "qzann sub-manifest is non-null but not a JSON object"},
      {"stores checked in fixed order", "k", R"({"index_key": "k", "qzann": 1, "json": 1})",
       "json sub-manifest is non-null but not a JSON object"},
      {"legacy layout", "k", R"({"index_key": "k", "qztext": {"present": true}})",
       "qztext sub-manifest uses the legacy pre-journal layout, which the generation inventory "
       "does not support; rewrite the generation first"},
      {"legacy layout with a non-object base", "k",
       R"({"index_key": "k", "qztext": {"present": true, "base": []}})",
       "qztext sub-manifest uses the legacy pre-journal layout, which the generation inventory "
       "does not support; rewrite the generation first"},
      {"present false", "k", R"({"index_key": "k", "qzlex": {"present": false}})",
       "qzlex sub-manifest is a non-null object without a base; expected a journaled "
       "{base, deltas} manifest"},
      {"empty object", "k", R"({"index_key": "k", "qzlex": {}})",
       "qzlex sub-manifest is a non-null object without a base; expected a journaled "
       "{base, deltas} manifest"},
      {"null base", "k", R"({"index_key": "k", "qzlex": {"base": null, "present": 1}})",
       "qzlex sub-manifest is a non-null object without a base; expected a journaled "
       "{base, deltas} manifest"},
      {"non-object delta", "k", R"({"index_key": "k", "qzmv": {"base": {}, "deltas": [{}, 5]}})",
       "qzmv sub-manifest has an unsafe artifact file name \"\"; expected a plain file name"},
      {"non-object delta first", "k", R"({"index_key": "k", "qzmv": {"base": {}, "deltas": [5]}})",
       "qzmv sub-manifest has a non-object delta entry"},
      {"parent name", "k", delta_named(R"("../x")"),
       "qzlex" + unsafe + "\"../x\"; expected a plain file name"},
      {"slash", "k", delta_named(R"("a/b")"),
       "qzlex" + unsafe + "\"a/b\"; expected a plain file name"},
      {"backslash", "k", delta_named(R"("a\\b")"),
       "qzlex" + unsafe + "\"a\\\\b\"; expected a plain file name"},
      {"dot", "k", delta_named(R"(".")"),
       "qzlex" + unsafe + "\".\"; expected a plain file name"},
      {"dot dot", "k", delta_named(R"("..")"),
       "qzlex" + unsafe + "\"..\"; expected a plain file name"},
      {"empty", "k", delta_named(R"("")"),
       "qzlex" + unsafe + "\"\"; expected a plain file name"},
      {"not a string", "k", delta_named(R"(3)"),
       "qzlex" + unsafe + "\"\"; expected a plain file name"},
  };
  // Every case must fail with Kind::Integrity and the exact message text, not just any error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(gi::inventory_from_body(c.key, J(c.body)), Kind::Integrity, c.message);
  }
}

// ---------------------------------------------------------------------------------------------

gi::ArtifactRef ref(std::string name, std::string sha, std::uint64_t size, bool is_base) {
  // The kind is always "json" and the fifth field is fixed at 1, so the diff cases vary only name,
  // digest, size and base flag.
  return gi::ArtifactRef{std::move(name), std::move(sha), "json", size, 1, is_base};
}

// Only the key and artifacts are set; counters and body keep their defaults, since
// diff_inventories is checked only on artifacts here.
gi::GenerationInventory inventory(std::vector<gi::ArtifactRef> refs) {
  gi::GenerationInventory inv;
  inv.index_key = "k";
  inv.artifacts = std::move(refs);
  return inv;
}

// Keeps the order diff_inventories produces, so each case also checks that uploads follow the
// source's artifact order.
std::vector<std::string> names(const gi::InventoryDiff& diff) {
  std::vector<std::string> out;
  for (const auto& a : diff.to_upload) out.push_back(a.name);
  return out;
}

// An artifact is uploaded when the destination has no entry of the same name with the same sha256.
// Sizes in the destination play no part. bytes_to_upload sums the source sizes of the uploads, so
// all three gives 10+3+4=17. ships_base is set when the base is among the uploads, or when there
// is no destination at all. In "names elsewhere", zz carries b's digest under another name, so b
// still ships: 10+4=14. With repeated names the last entry wins: d1 ends on "other" and uploads,
// while b ends on b0 and stays.
TEST(DiffInventories, WhatTheDestinationLacks) {
  const auto source = inventory({ref("b", "b0", 10, true), ref("d1", "x1", 3, false),
                                 ref("d2", "x2", 4, false)});
  struct Case {
    const char* name;
    std::optional<gi::GenerationInventory> destination;
    std::vector<std::string> to_upload;
    std::uint64_t bytes;
    bool ships_base;
  } cases[] = {
      {"no destination", std::nullopt, {"b", "d1", "d2"}, 17, true},
      {"itself", source, {}, 0, false},
      {"only a delta digest changed",
       inventory({ref("b", "b0", 10, true), ref("d1", "x1", 3, false), ref("d2", "old", 4, false)}),
       {"d2"}, 4, false},
      {"base digest changed", inventory({ref("b", "old", 10, true), ref("d1", "x1", 3, false),
                                         ref("d2", "x2", 4, false)}),
       {"b"}, 10, true},
      {"empty destination", inventory({}), {"b", "d1", "d2"}, 17, true},
      {"names elsewhere do not count",
       inventory({ref("d1", "x1", 3, false), ref("zz", "b0", 1, true)}), {"b", "d2"}, 14, true},
      {"a repeated name: the last one counts",
       inventory({ref("d1", "x1", 3, false), ref("d1", "other", 3, false),
                  ref("b", "other", 1, true), ref("b", "b0", 1, true), ref("d2", "x2", 4, false)}),
       {"d1"}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullptr stands for a destination that does not exist; otherwise a pointer into the optional
    // is passed.
    const gi::InventoryDiff diff =
        gi::diff_inventories(source, c.destination ? &*c.destination : nullptr);
    EXPECT_EQ(names(diff), c.to_upload);
    EXPECT_EQ(diff.bytes_to_upload, c.bytes);
    EXPECT_EQ(diff.ships_base, c.ships_base);
  }
  // An empty source against no destination still ships a base (the destination has nothing).
  EXPECT_TRUE(gi::diff_inventories(inventory({}), nullptr).ships_base);
  // An empty source sent to an existing destination, even one that holds a base, ships none,
  // because nothing in the source is uploaded.
  EXPECT_FALSE(gi::diff_inventories(inventory({}), &source).ships_base);
}

// ---------------------------------------------------------------------------------------------

class InventoryFiles : public TempDir {};

// A key is a directory entry name that ends exactly in ".commit.json", with that suffix removed.
// ".commit.json" gives the empty key. "commit.json", names with anything after the suffix, and
// files of other shapes are left out. A directory and a dangling symlink with the suffix are still
// listed, so only the name is judged. Of the two non-ASCII names only one is kept. Results are
// sorted by bytes: "" < "B" < "a" < "b" < "dir" < "link" < the non-ASCII key.
TEST_F(InventoryFiles, ListIndexKeys) {
  const fs::path d = root() / "idx";
  for (const char* file : {"b.commit.json", "a.commit.json", ".commit.json", "B.commit.json",
                           "\xC3\xA9.commit.json", "x.commit.json.tmp", "x.commit.json.abc123",
                           "plain", "commit.json", "\xFF.commit.json", "k.nimbrook"}) {
    write_file(d / file, "");
  }
  fs::create_directories(d / "k.gen");
  fs::create_directories(d / "dir.commit.json");
  fs::create_symlink(root() / "nowhere", d / "link.commit.json");

  auto keys = gi::list_index_keys(d.string());
  expect_ok(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "B", "a", "b", "dir", "link", "\xC3\xA9"}));

  // A missing directory and a path that is a regular file both give an empty list rather than an
  // error.
  for (const fs::path& p : {root() / "missing", d / "plain"}) {
    SCOPED_TRACE(p);
    auto empty = gi::list_index_keys(p.string());
    expect_ok(empty);
    EXPECT_TRUE(empty->empty());
  }
  // A URL-shaped location is not listed and gives an empty, successful result.
  auto url = gi::list_index_keys("s3://bucket/prefix");
  expect_ok(url);
  EXPECT_TRUE(url->empty());
}

// The json store's sub-manifest is written as pretty JSON with two-space indent and no trailing
// newline to <root>/<key>.gen/g<epoch>.json.json-delta/manifest.json. That manifest is the only
// entry placed in the directory.
TEST_F(InventoryFiles, JournalManifestSixLineExample) {
  const Json body = J(R"({"index_key": "k", "base_epoch": 2,
                          "json": {"base": {"file_name": "g2.json"}, "deltas": []}})");
  expect_ok(gi::write_restored_journal_manifests(root(), "k", body));
  const fs::path delta_dir = root() / "k.gen" / "g2.json.json-delta";
  EXPECT_EQ(read_file(delta_dir / "manifest.json"),
            "{\n  \"base\": {\n    \"file_name\": \"g2.json\"\n  },\n  \"deltas\": []\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(delta_dir), fs::directory_iterator()), 1);
}

// No base_epoch means generation 0, hence the g0 paths. Each manifest copies the whole
// sub-manifest, extra members included, with keys sorted. It keeps 1.5 as a float, the full 64-bit
// unsigned value, negatives, nested arrays and non-ASCII text unescaped. qzann's sub-manifest gets
// no delta directory even though it has a base and deltas.
TEST_F(InventoryFiles, JournalManifestsForEveryJournaledStore) {
  const Json body = J(R"({"index_key": "k",
    "json": {"base": {"sha256": "j"}, "deltas": [{"file_name": "s1", "file_bytes": 1.5}]},
    "qzim": {"base": {}, "note": "\u00e9"},
    "qztext": {"base": {}, "deltas": [], "bytes": 18446744073709551615},
    "qzlex": {"base": {}, "neg": -4},
    "qzmv": {"base": {}, "x": [true, null]},
    "qzann": {"base": {}, "deltas": []}})");
  // The second round writes over the files of the first, and the contents must come out identical.
  for (int round = 0; round < 2; ++round) {  // rewriting gives the same files
    SCOPED_TRACE(round);
    expect_ok(gi::write_restored_journal_manifests(root(), "k", body));
    const fs::path gen = root() / "k.gen";
    EXPECT_EQ(read_file(gen / "g0.json.json-delta" / "manifest.json"),
              "{\n  \"base\": {\n    \"sha256\": \"j\"\n  },\n  \"deltas\": [\n    {\n"
              "      \"file_bytes\": 1.5,\n      \"file_name\": \"s1\"\n    }\n  ]\n}");
    EXPECT_EQ(read_file(gen / "g0.qzim.qzim-delta" / "manifest.json"),
              "{\n  \"base\": {},\n  \"note\": \"\xC3\xA9\"\n}");
    EXPECT_EQ(read_file(gen / "g0.qztext.qztext-delta" / "manifest.json"),
              "{\n  \"base\": {},\n  \"bytes\": 18446744073709551615,\n  \"deltas\": []\n}");
    EXPECT_EQ(read_file(gen / "g0.qzlex.qzlex-delta" / "manifest.json"),
              "{\n  \"base\": {},\n  \"neg\": -4\n}");
    EXPECT_EQ(read_file(gen / "g0.qzmv.qzmv-delta" / "manifest.json"),
              "{\n  \"base\": {},\n  \"x\": [\n    true,\n    null\n  ]\n}");
    EXPECT_FALSE(fs::exists(gen / "g0.qzann.qzann-delta"));
  }
}

// A null store does not remove or overwrite an existing manifest for that store. An absent json
// store writes no json delta directory either.
TEST_F(InventoryFiles, NullStoresAreLeftAlone) {
  const fs::path existing = root() / "k.gen" / "g3.qzim.qzim-delta" / "manifest.json";
  write_file(existing, "older manifest");
  const Json body = J(R"({"index_key": "k", "base_epoch": 3, "qzim": null})");
  expect_ok(gi::write_restored_journal_manifests(root(), "k", body));
  EXPECT_EQ(read_file(existing), "older manifest");
  EXPECT_FALSE(fs::exists(root() / "k.gen" / "g3.json.json-delta"));
}

// A regular file sits where the k.gen directory must be created, so writing fails. That failure
// must surface as Kind::Io, not as an Integrity refusal.
TEST_F(InventoryFiles, JournalManifestWriteFailureIsIo) {
  write_file(root() / "k.gen", "a file where the generation directory belongs");
  auto failed = gi::write_restored_journal_manifests(
      root(), "k", J(R"({"index_key": "k", "json": {"base": {}}})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Io) << failed.error().display();
}

}  // namespace
