// Client configuration from AWS_ variables: addressing, endpoints, credentials and the errors
// for unusable settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "s3/config.hpp"

namespace nimbrook_core::s3 {
namespace {

using Vars = std::map<std::string, std::string>;

std::expected<Config, std::string> configure(const std::string& bucket, const Vars& vars) {
  return config_from_lookup(bucket, [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

struct AddressCase {
  const char* name;
  std::string bucket;
  Vars vars;
  std::string origin;
  std::string key_path_prefix;
  std::string region;
};

TEST(S3Config, ResolvesWhereRequestsGo) {
  const std::vector<AddressCase> cases = {
      {"default endpoint is virtual-hosted AWS",
       "data",
       {},
       "https://data.s3.us-east-1.amazonaws.com",
       "/",
       "us-east-1"},
      {"AWS_REGION wins over AWS_DEFAULT_REGION",
       "data",
       {{"AWS_REGION", "eu-west-3"}, {"AWS_DEFAULT_REGION", "ap-south-1"}},
       "https://data.s3.eu-west-3.amazonaws.com",
       "/",
       "eu-west-3"},
      {"AWS_DEFAULT_REGION when AWS_REGION is unset",
       "data",
       {{"AWS_DEFAULT_REGION", "ap-south-1"}},
       "https://data.s3.ap-south-1.amazonaws.com",
       "/",
       "ap-south-1"},
      {"empty AWS_REGION counts as unset",
       "data",
       {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "ap-south-1"}},
       "https://data.s3.ap-south-1.amazonaws.com",
       "/",
       "ap-south-1"},
      {"bucket with dots falls back to path style on AWS",
       "my.data",
       {},
       "https://s3.us-east-1.amazonaws.com",
       "/my.data/",
       "us-east-1"},
      {"bucket with upper case falls back to path style on AWS",
       "MyData",
       {},
       "https://s3.us-east-1.amazonaws.com",
       "/MyData/",
       "us-east-1"},
      {"path style on AWS when asked",
       "data",
       {{"AWS_VIRTUAL_HOSTED_STYLE_REQUEST", "false"}},
       "https://s3.us-east-1.amazonaws.com",
       "/data/",
       "us-east-1"},
      {"custom endpoint is path style",
       "data",
       {{"AWS_ENDPOINT", "https://minio.example:9000"}},
       "https://minio.example:9000",
       "/data/",
       "us-east-1"},
      {"trailing slashes, host case and default port dropped",
       "data",
       {{"AWS_ENDPOINT", "HTTPS://Minio.Example:443//"}},
       "https://minio.example",
       "/data/",
       "us-east-1"},
      {"AWS_ENDPOINT_URL when AWS_ENDPOINT is unset",
       "data",
       {{"AWS_ENDPOINT_URL", "https://r2.example"}},
       "https://r2.example",
       "/data/",
       "us-east-1"},
      {"AWS_ENDPOINT wins over AWS_ENDPOINT_URL",
       "data",
       {{"AWS_ENDPOINT", "https://a.example"}, {"AWS_ENDPOINT_URL", "https://b.example"}},
       "https://a.example",
       "/data/",
       "us-east-1"},
      {"empty AWS_ENDPOINT counts as unset",
       "data",
       {{"AWS_ENDPOINT", ""}, {"AWS_ENDPOINT_URL", "https://b.example"}},
       "https://b.example",
       "/data/",
       "us-east-1"},
      {"endpoint path comes before the bucket",
       "data",
       {{"AWS_ENDPOINT", "https://gw.example/s3/"}},
       "https://gw.example",
       "/s3/data/",
       "us-east-1"},
      {"virtual-hosted custom endpoint",
       "data",
       {{"AWS_ENDPOINT", "https://minio.example:9000"},
        {"AWS_VIRTUAL_HOSTED_STYLE_REQUEST", "TRUE"}},
       "https://data.minio.example:9000",
       "/",
       "us-east-1"},
      {"plain http allowed with true",
       "data",
       {{"AWS_ENDPOINT", "http://127.0.0.1:9000"}, {"AWS_ALLOW_HTTP", "true"}},
       "http://127.0.0.1:9000",
       "/data/",
       "us-east-1"},
      {"plain http allowed with 1, port 80 dropped",
       "data",
       {{"AWS_ENDPOINT", "http://[::1]:80"}, {"AWS_ALLOW_HTTP", "1"}},
       "http://[::1]",
       "/data/",
       "us-east-1"},
      {"path-style bucket is percent-encoded",
       "a b+c",
       {{"AWS_ENDPOINT", "https://h.example"}},
       "https://h.example",
       "/a%20b%2Bc/",
       "us-east-1"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configure(c.bucket, c.vars);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->origin, c.origin);
    EXPECT_EQ(config->host, c.origin.substr(c.origin.find("://") + 3));
    EXPECT_EQ(config->key_path_prefix, c.key_path_prefix);
    EXPECT_EQ(config->region, c.region);
    EXPECT_EQ(config->bucket, c.bucket);
  }
}

TEST(S3Config, CredentialsOrAnonymous) {
  auto anonymous = configure("b", {});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_FALSE(anonymous->credentials.has_value());

  auto empty_keys = configure("b", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}});
  ASSERT_TRUE(empty_keys.has_value());
  EXPECT_FALSE(empty_keys->credentials.has_value());

  auto signed_config = configure("b", {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                       {"AWS_SECRET_ACCESS_KEY", "secret/key+example"},
                                       {"AWS_SESSION_TOKEN", "token//=="}});
  ASSERT_TRUE(signed_config.has_value());
  ASSERT_TRUE(signed_config->credentials.has_value());
  EXPECT_EQ(signed_config->credentials->access_key_id, "AKIDEXAMPLE");
  EXPECT_EQ(signed_config->credentials->secret_access_key, "secret/key+example");
  EXPECT_EQ(signed_config->credentials->session_token, "token//==");

  auto no_token = configure(
      "b", {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "secret/key+example"}});
  ASSERT_TRUE(no_token.has_value());
  ASSERT_TRUE(no_token->credentials.has_value());
  EXPECT_FALSE(no_token->credentials->session_token.has_value());
}

TEST(S3Config, CaBundleIsPassedOn) {
  auto config = configure("b", {{"AWS_CA_BUNDLE", "/etc/ssl/private-ca.pem"}});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->ca_bundle, "/etc/ssl/private-ca.pem");
}

