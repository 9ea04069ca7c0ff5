// Target strings to stores: s3 buckets and prefixes, refused schemes, local directories.
// Nothing here contacts a server; building an object store only reads the environment.
#include <gtest/gtest.h>

#include <string>

#include "nimbrook_core/local_artifact_store.hpp"
#include "nimbrook_core/object_artifact_store.hpp"
#include "nimbrook_core/store_target.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace target = nimbrook_core::store_target;

// A plain environment for the object-storage client: a region, no endpoint, no credentials.
class StoreTargetTest : public ::testing::Test {
 protected:
  // AWS_REGION gets a value while each variable below is cleared, so parsing cannot depend on the
  // caller's environment; the members are built before each test body runs.
  ScopedEnv region_{"AWS_REGION", "us-east-1"};
  ScopedEnv default_region_{"AWS_DEFAULT_REGION", std::nullopt};
  ScopedEnv endpoint_{"AWS_ENDPOINT", std::nullopt};
  ScopedEnv endpoint_url_{"AWS_ENDPOINT_URL", std::nullopt};
  ScopedEnv key_{"AWS_ACCESS_KEY_ID", std::nullopt};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", std::nullopt};
  ScopedEnv token_{"AWS_SESSION_TOKEN", std::nullopt};
  ScopedEnv virtual_{"AWS_VIRTUAL_HOSTED_STYLE_REQUEST", std::nullopt};
};

TEST_F(StoreTargetTest, S3TargetsSplitBucketAndTrimmedPrefix) {
  // Leading and trailing slashes of the prefix are dropped but inner doubled slashes stay
  // ("a//b"); pointer_path("x") joins the prefix to "x.commit.json", or yields that name alone
  // when the prefix is empty. Dots in the bucket are accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"s3://bucket", "x.commit.json"},
      {"s3://bucket/", "x.commit.json"},
      {"s3://bucket///", "x.commit.json"},
      {"s3://bucket/prefix", "prefix/x.commit.json"},
      {"s3://bucket//a/b//", "a/b/x.commit.json"},
      {"s3://bucket/a//b", "a//b/x.commit.json"},
      {"s3://my.bucket/deep/er/", "deep/er/x.commit.json"},
  };
  for (const auto& [text, pointer] : cases) {
    SCOPED_TRACE(text);
    auto store = target::artifact_store_from_target(text);
    expect_ok(store);
    // An s3 target must yield the object-store type specifically, checked by the cast.
    auto* object = dynamic_cast<nimbrook_core::ObjectArtifactStore*>(store->get());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->pointer_path("x"), pointer);
  }
}

TEST_F(StoreTargetTest, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"s3://", "s3 target \"s3://\" has no bucket; expected s3://bucket[/prefix]"},
      {"s3:///x", "s3 target \"s3:///x\" has no bucket; expected s3://bucket[/prefix]"},
      {"S3://bucket/p",
       "unsupported target scheme in \"S3://bucket/p\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"gs://bucket",
       "unsupported target scheme in \"gs://bucket\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"file:///tmp/x",
       "unsupported target scheme in \"file:///tmp/x\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"dir/a://b",
       "unsupported target scheme in \"dir/a://b\"; expected a local directory path or "
       "s3://bucket/prefix"},
      {"nimbrook://idx\t",
       "unsupported target scheme in \"nimbrook://idx\\t\"; expected a local directory path or "
       "s3://bucket/prefix"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    expect_error(target::artifact_store_from_target(text), Kind::Other, message);
  }
}

TEST_F(StoreTargetTest, EverythingElseIsALocalDirectoryUsedAsWritten) {
  // Text with no "://" is a local path kept verbatim, including the empty string and "s3:/" with
  // one slash.
  for (const char* text : {"./data", "data", "/abs/data", "", "s3:/single-slash", "a:b"}) {
    SCOPED_TRACE(text);
    auto store = target::artifact_store_from_target(text);
    expect_ok(store);
    auto* local = dynamic_cast<nimbrook_core::LocalArtifactStore*>(store->get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->root(), std::filesystem::path(text));
    // Building a local store creates nothing: no "x" entry appears under the given root.
    EXPECT_FALSE(std::filesystem::exists(std::string(text) + "/x"));
  }
  // is_url accepts an unknown scheme with nothing after "://" and rejects a single slash.
  EXPECT_TRUE(target::is_url("s3://b"));
  EXPECT_TRUE(target::is_url("x://"));
  EXPECT_FALSE(target::is_url("s3:/b"));
}

}  // namespace
