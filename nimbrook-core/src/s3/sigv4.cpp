/*
 * Implements Signature Version 4 signing. uri_encode and canonical_query build the encoded path
 * and query. sign() assembles the canonical request from the method, URI, query, lower-cased and
 * merged headers and the payload hash. It then hashes that into the string to sign and signs it
 * with a key that signing_key derives through four chained HMAC-SHA256 steps. sign_s3 adds the S3
 * headers to the caller's vector before signing, so they are both sent and signed, and appends
 * Authorization afterwards.
 */
#include "s3/sigv4.hpp"

#include "nimbrook_core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace nimbrook_core::s3 {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

using Digest = std::array<unsigned char, 32>;

// Lower-case, two characters per byte, high nibble first: byte 0x3A gives "3a".
std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexLower[data[i] >> 4]);
    out.push_back(kHexLower[data[i] & 0x0F]);
  }
  return out;
}

// SHA-256 output is 32 bytes, which exactly fills Digest; the length written to `size` is not
// used.
Digest hmac(std::span<const unsigned char> key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return out;
}

// The RFC 3986 unreserved set; every other byte is percent-encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Header value with leading and trailing whitespace removed and inner runs reduced to one space.
std::string trim_all(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (is_space(c)) {
      // pending_space is set only after some text has been written, so leading whitespace is
      // dropped. Trailing whitespace sets it, but nothing follows to emit it. Example: "  a \t b
      // " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// ASCII-only lower-casing, which is enough for header names.
std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a multi-byte UTF-8 character is encoded byte by byte: "é" (C3 A9) becomes
  // "%C3%A9", and a space becomes "%20".
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0F]);
    }
  }
  return out;
}

std::string canonical_query(std::span<const QueryParam> query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const QueryParam& p : query) {
    encoded.emplace_back(uri_encode(p.name, false), uri_encode(p.value, false));
  }
  // Sorting after encoding orders pairs by encoded name, then encoded value, since std::pair
  // compares lexicographically. Duplicate pairs are kept, and an empty query gives an empty
  // string.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local time zone is; the 16-character result always fits in
  // buf.
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

std::string sha256_hex(std::string_view data) { return digest::sha256_hex(data); }

std::array<unsigned char, 32> signing_key(std::string_view secret_access_key,
                                          std::string_view amz_date, std::string_view region,
                                          std::string_view service) {
  // The chain starts from "AWS4" plus the secret and HMACs, in turn, the day (the first 8
  // characters of amz_date), the region, the service and "aws4_request". Each result is the key
  // for the next step.
  const std::string secret = "AWS4" + std::string(secret_access_key);
  const Digest k_date =
      hmac(std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
           amz_date.substr(0, 8));
  const Digest k_region = hmac(k_date, region);
  const Digest k_service = hmac(k_region, service);
  return hmac(k_service, "aws4_request");
}

Signature sign(const SigningInput& input, const Credentials& credentials, std::string_view region,
               std::string_view service, std::string_view amz_date) {
  // Same-named headers are signed as one, their values joined by "," in the order sent.
  std::map<std::string, std::string> canonical_headers;
  for (const Header& h : input.headers) {
    auto [it, inserted] = canonical_headers.try_emplace(to_lower(h.name), trim_all(h.value));
    if (!inserted) it->second.append(",").append(trim_all(h.value));
  }
  std::string signed_headers;
  std::string header_block;
  // std::map keeps entries ordered by lower-cased name, so one pass yields both the sorted
  // "name:value" lines and the ";"-joined SignedHeaders list.
  for (const auto& [name, value] : canonical_headers) {
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers.append(name);
    header_block.append(name).append(":").append(value).append("\n");
  }

  Signature out;
  // header_block already ends in a newline, so the following "\n" leaves the blank line between
  // the header lines and the signed-header list.
  out.canonical_request.append(input.method)
      .append("\n")
      .append(input.canonical_uri)
      .append("\n")
      .append(canonical_query(input.query))
      .append("\n")
      .append(header_block)
      .append("\n")
      .append(signed_headers)
      .append("\n")
      .append(input.payload_sha256);

  // The credential scope uses only the day part of amz_date, the same day that signing_key uses.
  const std::string_view date = amz_date.substr(0, 8);
  const std::string scope =
      std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                       sha256_hex(out.canonical_request);

  const auto key = signing_key(credentials.secret_access_key, amz_date, region, service);
  const Digest sig = hmac(key, out.string_to_sign);
  out.signature = hex(sig.data(), sig.size());
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
  return out;
}

Signature sign_s3(std::string_view method, std::string_view canonical_uri,
                  std::span<const QueryParam> query, std::vector<Header>& headers,
                  std::string_view payload_sha256, const Credentials& credentials,
                  std::string_view region, std::string_view amz_date) {
  // Pushed before signing so they belong to the signed set; the caller's headers must already
  // include Host.
  headers.push_back({"x-amz-date", std::string(amz_date)});
  headers.push_back({"x-amz-content-sha256", std::string(payload_sha256)});
  if (credentials.session_token) {
    headers.push_back({"x-amz-security-token", *credentials.session_token});
  }
  Signature sig = sign(SigningInput{method, canonical_uri, query, headers, payload_sha256},
                       credentials, region, "s3", amz_date);
  // Added after sign(), so Authorization is sent but is not one of the signed headers.
  headers.push_back({"Authorization", sig.authorization});
  return sig;
}

}  // namespace nimbrook_core::s3
