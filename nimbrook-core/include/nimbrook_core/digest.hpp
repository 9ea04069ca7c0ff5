// SHA-256 digests as the sync client compares them: 64 lower-case hex digits, compared as text.
#pragma once

#include <string>
#include <string_view>

namespace nimbrook_core::digest {

std::string sha256_hex(std::string_view bytes);

}  // namespace nimbrook_core::digest
