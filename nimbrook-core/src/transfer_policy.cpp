/*
 * Returns a copy of a JSON body; for objects, qztext and qzlex are set to null unless include_text
 * or include_lexical allows them.
 */
#include "nimbrook_core/transfer_policy.hpp"

namespace nimbrook_core {

Json TransferPolicy::redact_body(const Json& body) const {
  Json copy = body;
  if (!copy.is_object()) return copy;
  if (!include_text) copy["qztext"] = nullptr;
  if (!include_lexical) copy["qzlex"] = nullptr;
  return copy;
}

}  // namespace nimbrook_core
