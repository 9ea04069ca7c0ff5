// CoreError: the one error type of the engine storage reader.
//
// Every function of veskan_core returns its result or one CoreError (a code and a message);
// nothing in this library throws across its interface. A CoreError is a plain value: copy it,
// store it, display it from any thread. Its display form is "{code}: {message}".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace veskan_core {

enum class CoreErrorCode { InvalidArgument, NotFound, CorruptStore, PlanStale, Unsupported, Internal };

std::string_view code_name(CoreErrorCode code);

struct CoreError {
  CoreErrorCode code = CoreErrorCode::Internal;
  std::string message;

  // "{code}: {message}", e.g. "CorruptStore: commit manifest failed body checksum".
  std::string display() const;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// A CoreError with code CorruptStore, as an unexpected value ready to return.
inline std::unexpected<CoreError> corrupt(std::string message) {
  return std::unexpected(CoreError{CoreErrorCode::CorruptStore, std::move(message)});
}
// A CoreError with code InvalidArgument, as an unexpected value ready to return.
inline std::unexpected<CoreError> invalid(std::string message) {
  return std::unexpected(CoreError{CoreErrorCode::InvalidArgument, std::move(message)});
}

}  // namespace veskan_core
