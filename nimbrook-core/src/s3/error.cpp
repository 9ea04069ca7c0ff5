/*
 * Builds the display texts and kinds of client errors and pulls fields out of service error
 * bodies. status_error maps the operation, HTTP status and S3 error code to a ClientError kind
 * with a path-specific message. xml_element_text extracts and entity-decodes the text of one
 * element from a response body, and redact masks credential strings in a text before it is shown.
 */
#include "s3/error.hpp"

#include <charconv>
#include <cstdint>

namespace nimbrook_core::s3 {
namespace {

// Only the first 64 KiB of a body is searched, which bounds the work on a large or non-XML error
// body.
constexpr std::size_t kXmlSearchLimit = 64 * 1024;
// Shorter strings are never replaced, so empty placeholders and very short values cannot blank out
// ordinary text.
constexpr std::size_t kMinSecretLength = 8;

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

ClientError make(ErrorKind kind, std::initializer_list<std::string_view> parts) {
  return ClientError{kind, concat(parts)};
}

// Writes a code point as 1 to 4 UTF-8 bytes; U+00E9 is below 0x800 and becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one reference `ref` (the text between '&' and ';'); false if it is not one we know,
// in which case the caller keeps the text as written.
bool decode_reference(std::string_view ref, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [name, ch] : kNamed) {
    if (ref == name) {
      out.push_back(ch);
      return true;
    }
  }
  // A numeric reference needs '#' and at least one more character, so digits[0] below is in range.
  if (ref.size() < 2 || ref[0] != '#') return false;
  int base = 10;
  std::string_view digits = ref.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  std::uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  // Refuses "#x" with no digits, values that overflow 32 bits, and trailing non-digits as in
  // "#12a".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  // NUL, values past U+10FFFF and UTF-16 surrogates are not decoded and stay as written.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  append_utf8(out, cp);
  return true;
}

}  // namespace

std::string generic_error(std::string_view source) {
  return concat({"Generic S3 error: ", source});
}

ClientError invalid_path_error(std::string_view source) {
  return make(ErrorKind::Other, {"Encountered object with invalid path: ", source});
}

ClientError status_error(Operation op, std::string_view path, long status,
                         std::string_view service_code, std::string_view source) {
  const bool is_put = op == Operation::PutCreate || op == Operation::PutUpdate;
  // A 409 counts as a failed condition only with the ConditionalRequestConflict code.
  const bool condition_failed =
      status == 412 || (status == 409 && service_code == "ConditionalRequestConflict");
  // A conditional update of an object deleted since it was read fails with NoSuchKey: the
  // object no longer matches, which is a precondition failure, not a missing object.
  const bool missing = status == 404 && (service_code.empty() || service_code == "NoSuchKey");

  if (missing && op == Operation::PutUpdate) {
    return make(ErrorKind::PreconditionFailed,
                {"Request precondition failure for path ", path, ": ", source});
  }
  // A 404 on a create matches neither this nor the condition tests and falls to the switch's
  // generic text.
  if (missing && !is_put) {
    return make(ErrorKind::NotFound, {"Object at location ", path, " not found: ", source});
  }
  // A failed If-None-Match: * means some object already holds the key.
  if (condition_failed && op == Operation::PutCreate) {
    return make(ErrorKind::AlreadyExists,
                {"Object at location ", path, " already exists: ", source});
  }
  if (condition_failed) {
    return make(ErrorKind::PreconditionFailed,
                {"Request precondition failure for path ", path, ": ", source});
  }
  switch (status) {
    case 304:
      return make(ErrorKind::Other, {"Object at location ", path, " not modified: ", source});
    case 401:
      return make(
          ErrorKind::Other,
          {"The operation lacked valid authentication credentials for path ", path, ": ", source});
    case 403:
      return make(ErrorKind::Other,
                  {"The operation lacked the necessary privileges to complete for path ", path,
                   ": ", source});
    default:
      return ClientError{ErrorKind::Other, generic_error(source)};
  }
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  xml = xml.substr(0, kXmlSearchLimit);
  const std::string open = concat({"<", name, ">"});
  const std::string close = concat({"</", name, ">"});
  // Only the first occurrence is used, and the open tag must match exactly, so "<Code a=\"1\">" is
  // not found by a search for "<Code>".
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t text_start = start + open.size();
  const std::size_t end = xml.find(close, text_start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = xml.substr(text_start, end - text_start);

  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp);
    const std::size_t semi = raw.find(';');
    // References are short; a far-away ';' means this '&' starts none.
    if (semi != std::string_view::npos && semi <= 10 &&
        decode_reference(raw.substr(1, semi - 1), out)) {
      // For "&amp;x", semi is 4, "amp" decodes to '&' and scanning resumes at "x".
      raw.remove_prefix(semi + 1);
    } else {
      // An unknown or malformed reference keeps its '&' and scanning restarts at the next byte, so
      // "&foo;" stays literal.
      out.push_back('&');
      raw.remove_prefix(1);
    }
  }
  return out;
}

std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.size() < kMinSecretLength) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace nimbrook_core::s3
