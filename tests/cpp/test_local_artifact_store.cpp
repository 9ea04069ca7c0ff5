// LocalArtifactStore on real directories: write-once artifacts checked by digest, containment
// of every name, commit-manifest pointers and their compare-and-swap.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "nimbrook_core/local_artifact_store.hpp"
#include "sync_fixtures.hpp"
#include "veskan_core/storage/commit_manifest.hpp"

namespace {

using namespace sync_fixtures;
using nimbrook_core::LocalArtifactStore;

// Each test gets a store path under the temporary root that is not created here. Tests that need
// it on disk create it themselves, and others check whether the store creates it.
class LocalStoreTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    dir = root() / "store";
  }
  fs::path dir;
};

TEST_F(LocalStoreTest, WriteCreatesRootAndSubdirectoriesAndReadsBack) {
  LocalArtifactStore store(root() / "new" / "store");
  const std::string bytes = "journal bytes";
  // Neither the root nor "k.gen" nor "g1.json.json-delta" exists yet, so this write must create
  // every directory level of the slash-separated name. The digest is the hash of the bytes, so the
  // checksum passes.
  expect_ok(store.write_bytes_if_absent("k.gen/g1.json.json-delta/seg-1", bytes, sha(bytes)));
  const fs::path file = root() / "new" / "store" / "k.gen" / "g1.json.json-delta" / "seg-1";
  EXPECT_EQ(read_file(file), bytes);
  // Only the artifact: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // read_bytes and contains take the same slash-separated name as the write and resolve it under
  // the same root.
  auto read = store.read_bytes("k.gen/g1.json.json-delta/seg-1");
  expect_ok(read);
  EXPECT_EQ(*read, bytes);
  auto present = store.contains("k.gen/g1.json.json-delta/seg-1");
  expect_ok(present);
  EXPECT_TRUE(*present);
  // The name's directory exists but the file does not, so contains answers ok(false) rather than a
  // NotFound error.
  auto absent = store.contains("k.gen/other");
  expect_ok(absent);
  EXPECT_FALSE(*absent);
  // Empty artifacts are artifacts too.
  expect_ok(store.write_bytes_if_absent("empty", "", sha("")));
  // A zero-byte artifact must still be created as a regular file; it must not be skipped because
  // it has no content.
  EXPECT_TRUE(fs::is_regular_file(root() / "new" / "store" / "empty"));
}

TEST_F(LocalStoreTest, IdenticalRewriteSucceedsWithoutTouchingTheFile) {
  LocalArtifactStore store(dir);
  expect_ok(store.write_bytes_if_absent("a.bin", "same", sha("same")));
  const fs::path file = dir / "a.bin";
  // The file is backdated by 48 hours so that any rewrite would show. Replacing the file would
  // move its time to now, and the later equality check would fail.
  const auto old_time = fs::last_write_time(file) - std::chrono::hours(48);
  fs::last_write_time(file, old_time);
  expect_ok(store.write_bytes_if_absent("a.bin", "same", sha("same")));
  EXPECT_EQ(fs::last_write_time(file), old_time);
  EXPECT_EQ(read_file(file), "same");
}

TEST_F(LocalStoreTest, DifferentContentUnderAnExistingNameIsRefused) {
  LocalArtifactStore store(dir);
  // Integrity texts give the stored digest first and the incoming digest second.
  expect_ok(store.write_bytes_if_absent("k.gen/g1.qzim", "first", sha("first")));
  expect_error(store.write_bytes_if_absent("k.gen/g1.qzim", "second", sha("second")),
               Kind::Integrity,
               "artifact \"k.gen/g1.qzim\" already exists with different content (stored " +
                   sha("first") + ", incoming " + sha("second") +
                   "); refusing to overwrite an immutable artifact");
  EXPECT_EQ(read_file(dir / "k.gen" / "g1.qzim"), "first");
}

