// The S3 client: get, head and conditional put of whole objects in one bucket.
//
// A Client is built from a Config (usually from_env(), which reads the AWS_ variables afresh,
// see config.hpp) and is bound to that config's bucket. It owns one HTTP connection that its
// requests reuse; each call sends exactly one request on the calling thread, waits for it and
// never retries. Requests are signed with SigV4 when credentials are configured and sent
// unsigned otherwise.
//
// Results and errors are values. A ClientError's kind tells apart a missing object, a create
// that found an object, and an update whose object changed; everything else is Other. Display
// texts follow error.hpp and never contain credentials or signatures.
//
// Not thread-safe: a Client serves one thread at a time (the connection is its state).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "s3/config.hpp"
#include "s3/error.hpp"
#include "s3/http.hpp"
#include "s3/sigv4.hpp"

namespace nimbrook_core::s3 {

struct Object {
  std::string bytes;
  std::optional<std::string> etag;     // as the server sent it, quotes included
  std::optional<std::string> version;  // x-amz-version-id; absent in unversioned buckets
};

enum class PutMode {
  // Succeeds only when no object has the key (If-None-Match: *); else AlreadyExists.
  Create,
  // Succeeds only when the object still has the given entity tag (If-Match); else
  // PreconditionFailed, also when the object has gone. S3 evaluates conditions against the
  // current object only, so a version id cannot be part of the condition; the entity tag is.
  Update,
};

// A request ready to send, and its signature (empty when unsigned). Exposed for the tests and
// the signing tool, which check what the client would send.
struct PreparedRequest {
  HttpRequest http;
  std::string canonical_uri;
  Signature signature;
};

// Builds the request for `key` in config.bucket: URL, Host, `extra_headers`, and the signing
// headers and Authorization when config.credentials is set. `payload_sha256` is the hex SHA-256
// of the body; `amz_date` the signing time ("YYYYMMDDTHHMMSSZ").
PreparedRequest prepare_request(const Config& config, Method method, std::string_view key,
                                std::span<const QueryParam> query,
                                std::vector<Header> extra_headers, std::string_view payload_sha256,
                                std::string_view amz_date);

class Client {
 public:
  // Errors are display texts ("Generic S3 error: {source}").
  static std::expected<std::unique_ptr<Client>, std::string> from_env(std::string bucket);
  static std::expected<std::unique_ptr<Client>, std::string> create(Config config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  // The whole body with its entity tag and version; NotFound when there is no such object.
  std::expected<Object, ClientError> get(std::string_view key);

  // Success when the object exists; NotFound otherwise.
  std::expected<void, ClientError> head(std::string_view key);

  // Uploads `bytes` as the whole object in one request. Update needs `etag` (the tag read with
  // the object); without one nothing is sent and the error is Other, since an unconditional
  // overwrite is never what an update means. `bytes_sha256` is the lower-case hex SHA-256 of
  // `bytes` when the caller already knows it (it signs the request); empty: computed here.
  std::expected<void, ClientError> put(std::string_view key, std::string_view bytes, PutMode mode,
                                       const std::optional<std::string>& etag = std::nullopt,
                                       std::string_view bytes_sha256 = {});

 private:
  Client(Config config, Connection connection);

  std::expected<HttpResponse, ClientError> send(Operation op, std::string_view key,
                                                std::vector<Header> extra_headers,
                                                std::string_view body,
                                                std::string_view body_sha256 = {});

  Config config_;
  Connection connection_;
};

}  // namespace nimbrook_core::s3