struct ErrorCase {
  const char* name;
  std::string bucket;
  Vars vars;
  std::string message;
};

TEST(S3Config, RefusesUnusableSettings) {
  const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::vector<ErrorCase> cases = {
      {"empty bucket", "", {}, "Generic S3 error: the bucket name is empty"},
      {"plain http without permission",
       "b",
       {{"AWS_ENDPOINT", "http://127.0.0.1:9000"}},
       "Generic S3 error: AWS_ENDPOINT http://127.0.0.1:9000 uses plain HTTP; set "
       "AWS_ALLOW_HTTP=true to allow it"},
      {"plain http with a value other than true or 1",
       "b",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"}, {"AWS_ALLOW_HTTP", "yes-please"}},
       "Generic S3 error: AWS_ENDPOINT_URL http://127.0.0.1:9000 uses plain HTTP; set "
       "AWS_ALLOW_HTTP=true to allow it"},
      {"endpoint without scheme",
       "b",
       {{"AWS_ENDPOINT", "minio:9000"}},
       "Generic S3 error: AWS_ENDPOINT minio:9000 is not a URL; expected http://host[:port] or "
       "https://host[:port]"},
      {"endpoint of another scheme",
       "b",
       {{"AWS_ENDPOINT", "ftp://h"}},
       "Generic S3 error: AWS_ENDPOINT ftp://h has an unsupported scheme; expected http:// or "
       "https://"},
      {"endpoint with query",
       "b",
       {{"AWS_ENDPOINT", "https://h/?x=1"}},
       "Generic S3 error: AWS_ENDPOINT https://h/?x=1 must be scheme://host[:port][/path] "
       "without spaces, query or fragment"},
      {"endpoint with a line break",
       "b",
       {{"AWS_ENDPOINT", "https://h\r\nX-Evil: 1"}},
       "Generic S3 error: AWS_ENDPOINT https://h\r\nX-Evil: 1 must be scheme://host[:port][/path] "
       "without spaces, query or fragment"},
      {"endpoint without host",
       "b",
       {{"AWS_ENDPOINT", "https:///path"}},
       "Generic S3 error: AWS_ENDPOINT https:///path has no host"},
      {"endpoint with bad port",
       "b",
       {{"AWS_ENDPOINT", "https://h:9x"}},
       "Generic S3 error: AWS_ENDPOINT https://h:9x has an invalid port"},
      {"endpoint with user information",
       "b",
       {{"AWS_ENDPOINT", "https://admin:" + kSecret + "@h"}},
       "Generic S3 error: AWS_ENDPOINT must not carry user information in its URL"},
      {"virtual-hosted with a bucket that is no host label",
       "Not_A_Host",
       {{"AWS_ENDPOINT", "https://h"}, {"AWS_VIRTUAL_HOSTED_STYLE_REQUEST", "1"}},
       "Generic S3 error: bucket Not_A_Host cannot be part of a host name; unset "
       "AWS_VIRTUAL_HOSTED_STYLE_REQUEST"},
      {"virtual-hosted AWS with a dotted bucket",
       "a.b",
       {{"AWS_VIRTUAL_HOSTED_STYLE_REQUEST", "true"}},
       "Generic S3 error: bucket a.b cannot be part of a host name; unset "
       "AWS_VIRTUAL_HOSTED_STYLE_REQUEST"},
      {"region with a slash",
       "b",
       {{"AWS_REGION", "us-east-1/x"}},
       "Generic S3 error: AWS_REGION us-east-1/x is not a region name"},
      {"key id without secret",
       "b",
       {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}},
       "Generic S3 error: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"secret without key id",
       "b",
       {{"AWS_SECRET_ACCESS_KEY", kSecret}},
       "Generic S3 error: AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
      {"token without keys",
       "b",
       {{"AWS_SESSION_TOKEN", "tok-" + kSecret}},
       "Generic S3 error: AWS_SESSION_TOKEN is set without AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY"},
      {"secret that cannot travel in a header",
       "b",
       {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", kSecret + "\n"}},
       "Generic S3 error: AWS_SECRET_ACCESS_KEY contains spaces or characters that cannot be "
       "sent in a header"},
      {"token that cannot travel in a header",
       "b",
       {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
        {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_SESSION_TOKEN", "tok " + kSecret}},
       "Generic S3 error: AWS_SESSION_TOKEN contains spaces or characters that cannot be sent "
       "in a header"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configure(c.bucket, c.vars);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
    EXPECT_EQ(config.error().find(kSecret), std::string::npos);
  }
}

// The variables are read at each call, never cached.
TEST(S3Config, EnvironmentIsReadAfreshOnEveryCall) {
  const char* saved = std::getenv("AWS_REGION");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(setenv("AWS_REGION", "eu-north-1", 1), 0);
  auto first = config_from_env("data");
  ASSERT_EQ(setenv("AWS_REGION", "sa-east-1", 1), 0);
  auto second = config_from_env("data");
  if (previous) {
    setenv("AWS_REGION", previous->c_str(), 1);
  } else {
    unsetenv("AWS_REGION");
  }
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->region, "eu-north-1");
  EXPECT_EQ(second->region, "sa-east-1");
}

}  // namespace
}  // namespace nimbrook_core::s3
