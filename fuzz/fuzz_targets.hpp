// The bodies of the libFuzzer targets, shared with the test that replays fuzz/regressions.
//
// Each target feeds one input to the bytes-level entry of a reader of untrusted files and
// checks the one property every reader promises: it returns a result or a CorruptStore error
// with a non-empty message, never anything else. The first input byte chooses between the
// input as given and a "repaired" copy whose digests and CRCs are recomputed, so the fuzzer
// also reaches the code behind the checksum gates. Header-only; no state.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"
#include "veskan_core/storage/commit_manifest.hpp"
#include "veskan_core/storage/lexical_store.hpp"
#include "veskan_core/storage/multivec_store.hpp"
#include "veskan_core/storage/qzann_store.hpp"
#include "veskan_core/storage/qzim_delta.hpp"
#include "veskan_core/storage/state_journal.hpp"
#include "veskan_core/storage/text_store.hpp"
#include "veskan_core/storage/util.hpp"
#include "veskan_core/storage/wal.hpp"

namespace fuzz_targets {

namespace json = veskan_core::json;
namespace storage = veskan_core::storage;
using veskan_core::CoreError;
using veskan_core::CoreErrorCode;

// Errors seen while running one input; the caller checks them.
using Errors = std::vector<CoreError>;

template <class T>
void note(Errors& errors, const veskan_core::CoreResult<T>& result) {
  if (!result) errors.push_back(result.error());
}

// True when every error is a CorruptStore with a message: the readers' contract.
inline bool errors_well_formed(const Errors& errors) {
  for (const CoreError& e : errors) {
    if (e.code != CoreErrorCode::CorruptStore || e.message.empty()) return false;
  }
  return true;
}

inline std::uint64_t le64_at(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8; ++k)
    v |= std::uint64_t{static_cast<unsigned char>(b[at + k])} << (8 * k);
  return v;
}

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t k = 0; k < 8; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}

// A framed file (magic, header length, JSON header, rest) with `fix` applied to its header.
template <class Fix>
std::string repair_framed(std::string_view data, Fix fix) {
  if (data.size() < 16) return std::string(data);
  const std::uint64_t header_len = le64_at(data, 8);
  if (header_len > data.size() - 16) return std::string(data);
  auto header = json::parse(data.substr(16, header_len));
  if (!header || !header->is_object()) return std::string(data);
  const std::string_view rest = data.substr(16 + header_len);
  fix(*header, rest);
  const std::string text = json::compact(*header);
  std::string out(data.substr(0, 8));
  out += le64(text.size());
  out += text;
  out += rest;
  return out;
}

// Sets the "sha256" of each spec in `header[list]` to the digest of its blob.
inline void repair_blob_digests(json::Value& header, std::string_view blobs, const char* list) {
  auto specs = header.find(list);
  if (specs == header.end() || !specs->is_array()) return;
  std::size_t at = 0;
  for (json::Value& spec : *specs) {
    const json::Value* n = json::find(spec, "nbytes");
    const auto len = n != nullptr ? json::as_u64(*n) : std::nullopt;
    if (!len || *len > blobs.size() - at) return;
    spec["sha256"] = storage::util::sha256_bytes_hex(blobs.substr(at, *len));
    at += *len;
  }
}

inline Errors state_journal_segment(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    data = repair_framed(data, [](json::Value& header, std::string_view rest) {
      const json::Value* n = json::find(header, "body_bytes");
      const auto len = n != nullptr ? json::as_u64(*n) : std::nullopt;
      if (len && *len <= rest.size()) {
        header["body_sha256"] = storage::util::sha256_bytes_hex(rest.substr(0, *len));
      }
    });
  }
  Errors errors;
  note(errors, storage::state_journal::parse_journal_segment(data, "segment"));
  return errors;
}

inline Errors multivec_segment(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    data = repair_framed(data, [](json::Value& header, std::string_view rest) {
      repair_blob_digests(header, rest, "documents");
    });
  }
  namespace mv = storage::multivec_store;
  Errors errors;
  note(errors, mv::parse_segment(data, mv::kBaseMagic, "multi-vector base", "base"));
  note(errors, mv::parse_segment(data, mv::kDeltaMagic, "multi-vector segment", "segment"));
  return errors;
}

inline Errors qzim_delta_segment(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    data = repair_framed(data, [](json::Value& header, std::string_view rest) {
      repair_blob_digests(header, rest, "arrays");
    });
  }
  Errors errors;
  note(errors, storage::qzim_delta::parse_delta_segment(data, "segment"));
  return errors;
}

inline Errors wal_log(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if ((input[0] & 1) && data.size() >= 12) {
    // Recompute the CRC of every complete record.
    std::size_t pos = 12;
    while (data.size() - pos >= 8) {
      std::uint32_t len = 0;
      for (int k = 0; k < 4; ++k) len = (len << 8) | static_cast<unsigned char>(data[pos + k]);
      if (std::uint64_t{len} + 8 > data.size() - pos) break;
      const std::uint32_t crc = static_cast<std::uint32_t>(::crc32_z(
          ::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data() + pos), 4 + len));
      for (int k = 0; k < 4; ++k) {
        data[pos + 4 + len + k] = static_cast<char>((crc >> (8 * (3 - k))) & 0xFF);
      }
      pos += std::size_t{len} + 8;
    }
  }
  Errors errors;
  note(errors, storage::wal::parse_records(data));
  return errors;
}

// Checksummed JSON envelopes: text and lexical bases and segments, the ANN base and commit
// manifests all read the same input.
inline Errors json_envelopes(std::string_view input) {
  if (input.empty()) return {};
  std::string data(input.substr(1));
  if (input[0] & 1) {
    if (auto doc = json::parse(data); doc && doc->is_object()) {
      if (const json::Value* body = json::find(*doc, "body")) {
        (*doc)["body_sha256"] = storage::util::body_sha256(*body);
        data = json::compact(*doc);
      }
    }
  }
  Errors errors;
  namespace text = storage::text_store;
  namespace lex = storage::lexical_store;
  note(errors, text::parse_wrapped_document_map(data, 1));
  note(errors, text::parse_wrapped_document_map(data, 2));
  text::DocumentMap documents{{"a", "x"}};
  note(errors, text::apply_segment_bytes(documents, data));
  note(errors, lex::parse_base(data));
  lex::LexicalMap lexical{{"a", {{"t"}}}};
  note(errors, lex::apply_segment_bytes(lexical, data));
  note(errors, storage::qzann_store::parse_base(data));
  note(errors, storage::parse_commit_manifest(data));
  return errors;
}

}  // namespace fuzz_targets
