/*
 * SHA-256 hex digests of byte strings, delegated to the storage utility library.
 */
#include "nimbrook_core/digest.hpp"

#include "veskan_core/storage/util.hpp"

namespace nimbrook_core::digest {

std::string sha256_hex(std::string_view bytes) {
  return veskan_core::storage::util::sha256_bytes_hex(bytes);
}

}  // namespace nimbrook_core::digest
