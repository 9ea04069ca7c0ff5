// The S3 client against a real S3 server (moto). Needs NIMBROOK_S3_ENDPOINT and the buckets
// that tests/s3_server.py creates; every test skips when the variable is unset:
//   python3 tests/s3_server.py -- build/tests/cpp/test_s3_client
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "s3/client.hpp"
#include "s3/config.hpp"
#include "s3/http.hpp"
#include "s3/sigv4.hpp"

namespace nimbrook_core::s3 {
namespace {

constexpr const char* kKeyId = "AKIAMOTOEXAMPLEKEYID";
constexpr const char* kSecret = "moto/Secret+Access/Key0123456789EXAMPLE";
constexpr const char* kToken = "FwoGZXIvYXdzEXAMPLEsessionTOKEN//////////=";

const char* const kAwsVariables[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
    "AWS_REGION",        "AWS_DEFAULT_REGION",    "AWS_ENDPOINT",
    "AWS_ENDPOINT_URL",  "AWS_ALLOW_HTTP",        "AWS_VIRTUAL_HOSTED_STYLE_REQUEST",
    "AWS_CA_BUNDLE"};

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void expect_no_secrets(const std::string& text) {
  for (const char* secret : {kKeyId, kSecret, kToken}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("NIMBROOK_S3_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
      GTEST_SKIP() << "NIMBROOK_S3_ENDPOINT is unset; run under tests/s3_server.py";
    }
    endpoint_ = endpoint;
    bucket_ = env_or("NIMBROOK_S3_BUCKET", "nimbrook-test");
    versioned_bucket_ = env_or("NIMBROOK_S3_VERSIONED_BUCKET", "nimbrook-test-versioned");
    public_bucket_ = env_or("NIMBROOK_S3_PUBLIC_BUCKET", "nimbrook-test-public");
    for (const char* name : kAwsVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    setenv("AWS_ENDPOINT", endpoint_.c_str(), 1);
    setenv("AWS_ALLOW_HTTP", "true", 1);
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_ACCESS_KEY_ID", kKeyId, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = "run-" + std::to_string(getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/" +
              info->name() + "/";
  }

  void TearDown() override {
    for (const char* name : kAwsVariables) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        setenv(name, it->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

  std::unique_ptr<Client> client(const std::string& bucket) {
    auto made = Client::from_env(bucket);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? std::move(*made) : nullptr;
  }

  // The keys under `prefix` as the server lists them (ListObjectsV2), decoded from the XML.
  std::vector<std::string> list(const std::string& bucket, const std::string& prefix) {
    auto config = config_from_env(bucket);
    EXPECT_TRUE(config.has_value());
    auto connection = Connection::open("");
    EXPECT_TRUE(connection.has_value());
    const std::vector<QueryParam> query = {{"list-type", "2"}, {"prefix", prefix}};
    PreparedRequest request = prepare_request(*config, Method::Get, "", query, {}, kEmptySha256,
                                              amz_date(std::chrono::system_clock::now()));
    auto response = connection->perform(request.http);
    EXPECT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200) << response->body;
    std::vector<std::string> keys;
    std::string_view xml = response->body;
    for (std::size_t at = xml.find("<Key>"); at != std::string_view::npos;
         at = xml.find("<Key>", at + 1)) {
      keys.push_back(xml_element_text(xml.substr(at), "Key").value_or("?"));
    }
    return keys;
  }

  std::string endpoint_;
  std::string bucket_;
  std::string versioned_bucket_;
  std::string public_bucket_;
  std::string prefix_;
  std::map<std::string, std::string> saved_;
};

TEST_F(S3ClientTest, PutGetHeadRoundTrip) {
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  const std::string key = prefix_ + "artifact.bin";
  const std::string body("round\0trip\xFF\xFE", 13);

  auto missing = c->head(key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  ASSERT_TRUE(c->put(key, body, PutMode::Create).has_value());
  ASSERT_TRUE(c->head(key).has_value());
  auto object = c->get(key);
  ASSERT_TRUE(object.has_value()) << object.error().display;
  EXPECT_EQ(object->bytes, body);
  ASSERT_TRUE(object->etag.has_value());
  EXPECT_TRUE(object->etag->starts_with("\"")) << *object->etag;
  EXPECT_EQ(object->version, std::nullopt);
}

TEST_F(S3ClientTest, EmptyAndLargeBodiesRoundTrip) {
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  std::string large(8 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  for (const std::string& body : {std::string(), large}) {
    SCOPED_TRACE(body.size());
    const std::string key = prefix_ + "size-" + std::to_string(body.size());
    ASSERT_TRUE(c->put(key, body, PutMode::Create).has_value());
    auto object = c->get(key);
    ASSERT_TRUE(object.has_value()) << object.error().display;
    EXPECT_EQ(object->bytes.size(), body.size());
    EXPECT_TRUE(object->bytes == body);
  }
}

TEST_F(S3ClientTest, CreateOnlyPutRefusesAnExistingObject) {
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  const std::string key = prefix_ + "once";
  ASSERT_TRUE(c->put(key, "first", PutMode::Create).has_value());
  auto second = c->put(key, "second", PutMode::Create);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);
  EXPECT_TRUE(second.error().display.starts_with("Object at location " + key +
                                                 " already exists: PUT " + endpoint_ + "/" +
                                                 bucket_ + "/" + key + ": HTTP status 412"))
      << second.error().display;
  expect_no_secrets(second.error().display);
  EXPECT_EQ(c->get(key)->bytes, "first");
}

TEST_F(S3ClientTest, UpdateSucceedsOnlyAgainstTheCurrentEntityTag) {
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  const std::string key = prefix_ + "pointer.commit.json";
  ASSERT_TRUE(c->put(key, "v1", PutMode::Create).has_value());
  const std::optional<std::string> etag_v1 = c->get(key)->etag;
  ASSERT_TRUE(etag_v1.has_value());

  ASSERT_TRUE(c->put(key, "v2", PutMode::Update, etag_v1).has_value());
  EXPECT_EQ(c->get(key)->bytes, "v2");

  auto stale = c->put(key, "v3", PutMode::Update, etag_v1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ErrorKind::PreconditionFailed);
  EXPECT_TRUE(
      stale.error().display.starts_with("Request precondition failure for path " + key + ": PUT "))
      << stale.error().display;
  expect_no_secrets(stale.error().display);
  EXPECT_EQ(c->get(key)->bytes, "v2");

  auto gone = c->put(prefix_ + "never-written", "v1", PutMode::Update, etag_v1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ErrorKind::PreconditionFailed);
  EXPECT_EQ(c->head(prefix_ + "never-written").error().kind, ErrorKind::NotFound);
}

TEST_F(S3ClientTest, VersionedBucketReportsVersions) {
  auto c = client(versioned_bucket_);
  ASSERT_TRUE(c);
  const std::string key = prefix_ + "pointer";
  ASSERT_TRUE(c->put(key, "v1", PutMode::Create).has_value());
  auto first = c->get(key);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->version.has_value());
  ASSERT_TRUE(c->put(key, "v2", PutMode::Update, first->etag).has_value());
  auto second = c->get(key);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes, "v2");
  ASSERT_TRUE(second->version.has_value());
  EXPECT_NE(*second->version, *first->version);
  EXPECT_FALSE(c->put(key, "v3", PutMode::Update, first->etag).has_value());
}

TEST_F(S3ClientTest, MissingKeyIsNotFound) {
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  const std::string key = prefix_ + "absent";
  auto got = c->get(key);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(got.error().display, "Object at location " + key + " not found: GET " + endpoint_ +
                                     "/" + bucket_ + "/" + key +
                                     ": HTTP status 404 NOT FOUND: NoSuchKey: The specified key "
                                     "does not exist.");
  auto headed = c->head(key);
  ASSERT_FALSE(headed.has_value());
  EXPECT_EQ(headed.error().kind, ErrorKind::NotFound);
}

TEST_F(S3ClientTest, MissingBucketIsOtherWithTheServiceCode) {
  auto c = client("nimbrook-no-such-bucket");
  ASSERT_TRUE(c);
  auto got = c->get("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::Other);
  EXPECT_TRUE(got.error().display.starts_with("Generic S3 error: GET " + endpoint_ +
                                              "/nimbrook-no-such-bucket/k: HTTP status 404"))
      << got.error().display;
  EXPECT_NE(got.error().display.find(": NoSuchBucket: "), std::string::npos);

  auto put = c->put("k", "x", PutMode::Create);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, ErrorKind::Other);
  EXPECT_NE(put.error().display.find(": NoSuchBucket: "), std::string::npos);
  expect_no_secrets(put.error().display);
}

TEST_F(S3ClientTest, UnusualKeysRoundTripUnderTheirOwnNames) {
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  const std::vector<std::string> names = {
      "with space.bin",
      "plus+and=equals&amp;",
      "percent%20literal",
      "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\xA6",
      "tilde~star*quote'paren()",
      "question?hash#semicolon;colon:",
      "nested/deeply/under/many/prefixes/g7.qzim",
      "dots/../stay/./literal",
      "trailing-slash/",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string key = prefix_ + name;
    ASSERT_TRUE(c->put(key, "body of " + name, PutMode::Create).has_value());
    auto object = c->get(key);
    ASSERT_TRUE(object.has_value()) << object.error().display;
    EXPECT_EQ(object->bytes, "body of " + name);
  }
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(prefix_ + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list(bucket_, prefix_), expected);
}

TEST_F(S3ClientTest, SessionTokenIsAccepted) {
  setenv("AWS_SESSION_TOKEN", kToken, 1);
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->config().credentials->session_token.has_value());
  const std::string key = prefix_ + "with-token";
  ASSERT_TRUE(c->put(key, "t", PutMode::Create).has_value());
  EXPECT_EQ(c->get(key)->bytes, "t");
}

TEST_F(S3ClientTest, AnonymousAccess) {
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  auto open_bucket = client(public_bucket_);
  ASSERT_TRUE(open_bucket);
  EXPECT_FALSE(open_bucket->config().credentials.has_value());
  const std::string key = prefix_ + "anonymous";
  ASSERT_TRUE(open_bucket->put(key, "unsigned", PutMode::Create).has_value());
  EXPECT_EQ(open_bucket->get(key)->bytes, "unsigned");

  // The private bucket refuses unsigned reads of its objects.
  setenv("AWS_ACCESS_KEY_ID", kKeyId, 1);
  setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
  ASSERT_TRUE(client(bucket_)->put(key, "private", PutMode::Create).has_value());
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  auto refused = client(bucket_)->get(key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_TRUE(refused.error().display.starts_with(
      "The operation lacked the necessary privileges to complete for path " + key + ": GET "))
      << refused.error().display;
}

TEST_F(S3ClientTest, VirtualHostedRequestsNameTheBucketInTheHost) {
  // Names under "localhost" resolve to the loopback address without DNS.
  const std::string port = endpoint_.substr(endpoint_.rfind(':'));
  setenv("AWS_ENDPOINT", ("http://localhost" + port).c_str(), 1);
  setenv("AWS_VIRTUAL_HOSTED_STYLE_REQUEST", "true", 1);
  auto c = client(bucket_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config().origin, "http://" + bucket_ + ".localhost" + port);
  const std::string key = prefix_ + "virtual host/obj";
  ASSERT_TRUE(c->put(key, "vh", PutMode::Create).has_value());
  EXPECT_EQ(c->get(key)->bytes, "vh");

  unsetenv("AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
  setenv("AWS_ENDPOINT", endpoint_.c_str(), 1);
  EXPECT_EQ(client(bucket_)->get(key)->bytes, "vh");
}

TEST_F(S3ClientTest, PlainHttpEndpointNeedsPermission) {
  unsetenv("AWS_ALLOW_HTTP");
  auto refused = Client::from_env(bucket_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Generic S3 error: AWS_ENDPOINT " + endpoint_ +
                                 " uses plain HTTP; set AWS_ALLOW_HTTP=true to allow it");
  setenv("AWS_ALLOW_HTTP", "1", 1);
  auto allowed = Client::from_env(bucket_);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_FALSE((*allowed)->head(prefix_ + "nothing").has_value());
}

}  // namespace
}  // namespace nimbrook_core::s3
