#include "nimbrook_core/error.hpp"

#include <algorithm>

#include "veskan_core/storage/util.hpp"

namespace nimbrook_core {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
#include "unicode_tables.inc"

// Requires ranges sorted by first and not overlapping. upper_bound finds the first range starting
// after c, and c is inside only if it does not exceed the last value of the range before it. For
// example, with {10,20},{30,40}: c=35 gives prev {30,40} and 35<=40, so true; c=25 gives prev
// {10,20} and 25>20, so false.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

// Decodes one UTF-8 scalar at s[i]; returns its length, or 0 for an invalid sequence.
std::size_t utf8_scalar(std::string_view s, std::size_t i, char32_t& out) {
  // ASCII bytes are one-byte scalars and need no further checks.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // The lead byte fixes the length and its payload bits. A continuation byte (0x80 to 0xBF) or a
  // byte of 0xF8 or above in lead position is invalid.
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the string is invalid, so nothing past the end is read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF, and UTF-16 surrogates. For example, C0 80
  // decodes to 0 in two bytes and is refused because 0 < 0x80.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// Renders an optional generation as Some(n) or None for conflict messages.
std::string generation_text(const std::optional<std::uint64_t>& g) {
  return g ? "Some(" + std::to_string(*g) + ")" : "None";
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t len = utf8_scalar(text, i, c);
    // An invalid byte is escaped on its own and decoding restarts at the next byte. For example,
    // bytes 61 FF 62 quote as "a\xFFb".
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (in_table(kGraphemeExtend, c) || in_table(kNonPrintable, c)) {
          append_hex_escape(out, c);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

ArtifactStoreError ArtifactStoreError::not_found(std::string what) {
  ArtifactStoreError e;
  e.kind = Kind::NotFound;
  e.text = std::move(what);
  return e;
}
ArtifactStoreError ArtifactStoreError::pointer_conflict(std::string key,
                                                        std::optional<std::uint64_t> expected,
                                                        std::optional<std::uint64_t> found) {
  ArtifactStoreError e;
  e.kind = Kind::PointerConflict;
  e.text = std::move(key);
  e.expected = expected;
  e.found = found;
  return e;
}
ArtifactStoreError ArtifactStoreError::integrity(std::string message) {
  ArtifactStoreError e;
  e.kind = Kind::Integrity;
  e.text = std::move(message);
  return e;
}
ArtifactStoreError ArtifactStoreError::from_core(veskan_core::CoreError error) {
  ArtifactStoreError e;
  e.kind = Kind::Core;
  e.core = std::move(error);
  return e;
}
ArtifactStoreError ArtifactStoreError::from_io(std::error_code error) {
  ArtifactStoreError e;
  e.kind = Kind::Io;
  e.io = error;
  return e;
}
ArtifactStoreError ArtifactStoreError::from_errno(int err) {
  return from_io(std::error_code(err, std::generic_category()));
}
ArtifactStoreError ArtifactStoreError::io_message(std::string message) {
  ArtifactStoreError e;
  e.kind = Kind::Io;
  e.text = std::move(message);
  return e;
}
ArtifactStoreError ArtifactStoreError::sync_refused(std::string classification,
                                                    std::string advice) {
  ArtifactStoreError e;
  e.kind = Kind::SyncRefused;
  e.text = std::move(classification);
  e.advice = std::move(advice);
  return e;
}
ArtifactStoreError ArtifactStoreError::other(std::string message) {
  ArtifactStoreError e;
  e.kind = Kind::Other;
  e.text = std::move(message);
  return e;
}

// Returns 0 for non-Io kinds and for Io errors built from a message only, which leave the
// error_code empty.
int ArtifactStoreError::os_code() const {
  if (kind != Kind::Io || !io) return 0;
  return io.value();
}

// Io shows the error_code text when there is one and otherwise the message. NotFound and
// PointerConflict pass the key through quote.
std::string ArtifactStoreError::display() const {
  switch (kind) {
    case Kind::NotFound: return "artifact " + quote(text) + " not found";
    case Kind::PointerConflict:
      return "pointer " + quote(text) + " compare-and-swap failed: expected generation " +
             generation_text(expected) + ", found " + generation_text(found);
    case Kind::Integrity:
    case Kind::Other: return text;
    case Kind::Core: return core.display();
    case Kind::Io: return io ? veskan_core::storage::util::io_error_text(io) : text;
    case Kind::SyncRefused: return "sync refused: local and remote are " + text + "; " + advice;
  }
  return text;
}

}  // namespace nimbrook_core