TEST_F(LocalStoreTest, DamagedFileOnDiskIsRefusedNotRepaired) {
  LocalArtifactStore store(dir);
  expect_ok(store.write_bytes_if_absent("a.bin", "original", sha("original")));
  // write_file goes around the store. The store must then compare the file as it is now on disk,
  // not what it wrote before. It refuses even though the incoming bytes match the first write, and
  // it leaves the damage in place.
  write_file(dir / "a.bin", "damaged");
  expect_error(store.write_bytes_if_absent("a.bin", "original", sha("original")), Kind::Integrity,
               "artifact \"a.bin\" already exists with different content (stored " +
                   sha("damaged") + ", incoming " + sha("original") +
                   "); refusing to overwrite an immutable artifact");
  EXPECT_EQ(read_file(dir / "a.bin"), "damaged");
}

TEST_F(LocalStoreTest, ChecksumIsCheckedBeforeAnythingElse) {
  LocalArtifactStore store(dir);
  const std::string wrong = sha("something else");
  // Each case would fail for another reason if the checksum were checked later: the first because
  // it is absent, the second because it escapes the root. The checksum error must be reported in
  // both.
  struct Case {
    const char* name;
    std::string artifact;
  } cases[] = {
      {"absent artifact", "k.gen/new.bin"},
      {"name outside the root", "../outside.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(store.write_bytes_if_absent(c.artifact, "bytes", wrong), Kind::Integrity,
                 "artifact " + nimbrook_core::quote(c.artifact) + " failed checksum: expected " +
                     wrong + ", computed " + sha("bytes"));
  }
  // The failed checks created neither the store root nor any file outside it.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(root() / "outside.bin"));

  // Even an artifact that exists with exactly the expected content fails the check first.
  expect_ok(store.write_bytes_if_absent("a.bin", "content", sha("content")));
  // The stored file does hash to the expected digest, but the incoming bytes do not. The checksum
  // failure wins over the identical-content success.
  expect_error(store.write_bytes_if_absent("a.bin", "other bytes", sha("content")),
               Kind::Integrity,
               "artifact \"a.bin\" failed checksum: expected " + sha("content") + ", computed " +
                   sha("other bytes"));
  EXPECT_EQ(read_file(dir / "a.bin"), "content");
}

// Copying between two directory stores streams the bytes and hashes them on the way; it must
// answer exactly like reading them whole and writing them: same checks, same order, same texts,
// and bytes that fail the check never appear under the artifact's name.
TEST_F(LocalStoreTest, CopyFromAnotherDirectoryChecksLikeAWrite) {
  std::string large(600 * 1024 + 7, '\0');  // several read pieces
  // The index is truncated into each byte, so the content varies across the buffer. For example, i
  // = 1000 gives 7000 + 1 = 7001, which is stored as 89. A dropped or reordered piece would change
  // the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 1000);
  const std::string wrong = sha("other");
  struct Case {
    const char* name;
    std::optional<std::string> in_source;       // nothing: the source lacks the artifact
    std::string expected;                        // digest the copy is checked against
    std::optional<std::string> in_destination;  // already at the destination
    std::optional<Kind> error;
    std::string text;
    std::optional<std::string> after;  // destination content afterwards; nothing: absent
  } cases[] = {
      {"fresh copy", large, sha(large), std::nullopt, std::nullopt, "", large},
      {"empty artifact", std::string(), sha(""), std::nullopt, std::nullopt, "", std::string()},
      {"damaged source", large, wrong, std::nullopt, Kind::Integrity,
       "artifact \"a.bin\" failed checksum: expected " + wrong + ", computed " + sha(large),
       std::nullopt},
      {"identical already there", large, sha(large), large, std::nullopt, "", large},
      {"different already there", "new", sha("new"), "old", Kind::Integrity,
       "artifact \"a.bin\" already exists with different content (stored " + sha("old") +
           ", incoming " + sha("new") + "); refusing to overwrite an immutable artifact",
       "old"},
      {"damaged source, destination present", "bytes", wrong, "old", Kind::Integrity,
       "artifact \"a.bin\" failed checksum: expected " + wrong + ", computed " + sha("bytes"),
       "old"},
      {"missing in the source", std::nullopt, sha("x"), std::nullopt, Kind::NotFound,
       "artifact \"a.bin\" not found",
       std::nullopt},
  };
  // round gives each case fresh directories ("from0"/"to0", "from1"/"to1", and so on), so no case
  // sees files from another.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = root() / ("from" + std::to_string(round));
    const fs::path to = root() / ("to" + std::to_string(round++));
    fs::create_directories(from / "k.gen");
    fs::create_directories(to / "k.gen");
    if (c.in_source) write_file(from / "k.gen" / "a.bin", *c.in_source);
    if (c.in_destination) write_file(to / "k.gen" / "a.bin", *c.in_destination);
    LocalArtifactStore source(from), destination(to);
    // The call goes to the destination, which is given the source store and the digest that the
    // streamed bytes are checked against.
    auto copied = destination.copy_from(source, "k.gen/a.bin", c.expected);
    if (c.error) {
      std::string text = c.text;
      // Case texts name "a.bin", and the first match is widened to the full name. For example,
      // "artifact \"a.bin\" not found" becomes "artifact \"k.gen/a.bin\" not found". The 5 is the
      // length of "a.bin".
      if (text.find("a.bin") != std::string::npos) {
        text.replace(text.find("a.bin"), 5, "k.gen/a.bin");
      }
      expect_error(copied, *c.error, text);
    } else {
      expect_ok(copied);
    }
    if (c.after) {
      EXPECT_EQ(read_file(to / "k.gen" / "a.bin"), *c.after);
    } else {
      // symlink_status is used so that even a dangling link left at the name would count as
      // present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(to / "k.gen" / "a.bin")));
    }
    // Nothing but the artifact is left behind: no temporary file, complete or partial.
    EXPECT_EQ(std::distance(fs::directory_iterator(to / "k.gen"), fs::directory_iterator()),
              c.after ? 1 : 0);
  }
}

