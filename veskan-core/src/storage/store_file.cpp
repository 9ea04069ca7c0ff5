/*
 * Reads store files whole into memory and decodes them from those bytes without reading them
 * again. read_whole, read_for_digest and read_checked load a file, and read_checked also compares
 * its SHA-256 with a manifest digest; read_sidecar_base runs the manifest's schema checks before
 * that read. Decoding starts in json_text, which does a UTF-8 check or a zstd decompression. The
 * parse functions and read_envelope then build a tree, and read_envelope hands the document and
 * the body's stored text to take_checksummed_body. read_envelope_directly checks the same envelope
 * in one pass without a tree, and slice, load_le64 and framed_header bound reads in framed binary
 * files.
 */
#include "store_file.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "veskan_core/storage/util.hpp"

namespace veskan_core::storage::store_file {

// Failures carry the caller's label, whereas read_for_digest names the path.
CoreResult<std::string> read_whole(const fs::path& path, std::string_view label) {
  auto bytes = util::read_file(path);
  if (!bytes) {
    return corrupt(std::string(label) +
                   " could not be read: " + util::io_error_text(bytes.error()));
  }
  return std::move(*bytes);
}

CoreResult<std::string> read_for_digest(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) {
    return corrupt(path.string() + " could not be read: " + util::io_error_text(bytes.error()));
  }
  return std::move(*bytes);
}

CoreResult<std::string> read_checked(const fs::path& path, std::string_view expected_sha256,
                                     std::string_view digest_label, std::string_view read_label) {
  // An empty digest means the manifest asks for no check, so nothing is hashed and a read failure
  // is reported under `read_label`.
  if (expected_sha256.empty()) return read_whole(path, read_label);
  auto bytes = read_for_digest(path);
  if (!bytes) return bytes;
  // The digest covers the raw file bytes, before any decompression or parsing.
  if (util::sha256_bytes_hex(*bytes) != expected_sha256) {
    return corrupt(std::string(digest_label) + " failed manifest checksum");
  }
  return bytes;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy avoids an unaligned, type-punned load; only the high bit of each byte is tested, so
      // byte order does not matter.
      std::memcpy(&word, text.data() + i, 8);
      // Any byte with its high bit set ends the fast path, and the bytes from that word onward are
      // then handled one at a time below.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;  // valid range of the second byte
    // Lead bytes 0x80 to 0xC1 (continuations and overlong two-byte starts) and 0xF5 to 0xFF leave
    // width at 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    if (width == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    // Count the continuation bytes that are valid; a run cut off by the end is "incomplete".
    std::size_t good = 1;
    // good starts at 1 to count the lead byte; the loop stops at the first out-of-range byte or at
    // the end of the text.
    for (; good < width && i + good < n; ++good) {
      const auto c = static_cast<unsigned char>(text[i + good]);
      const unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (good == width) {
      i += width;
      continue;
    }
    const std::string index = std::to_string(i);
    // Example: "\xE2\x82" has lead 0xE2 (width 3), good reaches 2 with i + good == n, so it is
    // incomplete; "\xE2\x41" stops at good 1 and gives "invalid utf-8 sequence of 1 bytes from
    // index 0".
    if (i + good == n) return "incomplete utf-8 byte sequence from index " + index;
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + index;
  }
  return std::nullopt;
}

CoreResult<std::string_view> json_text(std::string_view bytes, Encoding encoding,
                                       std::string_view label, std::string& plain) {
  // With kMaybeZstd only the frame magic decides: bytes without it are returned as they stand, and
  // neither they nor the decompressed text go through the UTF-8 scan here.
  if (encoding == Encoding::kMaybeZstd) {
    if (!util::has_zstd_magic(bytes)) return bytes;
    auto decompressed = util::zstd_decompress(bytes);
    if (!decompressed) {
      return corrupt(std::string(label) + " could not be decompressed: " + decompressed.error());
    }
    // The returned view points into `plain`, so the caller must keep `plain` alive as long as it
    // uses the text.
    plain = std::move(*decompressed);
    return std::string_view(plain);
  }
  // kPlain text is scanned for UTF-8 and then returned without copying.
  if (utf8_error(bytes)) {
    return corrupt(std::string(label) + " could not be read: stream did not contain valid UTF-8");
  }
  return bytes;
}

