/*
 * Tests the loader that opens an index's persisted stores. In the generation layout a commit
 * manifest pins a base file and delta segments for each store: state journal, vector index,
 * document text, lexical index, multi-vector store and ANN index. The loader also reads the
 * write-ahead log when asked. In the legacy layout it reads top-level files named after the index
 * key. The fixture builds one complete generation in SetUp, and each test damages or rewrites
 * single files or the manifest before calling load_store. Most tests then require the lighter
 * count_store to agree with load_store on the counts or on the exact error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/commit_manifest.hpp"
#include "veskan_core/storage/loader.hpp"

namespace {

using namespace storage_fixtures;
namespace st = veskan_core::storage;
namespace json = veskan_core::json;
using veskan_core::CoreErrorCode;

// A complete generation of index "docs" at base epoch 3: every store with a base file and one
// delta segment, a commit manifest pinning them all, and a write-ahead log.
// The open check's count_store must give what load_store's counts give: the same numbers, or
// the same error.
void expect_counts_as_opened(const fs::path& dir, std::string_view key) {
  // Opens in snapshot mode without the log, the mode count_store is held to. When exactly one of
  // the two calls fails, the message shows that call's error.
  auto opened = st::load_store(dir, key, true, false);
  auto counted = st::count_store(dir, key);
  ASSERT_EQ(counted.has_value(), opened.has_value())
      << (opened ? counted.error().display() : opened.error().display());
  if (opened) {
    EXPECT_EQ(counted->document_count, opened->document_count());
    EXPECT_EQ(counted->chunk_count, opened->chunk_count());
  } else {
    EXPECT_EQ(counted.error().message, opened.error().message);
    EXPECT_EQ(counted.error().code, opened.error().code);
  }
}

class LoaderTest : public StoreDir {
 protected:
  static constexpr std::uint64_t kEpoch = 3;

  fs::path gen() const { return root() / "docs.gen"; }
  // Uses st::base_store_path, so the test follows the loader's own naming for epoch 3.
  fs::path base(std::string_view store) const {
    return st::base_store_path(root(), "docs", kEpoch, store);
  }
  // Segments live beside the base in a directory named after the base file plus ".<store>-delta",
  // for example the lexical segment 000.json sits under the qzlex base name followed by
  // ".qzlex-delta".
  fs::path delta(std::string_view store, std::string_view name) const {
    fs::path b = base(store);
    return b.parent_path() / (b.filename().string() + "." + std::string(store) + "-delta") /
           std::string(name);
  }
  // Writes a file and returns its SHA-256.
  std::string put(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
    return sha(bytes);
  }
  Value entry(std::int64_t seq, std::string name, std::string digest) {
    return {{"seq", seq}, {"file_name", std::move(name)}, {"sha256", std::move(digest)}};
  }

  // Each store file's digest is captured and pinned in body_, so the manifest matches the files
  // until a test rewrites one and re-pins it or expects the checksum error.
  void SetUp() override {
    StoreDir::SetUp();
    // State journal: one document in the base, a second one upserted by the journal.
    const std::string state = put(base("json"), R"({
        "chunks": [{"chunk_id": "a1"}, {"chunk_id": "a2"}],
        "document_hashes": {"a": "ha"}, "document_chunk_ids": {"a": ["a1", "a2"]},
        "document_metadata": {}, "ann": {"enabled": true}, "format": 1})");
    // The journal segment upserts document b with chunk b1, so the state after it holds 2
    // documents and 3 chunks (a1, a2, b1), matching its recorded counts. Its state header sets
    // format 2.
    const std::string state_seg =
        put(delta("json", "000.seg"),
            journal_segment(J(R"({"deleted_document_ids": [], "state_header": {"format": 2},
                              "upserted_documents": [{"document_id": "b", "document_hash": "hb",
                                                      "chunk_ids": ["b1"],
                                                      "chunks": [{"chunk_id": "b1"}]}]})"),
                            {{"document_count_after", 2}, {"chunk_count_after", 3}}));
    // Vector index.
    const std::string qzim = put(base("qzim"), "QZIM base");
    // The vector segment is a blob file with one one-byte array under each of the four names.
    std::vector<Blob> arrays;
    for (const char* name :
         {"upsert_stable_ids", "upsert_codes", "upsert_scales", "removed_stable_ids"}) {
      arrays.push_back({{{"name", name}}, "x"});
    }
    const std::string qzim_seg =
        put(delta("qzim", "000.qzd"), blob_file("EEQZD001", "arrays", arrays));
    // Document text (compressed base), lexical index, multi-vector store, ANN index.
    const std::string text =
        put(base("qztext"), zstd(envelope({{"documents", {{"a", "alpha"}}}}, 2)));
    const std::string text_seg =
        put(delta("qztext", "000.json"), envelope({{"upserted", {{"b", "beta"}}}}, 2));
    const std::string lex = put(base("qzlex"), envelope({{"documents", {{"a", {{"t"}}}}}}, 1));
    const std::string lex_seg =
        put(delta("qzlex", "000.json"), envelope({{"upserted", {{"b", {{"u"}}}}}}, 1));
    const std::string mv =
        put(base("qzmv"), blob_file("EEMVB001", "documents", {{{{"id", "a"}}, "vec"}}));
    const std::string mv_seg = put(delta("qzmv", "000.mvd"),
                                   blob_file("EEMVD001", "documents", {{{{"id", "b"}}, "vec2"}}));
    // The ANN store has a base only, and its sub-manifest below lists no deltas.
    const std::string ann = put(base("qzann"), envelope(J(R"({"algorithm": "ivf", "dim": 4,
                                               "calibration_fingerprint": 1,
                                               "postings": [["a1", "b1"]]})"),
                                                        1));
    // applied_lsn 40 is below the log record's lsn 41, and the json sub-manifest carries no
    // schema_version.
    body_ = {
        {"index_key", "docs"},
        {"generation", 12},
        {"applied_lsn", 40},
        {"base_epoch", kEpoch},
        {"json", {{"base", {{"sha256", state}}}, {"deltas", {entry(0, "000.seg", state_seg)}}}},
        {"qzim",
         {{"schema_version", 1},
          {"base", {{"sha256", qzim}}},
          {"deltas", {entry(0, "000.qzd", qzim_seg)}}}},
        {"qztext",
         {{"schema_version", 2},
          {"base", {{"sha256", text}}},
          {"deltas", {entry(0, "000.json", text_seg)}}}},
        {"qzlex",
         {{"schema_version", 1},
          {"base", {{"sha256", lex}}},
          {"deltas", {entry(0, "000.json", lex_seg)}}}},
        {"qzmv",
         {{"schema_version", 1},
          {"base", {{"sha256", mv}}},
          {"deltas", {entry(0, "000.mvd", mv_seg)}}}},
        {"qzann", {{"schema_version", 1}, {"base", {{"sha256", ann}}}}},
    };
    write_manifest();
    // One upsert record with lsn 41 follows the log header.
    write_file(root() / "docs.wal",
               wal_header() + wal_record("upsert\n{\"lsn\": 41, \"id\": \"c\"}"));
  }

  void write_manifest() { write_manifest(body_); }
  // Serializes through st::commit_manifest_bytes and writes the result where load_store looks for
  // key's manifest. Passing a key other than docs lets a manifest under one key describe another
  // index.
  void write_manifest(const Value& body, std::string_view key = "docs") {
    auto bytes = st::commit_manifest_bytes(body);
    ASSERT_TRUE(bytes.has_value());
    write_file(st::commit_manifest_path(root(), key), *bytes);
  }

  Value body_;
};

// Both counts come from the state after the journal segment, and format 2 comes from the journal's
// state header. The log is not read in this mode, so no records are returned.
TEST_F(LoaderTest, OpensEveryStore) {
  auto store = st::load_store(root(), "docs", true, false);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(store->index_key, "docs");
  EXPECT_FALSE(store->legacy);
  EXPECT_EQ(store->generation, 12u);
  EXPECT_EQ(store->applied_lsn, 40u);
  EXPECT_EQ(store->base_epoch, kEpoch);
  EXPECT_EQ(store->document_count(), 2u);
  EXPECT_EQ(store->chunk_count(), 3u);
  EXPECT_EQ(store->state.at("format"), 2);
  EXPECT_EQ(store->qzim_path, base("qzim"));
  ASSERT_TRUE(store->state_manifest.has_value());
  EXPECT_TRUE(json::equal(*store->state_manifest, body_.at("json")));
  EXPECT_EQ(store->documents, (st::text_store::DocumentMap{{"a", "alpha"}, {"b", "beta"}}));
  EXPECT_EQ(store->lexical, (st::lexical_store::LexicalMap{{"a", {{"t"}}}, {"b", {{"u"}}}}));
  ASSERT_EQ(store->multivec.size(), 2u);
  EXPECT_EQ(store->multivec.at("b").bytes, (std::vector<std::uint8_t>{'v', 'e', 'c', '2'}));
  ASSERT_TRUE(store->ann.has_value());
  EXPECT_EQ(store->ann->postings, (st::qzann_store::Postings{{"a1", "b1"}}));
  EXPECT_TRUE(store->wal_records.empty());
  expect_counts_as_opened(root(), "docs");
}

// Only snapshot_only false with read_wal true returns the record; snapshot_only true suppresses
// the log even when read_wal is set.
TEST_F(LoaderTest, ReadsTheLogOnlyInItsMode) {
  struct Case {
    bool snapshot_only;
    bool read_wal;
    std::size_t records;
  };
  for (const Case& c :
       {Case{true, false, 0}, Case{false, true, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.snapshot_only << c.read_wal);
    auto store = st::load_store(root(), "docs", c.snapshot_only, c.read_wal);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    ASSERT_EQ(store->wal_records.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(store->wal_records[0].lsn, 41u);
    }
  }
  // A damaged log matters only when it is read.
  write_file(root() / "docs.wal", std::string("NOTAWAL!\0\0\0\1", 12));
  // The explicit length keeps the damaged log's NUL bytes in the string. Snapshot mode never opens
  // that log, so only the reading call fails.
  EXPECT_TRUE(st::load_store(root(), "docs", true, false).has_value());
  expect_error(st::load_store(root(), "docs", false, true), "not a Veskan WAL file (bad magic)");
}

// The log error is reported while every store is intact, and each newly damaged store then takes
// precedence over the log and over the stores after it. This pins the order: state journal, vector
// index, document text, lexical index, multi-vector, then the log. count_store must report the
// same store error.
TEST_F(LoaderTest, FirstDamagedStoreInOrderWins) {
  // Damage stores from the back; each step the earliest damaged store is reported.
  struct Step {
    const char* name;
    fs::path file;
    std::string message;
  };
  const std::vector<Step> steps = {
      {"multi-vector", base("qzmv"), "multi-vector base failed manifest checksum"},
      {"lexical", base("qzlex"), "lexical index base failed manifest checksum"},
      {"document text", base("qztext"), "document text base failed manifest checksum"},
      {"vector index", base("qzim"), "Quazel base snapshot failed manifest checksum"},
      {"state journal", base("json"), "state journal base snapshot failed manifest checksum"},
  };
  write_file(root() / "docs.wal", "garbage!garbage!");
  expect_error(st::load_store(root(), "docs", false, true), "not a Veskan WAL file (bad magic)");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Damage accumulates, so each step's store is the earliest damaged one and its error replaces
    // the previous step's.
    write_file(step.file, "damaged");
    expect_error(st::load_store(root(), "docs", false, true), step.message);
    expect_counts_as_opened(root(), "docs");
  }
}

// Each case rewrites the state base with or without its ann member, re-pins that base, and swaps
// in the qzann sub-manifest. load_store must still succeed, and only whether store->ann is present
// changes. The index loads only when the sub-manifest, its file and the state's ann member are all
// in order.
TEST_F(LoaderTest, AnnIndexFailuresOnlyDropTheIndex) {
  struct Case {
    const char* name;
    Value qzann;            // the sub-manifest
    const char* ann_bytes;  // nullptr: keep the file
    bool state_has_ann;
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"intact", body_.at("qzann"), nullptr, true, true},
      {"corrupt base file", {{"schema_version", 1}}, "{not json", true, false},
      {"digest mismatch", body_.at("qzann"), R"({"schema_version": 1})", true, false},
      {"manifest schema version 2", {{"schema_version", 2}}, nullptr, true, false},
      {"manifest not an object", "x", nullptr, true, false},
      {"null sub-manifest", Value(), nullptr, true, false},
      {"state without an ann member", body_.at("qzann"), nullptr, false, false},
  };
  // The intact bytes are saved once, so each case starts again from the original files.
  const std::string ann_file = util::read_file(base("qzann")).value();
  const std::string state_file = util::read_file(base("json")).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(base("qzann"), c.ann_bytes != nullptr ? std::string(c.ann_bytes) : ann_file);
    Value state = J(state_file);
    if (!c.state_has_ann) state.erase("ann");
    // Re-serializing changes the state's bytes, so its new digest must go into the json
    // sub-manifest or the state base would fail its manifest checksum.
    const std::string state_bytes = json::compact(state);
    write_file(base("json"), state_bytes);
    Value body = body_;
    body["json"]["base"]["sha256"] = sha(state_bytes);
    body["qzann"] = c.qzann;
    write_manifest(body);
    auto store = st::load_store(root(), "docs", true, false);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(store->ann.has_value(), c.loaded);
    expect_counts_as_opened(root(), "docs");
  }
}

// A null value in changes erases the member; any other value replaces it.
TEST_F(LoaderTest, BodyProblems) {
  struct Case {
    const char* name;
    Value changes;  // merged over the body; null removes the member
    std::string message;
    CoreErrorCode code = CoreErrorCode::CorruptStore;
  };
  // An empty or non-string index_key counts as missing. A text sub-manifest that is not in the
  // journaled base form is an unsupported layout, reported as InvalidArgument rather than
  // CorruptStore.
  const std::vector<Case> cases = {
      {"index key missing", {{"index_key", nullptr}}, "commit manifest body is missing index_key"},
      {"index key empty", {{"index_key", ""}}, "commit manifest body is missing index_key"},
      {"index key a number", {{"index_key", 5}}, "commit manifest body is missing index_key"},
      {"raw-text layout",
       {{"qztext", {{"present", true}}}},
       "unsupported pre-journal raw-text layout (no journaled base); the Python reader must "
       "migrate this store",
       CoreErrorCode::InvalidArgument},
      {"text sub-manifest not an object",
       {{"qztext", 3}},
       "unsupported pre-journal raw-text layout (no journaled base); the Python reader must "
       "migrate this store",
       CoreErrorCode::InvalidArgument},
      {"other base epoch",
       {{"base_epoch", 4}},
       "state journal base snapshot could not be read: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value body = body_;
    for (const auto& [k, v] : c.changes.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    // With base_epoch 4 the state base is looked for under epoch 4, where SetUp wrote nothing, so
    // the read fails with the operating system's not-found error.
    if (c.changes.contains("base_epoch")) body["json"]["base"]["sha256"] = "";
    write_manifest(body);
    expect_error(st::load_store(root(), "docs", true, false), c.message, c.code);
    expect_counts_as_opened(root(), "docs");
  }
  // The manifest file has no body at all, and only its unsupported schema version is reported.
  write_file(st::commit_manifest_path(root(), "docs"), R"({"schema_version": 2})");
  expect_error(st::load_store(root(), "docs", true, false),
               "unsupported commit manifest schema version");

  // Calls load_generation_store directly, so an array body reaches the body check without going
  // through a manifest file.
  st::CommitManifest not_object{"", J("[]")};
  expect_error(st::load_generation_store(root(), std::move(not_object), true, false),
               "commit manifest body must be a JSON object");
}

// Null sub-manifests mark stores as absent, and the stores missing from the body (lexical,
// multi-vector, ANN) come back empty even though SetUp's files are still on disk. With applied_lsn
// missing, the generation, 7, is used instead.
TEST_F(LoaderTest, AbsentStoresAndDefaults) {
  Value body = {{"index_key", "docs"}, {"generation", 7}, {"base_epoch", kEpoch},
                {"json", nullptr},     {"qzim", nullptr}, {"qztext", nullptr}};
  write_manifest(body);
  auto store = st::load_store(root(), "docs", true, false);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(store->applied_lsn, 7u);
  EXPECT_FALSE(store->qzim_path.has_value());
  EXPECT_FALSE(store->state_manifest.has_value());
  EXPECT_FALSE(store->ann.has_value());
  EXPECT_TRUE(store->documents.empty());
  EXPECT_TRUE(store->lexical.empty());
  EXPECT_TRUE(store->multivec.empty());
  // Without a journal the base snapshot is taken as it is.
  EXPECT_EQ(store->document_count(), 1u);
  EXPECT_EQ(store->chunk_count(), 2u);
  EXPECT_EQ(store->state.at("format"), 1);
  expect_counts_as_opened(root(), "docs");

  body["base_epoch"] = -1;  // not a base epoch: epoch 0, whose files do not exist
  body["generation"] = 7.0;
  write_manifest(body);
  expect_error_prefix(st::load_store(root(), "docs", true, false),
                      "state journal base snapshot could not be read: ");
}

// The files are found under the body's index_key, docs, not under alias, the key used only to
// locate the manifest.
TEST_F(LoaderTest, BodyKeyNamesTheGenerationDirectory) {
  // The manifest of "alias" pins the generation of "docs".
  write_manifest(body_, "alias");
  auto store = st::load_store(root(), "alias", true, false);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(store->index_key, "docs");
  EXPECT_EQ(store->document_count(), 2u);
}

// document_count counts the members of document_hashes only when it is an object, and chunk_count
// counts the elements of chunks only when it is an array. Anything else, including a state that is
// not an object, counts as 0.
TEST(LoadedStoreCounts, CountMembersOfTheRightKind) {
  struct Case {
    const char* state;
    std::uint64_t documents;
    std::uint64_t chunks;
  };
  const std::vector<Case> cases = {
      {R"({"document_hashes": {"a": 1, "b": 2, "c": 3}, "chunks": "x"})", 3, 0},
      {R"({"document_hashes": ["a"], "chunks": [1, 2]})", 0, 2},
      {R"({})", 0, 0},
      {R"([1, 2])", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    st::LoadedStore store;
    store.state = J(c.state);
    EXPECT_EQ(store.document_count(), c.documents);
    EXPECT_EQ(store.chunk_count(), c.chunks);
  }
}

// ---------------------------------------------------------------------------------------------
// Legacy single-file layout.

class LegacyLoaderTest : public StoreDir {};

// Neither an unrelated top-level file nor a directory named docs.json counts as a persisted store,
// and this case is reported as InvalidArgument rather than CorruptStore.
TEST_F(LegacyLoaderTest, NothingPersisted) {
  write_file(root() / "other.json", "{}");
  fs::create_directories(root() / "docs.json");  // a directory is not the legacy file
  expect_error(st::load_store(root(), "docs", true, false),
               "no persisted store found for index key docs", CoreErrorCode::InvalidArgument);
  expect_counts_as_opened(root(), "docs");
}

// The top-level docs.wal is garbage, yet loading with read_wal returns no records and no error, so
// this layout does not read the log. Generation, applied_lsn and base_epoch are all 0, and the
// vector path is the top-level docs.qzim.
TEST_F(LegacyLoaderTest, OpensTopLevelFiles) {
  write_file(root() / "docs.json", R"({"document_hashes": {"a": "h"}, "chunks": [1]})");
  write_file(root() / "docs.qztext", envelope({{"documents", {{"a", "text"}}}}, 1));
  write_file(root() / "docs.qzim", "vectors");
  write_file(root() / "docs.wal", "not a log at all");
  // Each pass flips both flags, so the pass that asks for the log also leaves snapshot mode.
  for (bool read_wal : {false, true}) {
    auto store = st::load_store(root(), "docs", !read_wal, read_wal);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_TRUE(store->legacy);
    EXPECT_EQ(store->index_key, "docs");
    EXPECT_EQ(store->generation, 0u);
    EXPECT_EQ(store->applied_lsn, 0u);
    EXPECT_EQ(store->base_epoch, 0u);
    EXPECT_EQ(store->document_count(), 1u);
    EXPECT_EQ(store->chunk_count(), 1u);
    EXPECT_EQ(store->documents, (st::text_store::DocumentMap{{"a", "text"}}));
    EXPECT_EQ(store->qzim_path, root() / "docs.qzim");
    EXPECT_FALSE(store->state_manifest.has_value());
    EXPECT_TRUE(store->wal_records.empty());
  }
  expect_counts_as_opened(root(), "docs");
}

// A state that is a JSON array still opens, with no documents, and without docs.qzim there is no
// vector path. A schema-2 text base is then rejected. The corrupt state error wins even while that
// bad text base remains, so the state is read first.
TEST_F(LegacyLoaderTest, OptionalFilesAndErrors) {
  write_file(root() / "docs.json", "[]");
  auto bare = st::load_store(root(), "docs", true, false);
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_TRUE(bare->documents.empty());
  EXPECT_FALSE(bare->qzim_path.has_value());
  EXPECT_EQ(st::legacy_qzim_path(root(), "docs"), std::nullopt);

  write_file(root() / "docs.qztext", envelope({{"documents", Value::object()}}, 2));
  expect_error(st::load_store(root(), "docs", true, false),
               "unsupported document text base schema version");
  write_file(root() / "docs.json", "{");
  expect_error_prefix(st::load_store(root(), "docs", true, false),
                      "legacy top-level state snapshot is corrupt: ");
  expect_counts_as_opened(root(), "docs");
}

}  // namespace