TEST_F(LocalStoreTest, DanglingLinkAtTheNameIsReplacedByARegularFile) {
  fs::create_directories(dir);
  // The artifact name is a link to a target that does not exist. The write must put a regular file
  // at the name instead of creating the link's target.
  fs::create_symlink(root() / "nowhere", dir / "a.bin");
  LocalArtifactStore store(dir);
  expect_ok(store.write_bytes_if_absent("a.bin", "data", sha("data")));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "a.bin")));
  EXPECT_EQ(read_file(dir / "a.bin"), "data");
  EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

TEST_F(LocalStoreTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  fs::create_directories(dir);
  write_file(root() / "victim", "precious");
  // The victim outside the store is reachable through the name "a.bin.tmp". Its content must be
  // unchanged after the write.
  fs::create_symlink(root() / "victim", dir / "a.bin.tmp");
  LocalArtifactStore store(dir);
  expect_ok(store.write_bytes_if_absent("a.bin", "data", sha("data")));
  EXPECT_EQ(read_file(root() / "victim"), "precious");
  EXPECT_EQ(read_file(dir / "a.bin"), "data");
}

TEST_F(LocalStoreTest, NamesOutsideTheRootAreRefusedBeforeAnyFileIsOpened) {
  fs::create_directories(dir);
  fs::create_directories(root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere", dir / "link_out");
  LocalArtifactStore store(dir);
  // The four names escape in different ways: by a parent step, by an absolute path, by a symlinked
  // directory that leads outside, and by climbing past the root after one descent.
  for (const std::string name : {"../outside.bin", "/etc/hosts", "link_out/x.bin", "a/../../x"}) {
    SCOPED_TRACE(name);
    // std::filesystem's operator/ replaces dir when name is absolute, so for "/etc/hosts" the
    // quoted path is just "/etc/hosts".
    const std::string text = "path " + nimbrook_core::quote((dir / name).native()) +
                             " escapes store root " + nimbrook_core::quote(dir.native());
    expect_error(store.write_bytes_if_absent(name, "bytes", sha("bytes")), Kind::Integrity, text);
    expect_error(store.read_bytes(name), Kind::Integrity, text);
    expect_error(store.contains(name), Kind::Integrity, text);
  }
  EXPECT_FALSE(fs::exists(root() / "outside.bin"));
  EXPECT_FALSE(fs::exists(root() / "x"));
  // A write through "link_out" would have landed here.
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
}

TEST_F(LocalStoreTest, ReadFailures) {
  fs::create_directories(dir / "k.gen" / "a_dir");
  write_file(dir / "plain", "x");
  LocalArtifactStore store(dir);
  expect_error(store.read_bytes("k.gen/missing"), Kind::NotFound,
               "artifact \"k.gen/missing\" not found");
  // OS failures come back as Io errors whose text is the system message followed by its numeric
  // code.
  expect_error(store.read_bytes("k.gen/a_dir"), Kind::Io, "Is a directory (os error 21)");
  expect_error(store.read_bytes("plain/x"), Kind::Io, "Not a directory (os error 20)");

  // Creating "plain/sub" fails because "plain" is a file. The error code depends on the platform,
  // so only a nonzero code and the suffix format are checked.
  auto blocked = store.write_bytes_if_absent("plain/sub/x", "b", sha("b"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, Kind::Io);
  const int code = blocked.error().os_code();
  EXPECT_NE(code, 0);
  EXPECT_TRUE(blocked.error().display().ends_with(" (os error " + std::to_string(code) + ")"))
      << blocked.error().display();
}

TEST_F(LocalStoreTest, ReadPointer) {
  // A directory that has the manifest's file name reads as no pointer, the same as a missing key.
  fs::create_directories(dir / "d.commit.json");
  LocalArtifactStore store(dir);
  for (const char* key : {"missing", "d"}) {
    SCOPED_TRACE(key);
    auto none = store.read_pointer(key);
    expect_ok(none);
    EXPECT_FALSE(none->has_value());
  }

  const Json body = J(R"({"index_key": "k", "generation": 2})");
  // The manifest is written by the core writer directly, so read_pointer must return the same body
  // that was written.
  ASSERT_TRUE(veskan_core::storage::write_commit_manifest(dir / "k.commit.json", body, false));
  auto got = store.read_pointer("k");
  expect_ok(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(veskan_core::json::equal(**got, body));

  // The recorded checksum is the hash of "x", not of the body. The core reports this as
  // CorruptStore, which passes through as Kind::Core.
  write_file(dir / "bad.commit.json",
             R"({"body": {"generation": 3}, "body_sha256": ")" + sha("x") +
                 R"(", "schema_version": 1})");
  expect_error(store.read_pointer("bad"), Kind::Core,
               "CorruptStore: commit manifest failed body checksum");
  // The key becomes "<key>.commit.json" under the root before containment is checked, so "../k"
  // escapes.
  expect_error(store.read_pointer("../k"), Kind::Integrity,
               "path " + nimbrook_core::quote((dir / "../k.commit.json").native()) +
                   " escapes store root " + nimbrook_core::quote(dir.native()));
}

TEST_F(LocalStoreTest, CompareAndSwapPointer) {
  LocalArtifactStore store(dir);
  const Json gen3 = J(R"({"index_key": "k", "generation": 3, "qzim": null})");
  // The same members as gen3 in a different order. A swap that expects this body must still match
  // gen3.
  const Json gen3_reordered = J(R"({"qzim": null, "generation": 3, "index_key": "k"})");
  const Json gen4 = J(R"({"index_key": "k", "generation": 4})");
  const fs::path manifest = dir / "k.commit.json";

  // No expected body on a store without the key's manifest: creates it (and the root).
  expect_ok(store.compare_and_swap_pointer("k", std::nullopt, gen3));
  // The manifest file must be byte for byte the envelope that commit_manifest_bytes produces for
  // the new body.
  auto bytes = veskan_core::storage::commit_manifest_bytes(gen3);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(read_file(manifest), *bytes);

  // The same call again: the pointer now exists.
  expect_error(store.compare_and_swap_pointer("k", std::nullopt, gen3), Kind::PointerConflict,
               "pointer \"k\" compare-and-swap failed: expected generation None, found Some(3)");

  // Member order of the expected body does not matter.
  expect_ok(store.compare_and_swap_pointer("k", gen3_reordered, gen4));
  auto after = store.read_pointer("k");
  expect_ok(after);
  ASSERT_TRUE(after->has_value());
  EXPECT_TRUE(veskan_core::json::equal(**after, gen4));

  // A conflict is reported by generation. When the expected body has no non-negative integer
  // generation, as with -1 or 4.0, it is shown as None. So 4.0 conflicts even though it equals the
  // stored 4 as a number.
  struct Conflict {
    const char* name;
    std::optional<Json> expected;
    std::string text;
  } conflicts[] = {
      {"stale body", gen3,
       "pointer \"k\" compare-and-swap failed: expected generation Some(3), found Some(4)"},
      {"negative generation", J(R"({"generation": -1})"),
       "pointer \"k\" compare-and-swap failed: expected generation None, found Some(4)"},
      {"float generation", J(R"({"index_key": "k", "generation": 4.0})"),
       "pointer \"k\" compare-and-swap failed: expected generation None, found Some(4)"},
  };
  // This snapshot checks that no failed swap rewrites the manifest.
  const std::string before = read_file(manifest);
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    expect_error(store.compare_and_swap_pointer("k", c.expected, gen3), Kind::PointerConflict,
                 c.text);
    EXPECT_EQ(read_file(manifest), before);
  }

  // A body the writer refuses.
  expect_error(store.compare_and_swap_pointer("k", gen4, J("[1]")), Kind::Core,
               "CorruptStore: commit manifest body must be a JSON object");
  // The expected body matches the stored gen4, but the core writer refuses the array body, and the
  // file stays as it was.
  EXPECT_EQ(read_file(manifest), before);
}

