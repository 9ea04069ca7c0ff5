// The pieces of the client operations that decide identities and trust: remote identities
// (with AWS_ENDPOINT), the trusted base, SnapRefs of bodies, the sidecar lookup of a target,
// recording a base, and the explanation of fork collisions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nimbrook_core/client_ops.hpp"
#include "sync_fixtures.hpp"
#include "veskan_core/storage/util.hpp"

namespace {

using namespace sync_fixtures;
namespace ops = nimbrook_core::client_ops;
namespace ss = nimbrook_core::sync_state;
using nimbrook_core::SnapRef;

struct IdentityCase {
  const char* name;
  std::string remote;
  std::optional<std::string> endpoint;  // nullopt: AWS_ENDPOINT unset
  std::string identity;
};

TEST(RemoteIdentity, UrlsAndTheEndpointSuffix) {
  const IdentityCase cases[] = {
      {"s3, no endpoint", "s3://bucket/prefix", std::nullopt, "s3://bucket/prefix"},
      {"trailing slashes dropped", "s3://bucket/prefix///", std::nullopt, "s3://bucket/prefix"},
      {"bucket only", "s3://bucket/", std::nullopt, "s3://bucket"},
      {"endpoint appended", "s3://b/p/", "http://127.0.0.1:9000",
       "s3://b/p#endpoint=http://127.0.0.1:9000"},
      {"endpoint trailing slashes", "s3://b/p", "http://minio:9000//",
       "s3://b/p#endpoint=http://minio:9000"},
      {"endpoint of slashes only", "s3://b/p", "///", "s3://b/p#endpoint="},
      {"empty endpoint", "s3://b/p/", "", "s3://b/p"},
      {"endpoint not UTF-8", "s3://b/p", "http://h\xFF", "s3://b/p"},
      {"upper-case scheme never gets a suffix", "S3://b/p//", "http://h", "S3://b/p"},
      {"other scheme", "gs://b/x/", "http://h", "gs://b/x"},
      {"inner slashes kept", "s3://b//a//", std::nullopt, "s3://b//a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each case sets or clears the variable and restores it before the
    // next.
    ScopedEnv env("AWS_ENDPOINT", c.endpoint);
    EXPECT_EQ(ops::remote_identity(c.remote), c.identity);
  }
}

// Three values in turn show nothing is cached: each call sees the variable as it stands then.
TEST(RemoteIdentity, EnvironmentIsReadAtEveryCall) {
  {
    ScopedEnv env("AWS_ENDPOINT", "http://a");
    EXPECT_EQ(ops::remote_identity("s3://b"), "s3://b#endpoint=http://a");
  }
  {
    ScopedEnv env("AWS_ENDPOINT", "http://b/");
    EXPECT_EQ(ops::remote_identity("s3://b"), "s3://b#endpoint=http://b");
  }
  ScopedEnv env("AWS_ENDPOINT", std::nullopt);
  EXPECT_EQ(ops::remote_identity("s3://b"), "s3://b");
}

class ClientOpsDir : public TempDir {};

// A local path's identity is its canonical absolute path, resolved against the working directory
// with symbolic links and ".." removed, even for a path that doesn't exist yet; AWS_ENDPOINT is
// ignored.
TEST_F(ClientOpsDir, LocalRemoteIdentityIsTheCanonicalPath) {
  fs::create_directories(root() / "real" / "remote");
  fs::create_directory_symlink(root() / "real", root() / "link");
  ScopedCwd cwd(root());
  ScopedEnv env("AWS_ENDPOINT", "http://ignored");
  const std::pair<std::string, fs::path> cases[] = {
      {".", root()},
      {"real/remote/", root() / "real" / "remote"},
      {"link/remote", root() / "real" / "remote"},
      {(root() / "link" / "remote" / ".." / "remote").string(), root() / "real" / "remote"},
      {"not-yet/x", root() / "not-yet" / "x"},
  };
  for (const auto& [remote, identity] : cases) {
    SCOPED_TRACE(remote);
    EXPECT_EQ(ops::remote_identity(remote), identity.string());
  }
}

// The recorded remote is compared with the identity of the given remote, so extra trailing slashes
// still match, while a recorded remote naming another endpoint, or lacking the suffix while
// AWS_ENDPOINT is set, does not.
TEST(TrustedBase, OnlyForTheSameRemoteIdentity) {
  ScopedEnv env("AWS_ENDPOINT", "http://h:1/");
  const SnapRef base{"s", "l", std::nullopt, std::nullopt, 4};
  auto state = [&](std::string remote) {
    return std::optional<ss::SyncState>(ss::SyncState{"k", std::move(remote), base, 1});
  };
  struct Case {
    const char* name;
    std::optional<ss::SyncState> state;
    std::string remote;
    bool trusted;
  } cases[] = {
      {"same identity, other spelling", state("s3://b/p#endpoint=http://h:1"), "s3://b/p//", true},
      {"no state", std::nullopt, "s3://b/p", false},
      {"other remote", state("s3://b/q#endpoint=http://h:1"), "s3://b/p", false},
      {"same bucket through another endpoint", state("s3://b/p#endpoint=http://other"),
       "s3://b/p", false},
      {"recorded without endpoint", state("s3://b/p"), "s3://b/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ops::trusted_base(c.state, c.remote);
    ASSERT_EQ(got.has_value(), c.trusted);
    if (got) {
      EXPECT_EQ(got->snapshot_id, "s");
      EXPECT_EQ(got->generation, 4u);
    }
  }
}

// snapshot_id hashes the whole body and logical_id the body with qztext and qzlex set to null.
// text_id is the digest of qztext's compact text with members sorted and raw UTF-8; a null qzlex
// gives no lexical_id.
TEST(SnapRefOfBody, IdentitiesAndGeneration) {
  const Json body = J(R"({"index_key": "k", "generation": 7, "qztext": {"b": 1, "a": "\u00e9"},
                          "qzlex": null, "json": {"base": {}}})");
  auto ref = ops::snap_ref(body);
  expect_ok(ref);
  namespace util = veskan_core::storage::util;
  EXPECT_EQ(ref->snapshot_id, util::body_sha256(body));
  Json redacted = body;
  redacted["qztext"] = nullptr;
  redacted["qzlex"] = nullptr;
  EXPECT_EQ(ref->logical_id, util::body_sha256(redacted));
  EXPECT_EQ(ref->text_id, sha("{\"a\":\"\xC3\xA9\",\"b\":1}"));
  EXPECT_EQ(ref->lexical_id, std::nullopt);
  EXPECT_EQ(ref->generation, 7u);

  // A full copy and redacted copies share the logical id.
  for (const Json& copy : {redacted, [&] {
                             Json text_only = body;
                             text_only["qztext"] = nullptr;
                             return text_only;
                           }()}) {
    auto other = ops::snap_ref(copy);
    expect_ok(other);
    EXPECT_EQ(other->logical_id, ref->logical_id);
    EXPECT_NE(other->snapshot_id, ref->snapshot_id);
    EXPECT_EQ(other->text_id, std::nullopt);
  }
}

// Any non-null qztext or qzlex value gets the digest of its compact text as its id. A generation
// that isn't a non-negative integer becomes 0 rather than an error, while a non-object body is
// refused.
TEST(SnapRefOfBody, MemberKindsAndGenerations) {
  struct Case {
    const char* body;
    std::optional<std::string> text_id;
    std::optional<std::string> lexical_id;
    std::uint64_t generation;
  } cases[] = {
      {R"({"qztext": "abc", "qzlex": true, "generation": 3})", sha("\"abc\""), sha("true"), 3},
      {R"({"qzlex": [1, 2.5], "generation": -1})", std::nullopt, sha("[1,2.5]"), 0},
      {R"({"qztext": 0, "generation": 7.0})", sha("0"), std::nullopt, 0},
      {R"({"generation": "7"})", std::nullopt, std::nullopt, 0},
      {R"({"generation": 18446744073709551615})", std::nullopt, std::nullopt, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ref = ops::snap_ref(J(c.body));
    expect_ok(ref);
    EXPECT_EQ(ref->text_id, c.text_id);
    EXPECT_EQ(ref->lexical_id, c.lexical_id);
    EXPECT_EQ(ref->generation, c.generation);
  }
  expect_error(ops::snap_ref(J("[1]")), Kind::Core,
               "CorruptStore: commit manifest body must be a JSON object");
}

TEST_F(ClientOpsDir, ReadSidecarIfDir) {
  // A target with "://" is a URL and has no sidecar, even if a directory of that name exists
  // locally and holds a damaged one.
  const fs::path odd = root() / "odd:" / "" / "dir";
  write_file(odd / "docs.nimbrook", "damaged");
  // Appending "//dir" to "odd:" gives a string containing "://" that names the same directory on
  // disk.
  const std::string url_like = (root() / "odd:").string() + "//dir";
  auto url = ops::read_sidecar_if_dir(url_like, "docs");
  expect_ok(url);
  EXPECT_FALSE(url->state.has_value());
  EXPECT_FALSE(url->corrupt);

  // A damaged sidecar is reported through the corrupt flag inside a successful result, not as an
  // error; a missing one gives no state and no corruption.
  write_file(root() / "docs.nimbrook", "damaged");
  auto local = ops::read_sidecar_if_dir(root().string(), "docs");
  expect_ok(local);
  EXPECT_TRUE(local->corrupt);
  auto missing = ops::read_sidecar_if_dir(root().string(), "other");
  expect_ok(missing);
  EXPECT_FALSE(missing->corrupt);
  EXPECT_FALSE(missing->state.has_value());
}

// record_base stores the remote's identity with its endpoint suffix and the body's snap_ref, so
// trusted_base accepts it for the same remote spelled without the trailing slash.
TEST_F(ClientOpsDir, RecordBaseStoresTheRemoteIdentityAndTheBodyRef) {
  ScopedEnv env("AWS_ENDPOINT", "http://h:9/");
  const Json body = J(R"({"index_key": "k", "generation": 5, "qzlex": "x"})");
  expect_ok(ops::record_base(root().string(), "s3://b/p/", "k", body));
  auto read = ss::read_sync_state(root(), "k");
  expect_ok(read);
  ASSERT_TRUE(read->state.has_value());
  EXPECT_EQ(read->state->remote, "s3://b/p#endpoint=http://h:9");
  auto ref = ops::snap_ref(body);
  expect_ok(ref);
  EXPECT_EQ(read->state->base.snapshot_id, ref->snapshot_id);
  EXPECT_EQ(read->state->base.logical_id, ref->logical_id);
  EXPECT_EQ(read->state->base.lexical_id, ref->lexical_id);
  EXPECT_EQ(read->state->base.generation, 5u);
  auto trusted = ops::trusted_base(read->state, "s3://b/p");
  EXPECT_TRUE(trusted.has_value());

  // A URL as the local end records nothing; a body the writer refuses records nothing.
  expect_ok(ops::record_base("s3://b/q", "s3://b/p", "k", body));
  // The refused body leaves no j.nimbrook behind.
  expect_error(ops::record_base(root().string(), "s3://b/p", "j", J("[]")), Kind::Core,
               "CorruptStore: commit manifest body must be a JSON object");
  EXPECT_FALSE(fs::exists(root() / "j.nimbrook"));
}

// Only an Integrity error refusing to overwrite an immutable artifact gains the fork explanation;
// a checksum failure, the same text under another kind, a pointer conflict or an I/O error come
// back with kind and text unchanged.
TEST(ExplainForkCollision, OnlyImmutableArtifactRefusals) {
  const std::string refusal =
      "artifact \"k.gen/g1.json\" already exists with different content (stored a, incoming b); "
      "refusing to overwrite an immutable artifact";
  const ArtifactStoreError explained =
      ops::explain_fork_collision(ArtifactStoreError::integrity(refusal));
  EXPECT_EQ(explained.kind, Kind::Integrity);
  EXPECT_EQ(explained.display(),
            refusal +
                ". The two ends hold divergent lineages that reuse the same artifact file name "
                "\xE2\x80\x94 a fork this version cannot resolve against a plain directory/s3 "
                "remote, even with a force flag. Recover by pulling the side you want to keep "
                "into a fresh directory, or pushing it to a fresh remote prefix.");

  const ArtifactStoreError unchanged[] = {
      ArtifactStoreError::integrity("artifact \"x\" failed checksum: expected a, computed b"),
      ArtifactStoreError::other(refusal),
      ArtifactStoreError::not_found(refusal),
      ArtifactStoreError::pointer_conflict("k", 1, 2),
      ArtifactStoreError::from_errno(2),
  };
  for (const auto& e : unchanged) {
    SCOPED_TRACE(e.display());
    const ArtifactStoreError same = ops::explain_fork_collision(e);
    EXPECT_EQ(same.kind, e.kind);
    EXPECT_EQ(same.display(), e.display());
  }
}

}  // namespace
