/*
 * Maps each CoreErrorCode to its enumerator's name and renders a CoreError as "{code name}:
 * {message}", for example "CorruptStore: multi-vector base failed manifest checksum".
 */
#include "veskan_core/error.hpp"

namespace veskan_core {

std::string_view code_name(CoreErrorCode code) {
  switch (code) {
    case CoreErrorCode::InvalidArgument: return "InvalidArgument";
    case CoreErrorCode::NotFound: return "NotFound";
    case CoreErrorCode::CorruptStore: return "CorruptStore";
    case CoreErrorCode::PlanStale: return "PlanStale";
    case CoreErrorCode::Unsupported: return "Unsupported";
    case CoreErrorCode::Internal: return "Internal";
  }
  // Reached only by a value outside the listed enumerators, such as an integer cast to
  // CoreErrorCode; it is named like Internal.
  return "Internal";
}

std::string CoreError::display() const {
  std::string out(code_name(code));
  out += ": ";
  out += message;
  return out;
}

}  // namespace veskan_core