namespace {

CoreResult<json::Value> parse_encoded(std::string_view bytes, Encoding encoding,
                                      std::string_view label) {
  // `plain` outlives the parse, which covers the case where json_text returns a view into it.
  std::string plain;
  auto text = json_text(bytes, encoding, label, plain);
  if (!text) return std::unexpected(text.error());
  return util::parse_json_bytes(*text, label);
}

}  // namespace

CoreResult<json::Value> parse_text(std::string_view bytes, std::string_view label) {
  return parse_encoded(bytes, Encoding::kPlain, label);
}

CoreResult<json::Value> parse_maybe_zstd(std::string_view bytes, std::string_view label) {
  return parse_encoded(bytes, Encoding::kMaybeZstd, label);
}

CoreResult<json::Value> take_checksummed_body(json::Value document, std::int64_t expected_schema,
                                              std::string_view label, BodyRule rule,
                                              std::string_view body_text) {
  const std::string name(label);
  if (!document.is_object()) return corrupt(name + " must be a JSON object");
  if (util::get_i64(document, "schema_version", -1) != expected_schema) {
    return corrupt("unsupported " + name + " schema version");
  }
  auto body = document.find("body");
  const bool present = body != document.end();
  // kAny accepts a body of any JSON kind; the two object rules differ only in the message given
  // for a present body that is not an object.
  switch (rule) {
    case BodyRule::kAny:
      if (!present) return corrupt(name + " body is missing");
      break;
    case BodyRule::kObject:
      if (!present || !body->is_object()) return corrupt(name + " body is missing");
      break;
    case BodyRule::kObjectReported:
      if (!present) return corrupt(name + " body is missing");
      if (!body->is_object()) return corrupt(name + " body must be a JSON object");
      break;
  }
  // The checksum covers the canonical text of the body. A writer that stores canonical JSON
  // leaves exactly that text in the file, and since it parsed to this body, printing the body
  // again would give the same bytes: when the stored text has the digest, so would the printed
  // one. Otherwise the body is printed and that decides.
  const std::string_view expected = util::get_str(document, "body_sha256");
  // An empty body_text means none was supplied, so only the printed body is compared; when the
  // stored text matches, the body is never printed.
  if ((body_text.empty() || util::sha256_bytes_hex(body_text) != expected) &&
      util::body_sha256(*body) != expected) {
    return corrupt(name + " failed checksum");
  }
  return std::move(*body);
}

CoreResult<json::Value> read_envelope(std::string_view bytes, Encoding encoding,
                                      std::int64_t expected_schema, std::string_view label,
                                      BodyRule rule) {
  std::string plain;
  auto text = json_text(bytes, encoding, label, plain);
  if (!text) return std::unexpected(text.error());
  std::string_view body_text;
  // The extra arguments ask the parser for the stored text of the "body" member, which is passed
  // on as take_checksummed_body's body_text.
  auto document = json::parse(*text, "body", &body_text);
  if (!document) return corrupt(std::string(label) + " is corrupt: " + document.error());
  return take_checksummed_body(std::move(*document), expected_schema, label, rule, body_text);
}

