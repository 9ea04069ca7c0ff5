// Errors of the S3 client and their display texts.
//
// A ClientError is a plain value: the kind a caller may act on (not-found, already-exists,
// precondition-failed, or anything else) and the text shown to the user. Every display template
// lives here. {path} is the object key concerned and {source} the underlying failure: the
// request line with the HTTP status and the service's error Code and Message, curl's transport
// error, or a configuration error. Display texts never carry credentials or signatures: the
// client passes every text through redact() with the secrets it holds. Pure functions;
// thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrook_core::s3 {

enum class ErrorKind { NotFound, AlreadyExists, PreconditionFailed, Other };

struct ClientError {
  ErrorKind kind = ErrorKind::Other;
  std::string display;
};

// What a request was for; a failed conditional put is read differently from a failed get.
enum class Operation { Get, Head, PutCreate, PutUpdate };

// "Generic S3 error: {source}": transport, service and configuration errors without a kind.
std::string generic_error(std::string_view source);

// "Encountered object with invalid path: {source}".
ClientError invalid_path_error(std::string_view source);

// The error for a completed request that did not succeed. `source` is the text the client has
// already built for it (request, status, service code and message); `service_code` the Code
// of the XML error body, empty when there is none.
//   404 (no code or NoSuchKey): not found; for a conditional update, precondition failure
//   412, or 409 ConditionalRequestConflict: already exists for a create, else precondition
//   304 not modified, 401 not authenticated, 403 permission denied: kind Other, own texts
//   anything else (NoSuchBucket, 5xx, redirects): "Generic S3 error: {source}"
ClientError status_error(Operation op, std::string_view path, long status,
                         std::string_view service_code, std::string_view source);

// The text of the first <name>...</name> element of an XML document, with the predefined and
// numeric character references decoded. Tolerant: no validation beyond finding the two tags,
// and only the first 64 KiB of `xml` are searched.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);

// `text` with every occurrence of each secret replaced by "***". Secrets shorter than 8
// characters are left alone: no real credential is that short, and replacing them would
// garble ordinary words.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace nimbrook_core::s3
