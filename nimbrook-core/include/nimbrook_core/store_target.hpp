// Target strings to stores: "s3://bucket[/prefix]" is an object-storage prefix, any other
// "scheme://" is refused, everything else is a local directory path used as written.
// Nothing is contacted or created here; stores are built per call and owned by the caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "nimbrook_core/artifact_store.hpp"

namespace nimbrook_core::store_target {

// True when the target names a remote URL rather than a local directory.
inline bool is_url(std::string_view target) { return target.find("://") != std::string_view::npos; }

Result<std::unique_ptr<ArtifactStore>> artifact_store_from_target(const std::string& target);

}  // namespace nimbrook_core::store_target
