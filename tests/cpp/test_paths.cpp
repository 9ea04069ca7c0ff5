// Path containment on real directories: lexical normalisation, canonical resolution of paths
// that exist only in part, the containment check, and the identity text of a directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nimbrook_core/paths.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace paths = nimbrook_core::paths;

TEST(LexicalNormalize, Components) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"../x", "x"},         {"/../x", "/x"},   {"a/..", ""},
      {"./a/b/", "a/b"},       {"a//b", "a/b"},       {"/", "/"},        {"", ""},
      {"a/b/../../..", ""},    {".", ""},             {"/a/b/..", "/a"}, {"a/../../b/./c", "b/c"},
      {"//a", "/a"},           {"/a/b/../../../../c", "/c"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(paths::lexical_normalize(in).native(), out);
  }
}

// root()/
//   root/            store root; contains exists/, dangling -> root()/nowhere,
//                    link_out -> root()/outside, link_in -> root()/root/exists
//   rootx/           a sibling whose name starts with the root's
//   outside/         a directory outside the root
//   rootlink -> root
class PathsTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    store = root() / "root";
    fs::create_directories(store / "exists");
    fs::create_directories(root() / "rootx");
    fs::create_directories(root() / "outside");
    fs::create_symlink(root() / "nowhere", store / "dangling");
    fs::create_symlink(root() / "outside", store / "link_out");
    fs::create_symlink(store / "exists", store / "link_in");
    fs::create_directory_symlink(store, root() / "rootlink");
  }
  fs::path store;
};

TEST_F(PathsTest, CanonicalResolve) {
  const fs::path& r = root();
  const std::pair<fs::path, fs::path> cases[] = {
      {store / "exists", store / "exists"},
      {store / "exists" / "." / "new" / "", store / "exists" / "new"},
      {store / "missing" / "a" / "b", store / "missing" / "a" / "b"},
      {store / "link_in" / "x", store / "exists" / "x"},
      {store / "link_out" / "x", r / "outside" / "x"},
      {store / "dangling", store / "dangling"},
      {store / "dangling" / "x", store / "dangling" / "x"},
      {store / "exists" / ".." / "new", store / "new"},
      {r / "rootlink" / "exists" / "f", store / "exists" / "f"},
      // Through a missing directory and "..": the lexical form of the whole path.
      {r / "rootlink" / "missing" / ".." / "x", r / "rootlink" / "x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto got = paths::canonical_resolve(in);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, out);
  }
}

TEST_F(PathsTest, CanonicalResolveOfRelativePaths) {
  ScopedCwd cwd(root());
  const std::pair<fs::path, fs::path> cases[] = {
      {".", root()},
      {"root/exists", store / "exists"},
      {"rootlink/exists/../f", store / "f"},
      // A missing directory followed by "..": the lexical form, still relative.
      {"rootlink/new/../f", "rootlink/f"},
      {"./missing/x", root() / "missing" / "x"},
      // The first component does not exist: stays relative and purely lexical.
      {"missing/x/../y", "missing/y"},
      {"missing", "missing"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto got = paths::canonical_resolve(in);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, out);
  }
}

struct WithinCase {
  const char* name;
  fs::path root;
  fs::path candidate;
  std::optional<fs::path> resolved;  // nullopt: refused
};

TEST_F(PathsTest, ResolveWithin) {
  const fs::path& r = root();
  const WithinCase cases[] = {
      {"file below the root", store, store / "a.bin", store / "a.bin"},
      {"the root itself", store, store, store},
      {"nested new directories", store, store / "k.gen" / "g1.json", store / "k.gen" / "g1.json"},
      {"dot-dot out of the root", store, store / ".." / "etc" / "passwd", std::nullopt},
      {"dot-dot staying inside", store, store / "exists" / ".." / "b", store / "b"},
      {"the root's parent", store, store / "..", std::nullopt},
      {"the file system root", store, "/", std::nullopt},
      {"absolute name", store, store / "/etc/hosts", std::nullopt},
      {"link leading out", store, store / "link_out" / "x", std::nullopt},
      {"link staying inside", store, store / "link_in" / "x", store / "exists" / "x"},
      {"dangling link", store, store / "dangling", store / "dangling"},
      {"sibling with a longer name", store, r / "rootx" / "a", std::nullopt},
      {"root through a link", r / "rootlink", r / "rootlink" / "a", store / "a"},
      {"root that does not exist yet", r / "new" / "root", r / "new" / "root" / "a" / "b",
       r / "new" / "root" / "a" / "b"},
      {"escape from a root that does not exist yet", r / "new" / "root",
       r / "new" / "root" / ".." / "other", std::nullopt},
      {"missing dir then dot-dot, plain root", store, store / "missing" / ".." / "x", store / "x"},
      {"missing dir then dot-dot, root below a link", r / "rootlink",
       r / "rootlink" / "missing" / ".." / "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = paths::resolve_within(c.root, c.candidate);
    if (c.resolved) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.resolved);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind, Kind::Integrity);
    }
  }
}

