/*
 * Turns a get, head or conditional put of one object key into a single HTTP request and its
 * outcome. prepare_request builds the URL from the config's origin and key path prefix, puts Host
 * first and signs only when credentials exist. send hashes the payload, prepares the request,
 * performs it on the owned connection and maps any non-2xx answer through status_error, scrubbing
 * credentials and the signature from the display text. get, head and put only choose the Operation
 * and headers for send and unpack its response.
 */
#include "s3/client.hpp"

#include <chrono>
#include <utility>

namespace nimbrook_core::s3 {
namespace {

// True for any byte below 0x20 and for DEL (0x7F); the cast keeps bytes of 0x80 and above,
// negative as a signed char, from counting as control characters.
bool has_control_characters(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

PreparedRequest prepare_request(const Config& config, Method method, std::string_view key,
                                std::span<const QueryParam> query,
                                std::vector<Header> extra_headers, std::string_view payload_sha256,
                                std::string_view amz_date) {
  PreparedRequest out;
  // The key is encoded with '/' kept, so "dir/file" under prefix "/bkt/" gives "/bkt/dir/file";
  // this same string is both sent in the URL and passed to sign_s3.
  out.canonical_uri = config.key_path_prefix + uri_encode(key, /*keep_slash=*/true);
  out.http.method = method;
  out.http.url = config.origin + out.canonical_uri;
  if (!query.empty()) out.http.url += "?" + canonical_query(query);

  // The Host header is set here rather than left to curl, so that the value signed is the
  // value sent.
  out.http.headers.reserve(extra_headers.size() + 5);
  out.http.headers.push_back({"Host", config.host});
  for (Header& h : extra_headers) out.http.headers.push_back(std::move(h));
  if (config.credentials) {
    out.signature = sign_s3(method_name(method), out.canonical_uri, query, out.http.headers,
                            payload_sha256, *config.credentials, config.region, amz_date);
  }
  return out;
}

Client::Client(Config config, Connection connection)
    : config_(std::move(config)), connection_(std::move(connection)) {}

std::expected<std::unique_ptr<Client>, std::string> Client::from_env(std::string bucket) {
  auto config = config_from_env(std::move(bucket));
  if (!config) return std::unexpected(std::move(config.error()));
  return create(std::move(*config));
}

std::expected<std::unique_ptr<Client>, std::string> Client::create(Config config) {
  auto connection = Connection::open(config.ca_bundle);
  if (!connection) return std::unexpected(generic_error(connection.error()));
  // The constructor is private, so a Client only comes into being with a connection that opened;
  // an open failure becomes a generic display text.
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*connection)));
}

std::expected<HttpResponse, ClientError> Client::send(Operation op, std::string_view key,
                                                      std::vector<Header> extra_headers,
                                                      std::string_view body,
                                                      std::string_view body_sha256) {
  // Refused before anything is sent, since an empty key would leave the URL as the bare key
  // prefix.
  if (key.empty()) return std::unexpected(invalid_path_error("the object key is empty"));

  const Method method = (op == Operation::PutCreate || op == Operation::PutUpdate) ? Method::Put
                        : op == Operation::Head                                    ? Method::Head
                                                                                   : Method::Get;
  // Hashing the body is only needed to sign it, and then only when the caller has not already.
  const std::string payload_sha256 = !config_.credentials  ? std::string()
                                     : body.empty()        ? std::string(kEmptySha256)
                                     : !body_sha256.empty() ? std::string(body_sha256)
                                                            : sha256_hex(body);
  // The signing time is read from the clock for each call, immediately before the request is
  // built.
  PreparedRequest request =
      prepare_request(config_, method, key, {}, std::move(extra_headers), payload_sha256,
                      amz_date(std::chrono::system_clock::now()));
  // The body is attached only after signing; just its hash entered the signature.
  request.http.body = body;

  const std::string request_line = std::string(method_name(method)) + " " + request.http.url;
  // Captures `request` by reference so that its signature, known only once the request is
  // prepared, can be scrubbed on both failure paths.
  auto finish = [&](ClientError error) {
    // Our own texts hold no secrets, but a service may echo what it was sent.
    const Credentials* c = config_.credentials ? &*config_.credentials : nullptr;
    // redact skips entries shorter than its minimum length, so the empty placeholders used when
    // there are no credentials or no session token replace nothing.
    error.display =
        redact(std::move(error.display),
               {c ? std::string_view(c->secret_access_key) : "",
                c && c->session_token ? std::string_view(*c->session_token) : "",
                c ? std::string_view(c->access_key_id) : "", request.signature.signature});
    return std::unexpected(std::move(error));
  };

  auto response = connection_.perform(request.http);
  if (!response) {
    return finish(
        ClientError{ErrorKind::Other, generic_error(request_line + ": " + response.error())});
  }
  if (response->status >= 200 && response->status < 300) return std::move(*response);

  std::string source = request_line + ": HTTP status " + std::to_string(response->status);
  if (!response->reason.empty()) source += " " + response->reason;
  const std::string code = xml_element_text(response->body, "Code").value_or("");
  if (!code.empty()) source += ": " + code;
  if (auto message = xml_element_text(response->body, "Message"); message && !message->empty()) {
    source += ": " + *message;
  }
  // The kind depends on the operation as well as the status: a 404 NoSuchKey is NotFound for a get
  // but PreconditionFailed for an update.
  return finish(status_error(op, key, response->status, code, source));
}

std::expected<Object, ClientError> Client::get(std::string_view key) {
  auto response = send(Operation::Get, key, {}, {});
  if (!response) return std::unexpected(std::move(response.error()));
  Object object;
  object.bytes = std::move(response->body);
  // A header the response lacks leaves the field absent rather than empty.
  if (auto etag = response->header("etag")) object.etag = std::string(*etag);
  if (auto version = response->header("x-amz-version-id")) object.version = std::string(*version);
  return object;
}

std::expected<void, ClientError> Client::head(std::string_view key) {
  auto response = send(Operation::Head, key, {}, {});
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

std::expected<void, ClientError> Client::put(std::string_view key, std::string_view bytes,
                                             PutMode mode, const std::optional<std::string>& etag,
                                             std::string_view bytes_sha256) {
  std::vector<Header> headers;
  Operation op = Operation::PutCreate;
  if (mode == PutMode::Create) {
    // '*' matches any existing object, so the put fails instead of overwriting one.
    headers.push_back({"If-None-Match", "*"});
  } else {
    op = Operation::PutUpdate;
    // The tag goes verbatim into an If-Match header, so an absent or empty tag, or one with
    // control characters, is refused before any request is sent.
    if (!etag || etag->empty() || has_control_characters(*etag)) {
      return std::unexpected(ClientError{
          ErrorKind::Other, generic_error("conditional update of " + std::string(key) +
                                          " needs the entity tag of the object it replaces")});
    }
    headers.push_back({"If-Match", *etag});
  }
  auto response = send(op, key, std::move(headers), bytes, bytes_sha256);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace nimbrook_core::s3
