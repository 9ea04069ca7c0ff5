// Transfer policy: whether the payload-bearing stores (document text "qztext", lexical index
// "qzlex") travel with a push. A store left out is set to null in the published body, so a
// redacted body says explicitly what it lacks.
#pragma once

#include "nimbrook_core/artifact_store.hpp"

namespace nimbrook_core {

struct TransferPolicy {
  bool include_text = false;
  bool include_lexical = false;

  // A copy of `body` with each excluded store member set to null (added when absent). A body
  // that is not an object is returned unchanged.
  Json redact_body(const Json& body) const;
};

}  // namespace nimbrook_core
