// The read-only staging store of a managed pull, alone and as the source of an export into a
// local directory.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nimbrook_core/local_artifact_store.hpp"
#include "nimbrook_core/managed.hpp"
#include "nimbrook_core/manifest_transfer.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
using nimbrook_core::managed::StagingBlobStore;

// Each test gets a staging directory that already exists. The store helper builds a
// StagingBlobStore from that directory, an optional pull body, and a map from artifact names to
// blob digests.
class StagingTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    staging = root() / "staging";
    fs::create_directories(staging);
  }
  StagingBlobStore store(std::map<std::string, std::string> blobs,
                         std::optional<Json> body = J(R"({"index_key": "k"})")) {
    return StagingBlobStore(staging, std::move(body), std::move(blobs));
  }
  fs::path staging;
};

TEST_F(StagingTest, ReadsBlobsByDigestWithoutCheckingThem) {
  // Blob files are named by digest. The second file's content does not match its name.
  write_file(staging / sha("one"), "one");
  write_file(staging / sha("two"), "not two at all");
  auto s = store({{"k.gen/a", sha("one")}, {"k.gen/b", sha("one")}, {"k.gen/c", sha("two")}});

  auto path = s.staged_path("k.gen/a");
  expect_ok(path);
  EXPECT_EQ(*path, staging / sha("one"));
  for (const char* name : {"k.gen/a", "k.gen/b"}) {  // one file serves both
    SCOPED_TRACE(name);
    auto bytes = s.read_bytes(name);
    expect_ok(bytes);
    EXPECT_EQ(*bytes, "one");
  }
  // read_bytes returns the blob file as it is; nothing here checks that the content matches its
  // digest.
  auto unchecked = s.read_bytes("k.gen/c");
  expect_ok(unchecked);
  EXPECT_EQ(*unchecked, "not two at all");
  auto present = s.contains("k.gen/a");
  expect_ok(present);
  EXPECT_TRUE(*present);
}

TEST_F(StagingTest, MissingAndUnreferencedBlobs) {
  fs::create_directories(staging / sha("dir"));
  auto s = store({{"k.gen/missing", sha("gone")}, {"k.gen/dir", sha("dir")}});
  // The store's own message is quoted inside the NotFound text "artifact … not found", so its
  // inner quotes are escaped twice.
  const std::string unreferenced =
      "artifact \"artifact \\\"a.bin\\\" is not referenced by the pull body\" not found";
  expect_error(s.staged_path("a.bin"), Kind::NotFound, unreferenced);
  expect_error(s.read_bytes("a.bin"), Kind::NotFound, unreferenced);
  expect_error(s.contains("a.bin"), Kind::NotFound, unreferenced);
  expect_error(s.read_bytes("k.gen/missing"), Kind::NotFound,
               "artifact \"blob for artifact \\\"k.gen/missing\\\" was not downloaded into the "
               "staging directory\" not found");
  // A referenced blob that was never downloaded is reported by contains as absent, while an
  // unreferenced name is an error.
  auto absent = s.contains("k.gen/missing");
  expect_ok(absent);
  EXPECT_FALSE(*absent);
  // The digest names a directory, so reading it fails with the OS error instead of NotFound.
  expect_error(s.read_bytes("k.gen/dir"), Kind::Io, "Is a directory (os error 21)");
}

TEST_F(StagingTest, DigestsThatAreNotPlainFileNamesNeverLeaveTheStagingDirectory) {
  write_file(root() / "secret", "outside");
  // Neither digest is a plain file name; one climbs out of staging. Both reads must fail as
  // Integrity, and nothing outside is read.
  auto s = store({{"k.gen/a", "../secret"}, {"k.gen/b", ""}});
  for (const char* name : {"k.gen/a", "k.gen/b"}) {
    SCOPED_TRACE(name);
    auto got = s.read_bytes(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Integrity) << got.error().display();
  }
}