bool read_envelope_directly(std::string_view text, std::int64_t expected_schema,
                            const BodyMembers& members) {
  json::Cursor in(text);
  std::string_view body_text;
  std::optional<std::string> digest;
  std::optional<json::Value> schema;
  std::string key;
  if (!in.take('{')) return false;
  // An empty envelope is refused at once, since it cannot hold the three members required below.
  if (in.take('}')) return false;
  do {
    if (!in.read_string(key) || !in.take(':')) return false;
    if (key == "body") {
      // A non-empty body_text marks a body already seen, because even an empty body leaves "{}"; a
      // second "body" key is therefore refused.
      if (!body_text.empty()) return false;
      const std::size_t start = in.position();
      if (!in.take('{')) return false;
      if (!in.take('}')) {
        std::string member;
        do {
          // Each member's value is left to `members`, which reads it at depth 2 and may decline.
          if (!in.read_string(member) || !in.take(':') || !members(in, member)) return false;
        } while (in.take(','));
        if (!in.take('}')) return false;
      }
      // The slice runs from the body's opening brace to its closing brace exactly as stored, and
      // that text is what the digest is compared against.
      body_text = text.substr(start, in.position() - start);
    } else if (key == "body_sha256") {
      // A second digest or schema key makes the whole fast path decline.
      if (digest || !in.read_string(digest.emplace())) return false;
    } else if (key == "schema_version") {
      if (schema || !in.read_value(schema.emplace(), 1)) return false;
    } else if (!in.skip_value(1)) {
      return false;
    }
  } while (in.take(','));
  // Content after the closing brace also makes this decline.
  if (!in.take('}') || !in.at_end()) return false;
  if (body_text.empty() || !digest || !schema || json::as_i64(*schema) != expected_schema) {
    return false;
  }
  // Only the stored text is hashed, with no canonical printing, so a body stored in any other
  // layout returns false and is left to read_envelope.
  return util::sha256_bytes_hex(body_text) == *digest;
}

CoreResult<std::string_view> sidecar_base_digest(const json::Value& manifest,
                                                 std::int64_t expected_schema,
                                                 std::string_view kind) {
  const std::string label = std::string(kind) + " manifest";
  if (!manifest.is_object()) return corrupt(label + " must be a JSON object");
  if (util::get_i64(manifest, "schema_version", -1) != expected_schema) {
    return corrupt("unsupported " + label + " schema version");
  }
  const json::Value* base = json::find(manifest, "base");
  // A manifest without a "base" object gives an empty digest, which read_checked treats as no
  // check.
  if (base == nullptr || !base->is_object()) return std::string_view();
  return util::get_str(*base, "sha256");
}

CoreResult<std::string> read_sidecar_base(const fs::path& base_path, const json::Value* manifest,
                                          std::int64_t expected_schema, std::string_view kind) {
  std::string_view digest;
  // With no manifest the digest stays empty and the base is read unchecked.
  if (manifest != nullptr) {
    auto checked = sidecar_base_digest(*manifest, expected_schema, kind);
    if (!checked) return std::unexpected(checked.error());
    digest = *checked;
  }
  const std::string label = std::string(kind) + " base";
  // One label serves both for a digest mismatch and for a read failure without a digest.
  return read_checked(base_path, digest, label, label);
}

std::uint64_t load_le64(std::string_view bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    // Byte k fills bits 8k to 8k+7, so the bytes 01 02 followed by six zero bytes give 0x0201.
    value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + k])} << (8 * k);
  }
  return value;
}

std::optional<std::string_view> slice(std::string_view bytes, std::size_t offset,
                                      std::uint64_t length) {
  // Subtracting from the size instead of adding to the offset avoids overflow: with 20 bytes,
  // offset 16 and length 8, the check 8 > 4 yields nothing, and a length of 2^64-1 is refused the
  // same way.
  if (offset > bytes.size() || length > bytes.size() - offset) return std::nullopt;
  // After the check, length is at most bytes.size(), so the cast to size_t keeps its value.
  return bytes.substr(offset, static_cast<std::size_t>(length));
}

std::optional<std::string_view> framed_header(std::string_view bytes) {
  // The header length is the word in bytes 8 to 15, and the header starts right after the 16-byte
  // prefix; load_le64 relies on the caller's prefix check.
  return slice(bytes, 16, load_le64(bytes, 8));
}

}  // namespace veskan_core::storage::store_file