TEST_F(PathsTest, RefusalNamesTheCandidateAsPassedAndTheCanonicalRoot) {
  const fs::path candidate = root() / "rootlink" / ".." / "outside" / "f";
  auto got = paths::resolve_within(root() / "rootlink", candidate);
  expect_error(got, Kind::Integrity,
               "path \"" + candidate.string() + "\" escapes store root \"" + store.string() + "\"");

  // Names are shown in quoted form.
  const fs::path odd = store / ".." / "a\"b\tc";
  expect_error(paths::resolve_within(store, odd), Kind::Integrity,
               "path \"" + (store / "..").string() + "/a\\\"b\\tc\" escapes store root \"" +
                   store.string() + "\"");
}

TEST_F(PathsTest, MissingDirThenDotDotWithARelativeRootIsRefused) {
  ScopedCwd cwd(root());
  auto got = paths::resolve_within("root", fs::path("root") / "missing" / ".." / "x");
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().kind, Kind::Integrity);
  // A relative candidate that stays lexical is not below an absolute root, not even "/".
  auto lexical = paths::resolve_within("/", fs::path("missing") / "x");
  ASSERT_FALSE(lexical.has_value()) << *lexical;
  EXPECT_EQ(lexical.error().kind, Kind::Integrity);
  // A relative root whose candidate exists in part resolves both to absolute paths.
  auto inside = paths::resolve_within("root", fs::path("root") / "exists" / "f");
  ASSERT_TRUE(inside.has_value()) << inside.error().display();
  EXPECT_EQ(*inside, store / "exists" / "f");
}

// An empty root (the empty target string) is the current directory: names below it resolve
// whether or not they exist yet, and names that leave it are refused.
TEST_F(PathsTest, EmptyRootIsTheCurrentDirectory) {
  ScopedCwd cwd(store);
  const fs::path empty;
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {empty / "exists" / "f", store / "exists" / "f"},
      {empty / "k.gen" / "g1.json", store / "k.gen" / "g1.json"},
      {empty / "link_in", store / "exists"},
      {empty / ".." / "outside", std::nullopt},
      {empty / "link_out" / "x", std::nullopt},
      {empty / "/etc/hosts", std::nullopt},
  };
  for (const auto& [candidate, resolved] : cases) {
    SCOPED_TRACE(candidate);
    auto got = paths::resolve_within(empty, candidate);
    if (resolved) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *resolved);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind, Kind::Integrity);
    }
  }
}

TEST_F(PathsTest, CanonicalIdentity) {
  ScopedCwd cwd(store);
  EXPECT_EQ(paths::canonical_identity("."), store.string());
  EXPECT_EQ(paths::canonical_identity(""), store.string());
  EXPECT_EQ(paths::canonical_identity("missing/a/../b"), (store / "missing" / "b").string());
  EXPECT_EQ(paths::canonical_identity("exists/"), (store / "exists").string());
  EXPECT_EQ(paths::canonical_identity((root() / "rootlink").string()), store.string());
  EXPECT_EQ(paths::canonical_identity((root() / "rootlink" / "").string()), store.string());
  EXPECT_EQ(paths::canonical_identity("../rootlink/exists"), (store / "exists").string());
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(paths::canonical_identity("bad\xFFname"), (store / "bad\xEF\xBF\xBDname").string());
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      // A sequence cut short is one invalid sequence, however many bytes it had.
      {"\xF0\x9F\x98x", r + "x"},
      {"\xE2\x82", r},
      {"\xC3", r},
      {"\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      // Bytes that can never continue their lead (surrogates, overlong forms, beyond U+10FFFF)
      // are replaced one by one.
      {"\xED\xA0\x80", r + r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\xBF", r + r},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(paths::lossy_utf8(in), out);
  }
}

}  // namespace