TEST_F(StagingTest, ReadOnlyAndThePullBody) {
  const Json body = J(R"({"index_key": "k", "generation": 2})");
  auto s = store({}, body);
  // The attempted name is quoted with its inner quote escaped.
  expect_error(s.write_bytes_if_absent("a\"b", "x", sha("x")), Kind::Other,
               "staging blob store is read-only (attempted write of \"a\\\"b\")");
  expect_error(s.compare_and_swap_pointer("k", std::nullopt, body), Kind::Other,
               "staging blob store is read-only (attempted pointer swap)");
  // read_pointer ignores the key and returns the pull body for any key.
  for (const char* key : {"k", "other"}) {
    auto pointer = s.read_pointer(key);
    expect_ok(pointer);
    ASSERT_TRUE(pointer->has_value());
    EXPECT_TRUE(veskan_core::json::equal(**pointer, body));
  }
  // A store built without a pull body has no pointer for any key.
  auto none = store({}, std::nullopt).read_pointer("k");
  expect_ok(none);
  EXPECT_FALSE(none->has_value());
  // The refused write and swap left the staging directory empty.
  EXPECT_TRUE(fs::is_empty(staging));
}

// Restoring from the staging directory into a local directory with the ordinary export.
class StagingExport : public StagingTest {
 protected:
  // Each artifact name is mapped to the digest of its bytes, so names with equal bytes share one
  // blob file.
  StagingBlobStore staging_for(const BodyBuilder& b) {
    std::map<std::string, std::string> blobs;
    for (const auto& a : b.artifacts()) blobs[a.name] = sha(a.bytes);
    return store(std::move(blobs), b.body());
  }
};

TEST_F(StagingExport, RestoresEveryArtifactIncludingSharedDigests) {
  BodyBuilder b("k", 3, 1);
  // "json" and "qzim" have the same bytes, so both are served from a single staged blob.
  b.store("json", "same bytes").store("qzim", "same bytes").store("qzmv", "other");
  for (const auto& a : b.artifacts()) write_file(staging / sha(a.bytes), a.bytes);
  auto source = staging_for(b);
  nimbrook_core::LocalArtifactStore local(root() / "idx");
  auto report = nimbrook_core::manifest_transfer::export_generation_pinned(
      source, local, "k", true, true, b.body(), std::nullopt);
  expect_ok(report);
  // Three artifacts are written from only two blob files.
  EXPECT_EQ(report->artifacts_written, 3u);
  for (const auto& a : b.artifacts()) EXPECT_EQ(read_file(root() / "idx" / a.name), a.bytes);
}

TEST_F(StagingExport, MissingOrWrongBlobsPublishNothing) {
  BodyBuilder b("k", 3, 1);
  b.store("json", "journal").store("qzim", "vectors");
  auto source = staging_for(b);
  nimbrook_core::LocalArtifactStore local(root() / "idx");
  // The destination already points at generation 1, and the export is given that body as its
  // expected pointer.
  const Json previous = J(R"({"index_key": "k", "generation": 1})");
  expect_ok(local.compare_and_swap_pointer("k", std::nullopt, previous));

  // The qzim blob was never downloaded.
  write_file(staging / sha("journal"), "journal");
  // Only the journal blob is staged. The missing qzim blob's NotFound text from the staging store
  // reaches the caller unchanged.
  expect_error(nimbrook_core::manifest_transfer::export_generation_pinned(
                   source, local, "k", true, true, b.body(), previous),
               Kind::NotFound,
               "artifact \"blob for artifact \\\"k.gen/g1.qzim\\\" was not downloaded into the "
               "staging directory\" not found");

  // A blob whose content does not match its name.
  write_file(staging / sha("vectors"), "corrupted vectors");
  // The blob is now present but has the wrong content. The destination's checksum check on write
  // rejects it, so g1.qzim never appears.
  expect_error(nimbrook_core::manifest_transfer::export_generation_pinned(
                   source, local, "k", true, true, b.body(), previous),
               Kind::Integrity,
               "artifact \"k.gen/g1.qzim\" failed checksum: expected " + sha("vectors") +
                   ", computed " + sha("corrupted vectors"));
  EXPECT_FALSE(fs::exists(root() / "idx" / "k.gen" / "g1.qzim"));

  // The failed exports left the pointer at the previous generation.
  auto pointer = local.read_pointer("k");
  expect_ok(pointer);
  EXPECT_TRUE(veskan_core::json::equal(**pointer, previous));
}

}  // namespace
