// Opens every case of the engine-format fixture set written by the Python test writer
// (tests/python/support/veskan_writer.py, an independent implementation of the formats) and
// compares the loader and the write-ahead log reader with the expectations recorded in its
// cases.json. The fixtures come from NIMBROOK_FIXTURE_DIR when they have been generated there,
// otherwise the test generates them into a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/loader.hpp"
#include "veskan_core/storage/wal.hpp"

namespace {

using namespace storage_fixtures;
namespace st = veskan_core::storage;

class WriterFixtures : public StoreDir {
 protected:
  // The fixture directory holding cases.json, or empty when it cannot be had.
  fs::path fixture_dir() {
    if (const char* env = std::getenv("NIMBROOK_FIXTURE_DIR");
        env != nullptr && util::is_regular_file(fs::path(env) / "cases.json")) {
      return env;
    }
    const fs::path out = root() / "fixtures";
    const std::string command = "cd '" + std::string(NIMBROOK_SOURCE_DIR) +
                                "/tests/python' && python3 -m support.veskan_writer fixtures '" +
                                out.string() + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return out;
  }
};

// A case names the error's code and message ("{code}: {message}"); a log expectation names the
// message alone.
void expect_message(const veskan_core::CoreError& error, const Value& expected) {
  const bool with_code = expected.contains("expect_error_code");
  const std::string code = expected.value("expect_error_code", "");
  const std::string actual = with_code ? error.display() : error.message;
  const std::string text = expected.value("expect_error_substring", "");
  if (expected.value("expect_error_exact", false)) {
    EXPECT_EQ(actual, with_code ? code + ": " + text : text);
  } else {
    EXPECT_NE(actual.find(text), std::string::npos) << actual << " lacks " << text;
    if (with_code) {
      EXPECT_TRUE(actual.starts_with(code + ": ")) << actual;
    }
  }
}

TEST_F(WriterFixtures, LoaderAgreesWithEveryCase) {
  const fs::path dir = fixture_dir();
  if (dir.empty()) GTEST_SKIP() << "the Python fixture writer is not available";
  auto cases = util::read_json(dir / "cases.json", "cases");
  ASSERT_TRUE(cases.has_value() && cases->is_array());
  ASSERT_FALSE(cases->empty());
  for (const Value& c : *cases) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const fs::path case_dir = dir / c.at("dir").get<std::string>();
    const std::string key = c.at("key").get<std::string>();
    auto store = st::load_store(case_dir, key, true, false);
    if (!c.at("expect_ok").get<bool>()) {
      ASSERT_FALSE(store.has_value()) << "opened";
      expect_message(store.error(), c);
    } else {
      ASSERT_TRUE(store.has_value()) << store.error().display();
      EXPECT_EQ(store->document_count(), c.at("document_count").get<std::uint64_t>());
      EXPECT_EQ(store->chunk_count(), c.at("chunk_count").get<std::uint64_t>());
      EXPECT_EQ(store->documents.size(), c.at("text_documents").get<std::size_t>());
      EXPECT_EQ(store->lexical.size(), c.at("lexical_documents").get<std::size_t>());
      EXPECT_EQ(store->multivec.size(), c.at("multivec_documents").get<std::size_t>());
      EXPECT_EQ(store->ann.has_value(), c.at("ann_loaded").get<bool>());
      EXPECT_EQ(store->generation, c.at("generation").get<std::uint64_t>());
      EXPECT_EQ(store->applied_lsn, c.at("applied_lsn").get<std::uint64_t>());
      EXPECT_EQ(store->base_epoch, c.at("base_epoch").get<std::uint64_t>());
      EXPECT_EQ(store->legacy, c.at("legacy").get<bool>());
    }
    // The ANN step's error, which the open discards, is still the documented one.
    if (const std::string ann_error = c.value("ann_error_substring", ""); !ann_error.empty()) {
      auto manifest = st::read_commit_manifest(st::commit_manifest_path(case_dir, key));
      ASSERT_TRUE(manifest.has_value() && manifest->has_value());
      const Value& body = (*manifest)->body;
      const Value* ann_manifest = (*manifest)->store_manifest("qzann");
      ASSERT_NE(ann_manifest, nullptr);
      const fs::path ann_base =
          st::base_store_path(case_dir, body.at("index_key").get<std::string>(),
                              body.value("base_epoch", std::uint64_t{0}), "qzann");
      auto ann = st::qzann_store::load_validated(ann_base, *ann_manifest);
      ASSERT_FALSE(ann.has_value()) << "ANN index loaded";
      EXPECT_NE(ann.error().message.find(ann_error), std::string::npos) << ann.error().message;
    }
    const Value& wal = c.at("wal");
    if (wal.is_null()) continue;
    auto read = st::wal::read_records_with_valid_len(st::wal::wal_path(case_dir, key));
    if (!wal.at("expect_ok").get<bool>()) {
      ASSERT_FALSE(read.has_value()) << "log read";
      expect_message(read.error(), wal);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(read->records.size(), wal.at("record_count").get<std::size_t>());
      EXPECT_EQ(read->valid_len, wal.at("valid_len").get<std::uint64_t>());
      EXPECT_EQ(read->file_len, wal.at("file_len").get<std::uint64_t>());
    }
  }
}

}  // namespace
