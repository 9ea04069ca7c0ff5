// ArtifactStoreError: the one error type of the sync client, and the quoted form of names.
//
// Every operation of nimbrook_core returns its result or one ArtifactStoreError. The seven
// variants keep their fields; the text shown to users is computed from them by display(), so a
// variant always reads the same way. Engine errors travel as Core, file-system failures as Io,
// refusals that protect data as Integrity. Plain value type; safe to copy across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "veskan_core/error.hpp"

namespace nimbrook_core {

struct ArtifactStoreError {
  enum class Kind { NotFound, PointerConflict, Integrity, Core, Io, SyncRefused, Other };

  Kind kind = Kind::Other;
  // NotFound: what; PointerConflict: key; Integrity/Other: message; SyncRefused: classification.
  std::string text;
  // SyncRefused: advice.
  std::string advice;
  // PointerConflict generations.
  std::optional<std::uint64_t> expected;
  std::optional<std::uint64_t> found;
  // Core: the engine's error.
  veskan_core::CoreError core;
  // Io: the system error; an I/O failure raised inside the program carries a message instead.
  std::error_code io;

  static ArtifactStoreError not_found(std::string what);
  static ArtifactStoreError pointer_conflict(std::string key, std::optional<std::uint64_t> expected,
                                             std::optional<std::uint64_t> found);
  static ArtifactStoreError integrity(std::string message);
  static ArtifactStoreError from_core(veskan_core::CoreError error);
  static ArtifactStoreError from_io(std::error_code error);
  static ArtifactStoreError from_errno(int err);
  static ArtifactStoreError io_message(std::string message);
  static ArtifactStoreError sync_refused(std::string classification, std::string advice);
  static ArtifactStoreError other(std::string message);

  std::string display() const;
  // The errno of an Io error reported by the operating system, else 0.
  int os_code() const;
};

template <class T>
using Result = std::expected<T, ArtifactStoreError>;

inline std::unexpected<ArtifactStoreError> fail(ArtifactStoreError e) {
  return std::unexpected(std::move(e));
}

// The quoted form in which messages name values: between double quotes, with \" \\ \t \r \n
// \0 escapes, \u{hex} for other non-printable or combining characters, and \xNN for each byte
// that is not valid UTF-8.
std::string quote(std::string_view text);

}  // namespace nimbrook_core
