// libFuzzer entry for one target of fuzz_targets.hpp, chosen at build time by FUZZ_TARGET.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto errors =
      fuzz_targets::FUZZ_TARGET(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fuzz_targets::errors_well_formed(errors)) {
    for (const auto& e : errors) {
      std::fprintf(stderr, "%s: %s\n", e.documented ? "documented" : "NOT DOCUMENTED",
                   e.message.c_str());
    }
    std::abort();
  }
  return 0;
}