TEST_F(LocalStoreTest, CompareAndSwapOverADamagedManifestFailsWithoutWriting) {
  // The envelope is damaged, so the swap fails as corrupt; the manifest is not treated as absent,
  // even though the caller expects no manifest.
  const std::string damaged = R"({"body": {}, "body_sha256": "", "schema_version": 1})";
  write_file(dir / "k.commit.json", damaged);
  LocalArtifactStore store(dir);
  expect_error(store.compare_and_swap_pointer("k", std::nullopt, J(R"({"generation": 1})")),
               Kind::Core, "CorruptStore: commit manifest is missing its body or checksum");
  EXPECT_EQ(read_file(dir / "k.commit.json"), damaged);
  // The swap resolves the key's manifest path under the root and checks containment before it
  // writes anything.
  expect_error(store.compare_and_swap_pointer("../k", std::nullopt, J("{}")), Kind::Integrity,
               "path " + nimbrook_core::quote((dir / "../k.commit.json").native()) +
                   " escapes store root " + nimbrook_core::quote(dir.native()));
  EXPECT_FALSE(fs::exists(root() / "k.commit.json"));
}

TEST_F(LocalStoreTest, EmptyRootIsTheCurrentDirectory) {
  fs::create_directories(dir);
  ScopedCwd cwd(dir);
  // An empty root resolves names against the working directory, which ScopedCwd has set to dir for
  // this test.
  LocalArtifactStore store("");
  expect_ok(store.write_bytes_if_absent("k.gen/g1.json", "v1", sha("v1")));
  expect_ok(store.write_bytes_if_absent("k.gen/g1.json", "v1", sha("v1")));
  EXPECT_EQ(read_file(dir / "k.gen" / "g1.json"), "v1");
  auto read = store.read_bytes("k.gen/g1.json");
  expect_ok(read);
  expect_ok(store.compare_and_swap_pointer("k", std::nullopt, J(R"({"generation": 1})")));
  auto pointer = store.read_pointer("k");
  expect_ok(pointer);
  EXPECT_TRUE(pointer->has_value());
  // Even with an empty root, a parent step is refused as an escape.
  auto outside = store.read_bytes("../x");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, Kind::Integrity);
}

}  // namespace
