// AWS Signature Version 4 for S3 requests, over OpenSSL's HMAC-SHA256.
//
// sign() derives the canonical request, the string to sign and the Authorization header of a
// request that is fully described by its method, encoded path, query parameters and headers.
// sign_s3() first adds the headers S3 expects of a signed request (x-amz-date,
// x-amz-content-sha256 and, with a session token, x-amz-security-token), signs every header
// the request carries, and appends the Authorization header.
//
// Keys are encoded the way S3 expects in a path: each byte outside A-Z a-z 0-9 - _ . ~ becomes
// %XX (upper-case hex) and "/" is kept; the result is both the path sent and the canonical URI
// (S3 paths are not encoded twice or normalised). All functions are pure and thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/config.hpp"

namespace nimbrook_core::s3 {

struct Header {
  std::string name;
  std::string value;
};

struct QueryParam {
  std::string name;  // decoded
  std::string value;
};

struct SigningInput {
  std::string_view method;
  std::string_view canonical_uri;  // the encoded path exactly as sent
  std::span<const QueryParam> query;
  std::span<const Header> headers;  // every header to sign, Host included
  std::string_view payload_sha256;  // lower-case hex, or a placeholder such as UNSIGNED-PAYLOAD
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
};

// Hex SHA-256 of an empty payload.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes `text` byte by byte, keeping unreserved characters (and "/" when asked).
std::string uri_encode(std::string_view text, bool keep_slash);

// The canonical query string: names and values encoded, pairs sorted by encoded name, then
// encoded value, joined as "name=value" with "&". Also the query string that is sent.
std::string canonical_query(std::span<const QueryParam> query);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point when);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// The signing key for one day, region and service (amz_date: "YYYYMMDD..." or "YYYYMMDD").
std::array<unsigned char, 32> signing_key(std::string_view secret_access_key,
                                          std::string_view amz_date, std::string_view region,
                                          std::string_view service);

Signature sign(const SigningInput& input, const Credentials& credentials, std::string_view region,
               std::string_view service, std::string_view amz_date);

// Adds x-amz-date, x-amz-content-sha256 and x-amz-security-token (with a session token) to
// `headers`, signs the request for service "s3" and appends the Authorization header.
Signature sign_s3(std::string_view method, std::string_view canonical_uri,
                  std::span<const QueryParam> query, std::vector<Header>& headers,
                  std::string_view payload_sha256, const Credentials& credentials,
                  std::string_view region, std::string_view amz_date);

}  // namespace nimbrook_core::s3
