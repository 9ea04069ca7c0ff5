// The state journal's files as both of its readers take them: the base snapshot's bytes
// (checked against the manifest's digest) and the walk over the manifest's segment files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "delta_journal.hpp"
#include "veskan_core/error.hpp"
#include "veskan_core/json.hpp"

namespace veskan_core::storage::state_journal {

// The bytes of the base snapshot, checked against `manifest`'s "base.sha256" when there is a
// manifest (nullptr: none; not an object: an error).
CoreResult<std::string> read_base_bytes(const std::filesystem::path& base_path,
                                        const json::Value* manifest);

// Walks `manifest`'s segment files in the delta directory of `base_path` (see for_each_segment).
CoreResult<void> for_each_segment_file(
    const json::Value& manifest, const std::filesystem::path& base_path,
    const std::function<CoreResult<void>(delta_journal::Segment&)>& apply);

}  // namespace veskan_core::storage::state_journal
