// HTTP requests over one libcurl easy handle.
//
// A Connection owns one curl easy handle. The handle keeps its connection (and TLS session)
// open between requests, so consecutive requests to one host reuse it. perform() runs one
// request to completion on the calling thread and never repeats it; TLS peers are verified.
// Request bodies are read straight from the caller's memory, response bodies land in one
// string, reserved from Content-Length. The URL is sent as written (no dot-segment removal),
// so encoded keys reach the server unchanged. Not thread-safe: one request at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/sigv4.hpp"

namespace nimbrook_core::s3 {

enum class Method { Get, Head, Put };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // sent as given; curl adds only Content-Length and Accept
  std::string_view body;        // PUT only; must outlive perform()
};

struct HttpResponse {
  long status = 0;
  std::string reason;           // the status line's reason phrase; empty under HTTP/2
  std::vector<Header> headers;  // names in lower case, values trimmed
  std::string body;

  // The value of the first header named `lower_name`.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

std::string_view method_name(Method method);

class Connection {
 public:
  // A handle that trusts the certificates in `ca_bundle` (empty: curl's default store).
  static std::expected<Connection, std::string> open(std::string ca_bundle);

  // Any HTTP status is a response; the error is curl's description of a transport failure.
  std::expected<HttpResponse, std::string> perform(const HttpRequest& request);

 private:
  struct Deleter {
    void operator()(void* handle) const;
  };
  Connection(void* handle, std::string ca_bundle);

  std::unique_ptr<void, Deleter> handle_;
  std::string ca_bundle_;
};

}  // namespace nimbrook_core::s3
