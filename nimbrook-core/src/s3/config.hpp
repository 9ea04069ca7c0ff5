// Configuration of the S3 client: where requests go and how they are signed.
//
// config_from_env() reads the conventional AWS_ variables afresh on every call and binds the
// result to the bucket named by the caller (a bucket named in the environment is ignored):
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY  both or neither; neither means anonymous requests
//   AWS_SESSION_TOKEN                         sent with signed requests; needs both keys
//   AWS_REGION, else AWS_DEFAULT_REGION       default "us-east-1"
//   AWS_ENDPOINT, else AWS_ENDPOINT_URL       scheme://host[:port][/path] of an S3-compatible
//                                             service; trailing "/" ignored
//   AWS_ALLOW_HTTP                            "true" or "1" (any case) permits an http:// endpoint
//   AWS_VIRTUAL_HOSTED_STYLE_REQUEST          "true"/"1": bucket in the host name; anything else
//                                             set: bucket as the first path segment
//   AWS_CA_BUNDLE                             file of trusted CA certificates for TLS
// An empty variable counts as unset. Without an endpoint requests go to AWS itself, virtual-hosted
// (https://{bucket}.s3.{region}.amazonaws.com) unless the bucket cannot be a TLS host label or the
// style variable says otherwise, then path style (https://s3.{region}.amazonaws.com/{bucket}).
// A custom endpoint is addressed path style unless virtual-hosted style is asked for, which puts
// "{bucket}." in front of the endpoint's host.
//
// Errors are complete display texts, "Generic S3 error: {source}"; they name the variable at
// fault and never repeat the value of a credential. Everything here is a plain value and
// thread-safe as values are; reading the environment races only with a concurrent setenv().
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace nimbrook_core::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct Config {
  std::string bucket;
  std::string region;
  // "http://host[:port]" or "https://host[:port]": host in lower case, default port left out.
  std::string origin;
  // The Host header value, origin without its scheme.
  std::string host;
  // Percent-encoded path that every object key follows, starting and ending with "/":
  // "/" for virtual-hosted requests, "/{bucket}/" (after any endpoint path) for path style.
  std::string key_path_prefix;
  // Absent: requests are sent unsigned.
  std::optional<Credentials> credentials;
  // Empty: libcurl's default trust store.
  std::string ca_bundle;
};

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The configuration for `bucket` from the process environment.
std::expected<Config, std::string> config_from_env(std::string bucket);

// The same from any variable source (the tests' tables, the signing tool's input).
std::expected<Config, std::string> config_from_lookup(std::string bucket, const EnvLookup& lookup);

}  // namespace nimbrook_core::s3
