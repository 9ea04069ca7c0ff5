/*
 * Runs one HTTP request at a time over a reusable libcurl easy handle. Connection::open
 * initialises libcurl for the process once and creates the handle. perform() builds the header
 * list, points curl's callbacks at a stack-local Transfer, runs the request and then resets the
 * handle's options. on_read and on_seek feed the request body from the caller's memory. on_header
 * and on_write collect the reason phrase, lower-cased headers and body into the Transfer's
 * response, which perform() returns together with curl's status code.
 */
#include "s3/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace nimbrook_core::s3 {
namespace {

// A hostile Content-Length must not make us reserve unbounded memory up front; larger bodies
// still arrive, growing the string as they come.
constexpr std::size_t kMaxReserve = std::size_t{1} << 30;
// Limits only the time taken to establish the connection. No overall transfer timeout is set; slow
// transfers are caught by the stall rule below.
constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte per second for this long is abandoned.
constexpr long kStallSeconds = 120;

// Keeps the result of the single curl_global_init call, so every later open() sees the same
// outcome and can report it.
std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

bool init_curl() {
  // call_once runs curl_global_init once, even when several threads open connections at the same
  // time; a failure is never retried.
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init_result == CURLE_OK;
}

// Strips spaces and tabs from the front, and also CR and LF from the back, because curl hands over
// each header line with its line ending.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Per-request state reached by all four callbacks through curl's user pointer. upload_offset
// counts the bytes of `upload` already given to curl. expect_body is false for HEAD, whose
// Content-Length describes a body that never arrives.
struct Transfer {
  std::string_view upload;
  std::size_t upload_offset = 0;
  bool expect_body = true;
  HttpResponse response;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Copies no more than the space curl offers; at the end of the body it returns 0, which curl
  // takes as end of data. Example: a 10-byte body with a 4-byte buffer goes out as 4, 4, 2, then
  // 0.
  const std::size_t n = std::min(size * count, t->upload.size() - t->upload_offset);
  std::memcpy(buffer, t->upload.data() + t->upload_offset, n);
  t->upload_offset += n;
  return n;
}

// Lets curl rewind the body, which it needs when it resends a request whose reused connection
// turned out to be closed before anything was sent on it.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Only absolute seeks inside the body are accepted; an offset equal to the size is allowed and
  // leaves nothing to send.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning the full count tells curl the data was taken; any other value would abort the
  // transfer.
  t->response.body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  const std::string_view line = trim(std::string_view(data, total));
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say) starts the response afresh.
    t->response.headers.clear();
    t->response.body.clear();
    t->response.reason.clear();
    // The reason is everything after the second space: for "HTTP/1.1 404 Not Found", code_start is
    // 8 and reason_start is 12, giving "Not Found". A line such as "HTTP/2 200" has no second
    // space and leaves the reason empty.
    const std::size_t code_start = line.find(' ');
    const std::size_t reason_start =
        code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    if (reason_start != std::string_view::npos) {
      t->response.reason = std::string(trim(line.substr(reason_start + 1)));
    }
    return total;
  }
  const std::size_t colon = line.find(':');
  // Lines without a colon are skipped, such as the blank line that ends the headers once it is
  // trimmed.
  if (colon == std::string_view::npos) return total;
  std::string name(trim(line.substr(0, colon)));
  // Lower-casing here is what lets header() match names by exact comparison.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string value(trim(line.substr(colon + 1)));
  // Content-Length is used only when it is fully numeric, and only as a capacity hint capped at
  // kMaxReserve; the header is stored either way. HEAD is skipped because no body follows.
  if (name == "content-length" && t->expect_body) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      t->response.body.reserve(std::min(length, kMaxReserve));
    }
  }
  t->response.headers.push_back({std::move(name), std::move(value)});
  return total;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list's head, or null on failure, in which case `list` still owns
// the old nodes. release() must come before reset(): reset() with the same head would free the
// list that is still linked.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

// Linear scan that returns the first match; callers must pass a lower-case name, since stored
// names are lower-cased.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const Header& h : headers) {
    if (h.name == lower_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Put:
      return "PUT";
  }
  // Reached only if `method` holds a value outside the enumerators.
  return "GET";
}

void Connection::Deleter::operator()(void* handle) const { curl_easy_cleanup(handle); }

Connection::Connection(void* handle, std::string ca_bundle)
    : handle_(handle), ca_bundle_(std::move(ca_bundle)) {}

// Fails with curl's text if the process-wide initialisation failed, now or earlier, or if no easy
// handle can be created.
std::expected<Connection, std::string> Connection::open(std::string ca_bundle) {
  if (!init_curl()) {
    return std::unexpected(std::string("libcurl failed to initialise: ") +
                           curl_easy_strerror(g_curl_init_result));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return std::unexpected(std::string("libcurl could not create a handle"));
  return Connection(handle, std::move(ca_bundle));
}

std::expected<HttpResponse, std::string> Connection::perform(const HttpRequest& request) {
  CURL* h = handle_.get();

  // Every callback pointer set below refers to this stack object, so the options must not outlive
  // this call.
  Transfer transfer;
  transfer.upload = request.body;
  transfer.expect_body = request.method != Method::Head;

  Slist headers;
  for (const Header& header : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(headers, line)) return std::unexpected(std::string("out of memory"));
  }
  // The body is always sent at once; waiting for "100 Continue" only adds a round trip.
  if (!append(headers, "Expect:")) return std::unexpected(std::string("out of memory"));

  // curl writes its detailed message here on failure; zero-filling means an empty first byte shows
  // that none was written.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Keeps "/./" and "/../" in the path, so keys containing them are sent exactly as they were
  // signed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with LOW_SPEED_TIME, aborts a transfer that stays below 1 byte per second for
  // kStallSeconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (!ca_bundle_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle_.c_str());

  switch (request.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::Put:
      // UPLOAD makes curl send PUT. INFILESIZE gives the exact Content-Length, so no chunked
      // encoding is used.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
  }

  // The status is read even when the transfer failed, but it is returned only on success.
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The options point into this stack frame; drop them before it goes (the connection stays).
  curl_easy_reset(h);
  // HTTP error statuses are not failures here. A transport failure prefers curl's detailed buffer
  // text over the generic text for the code.
  if (rc != CURLE_OK) {
    return std::unexpected(error_buffer[0] != '\0' ? std::string(error_buffer)
                                                   : std::string(curl_easy_strerror(rc)));
  }
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace nimbrook_core::s3
