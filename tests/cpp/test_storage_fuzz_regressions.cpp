// Replays the fuzz corpus seeds and every input kept under fuzz/regressions/<target>/ through
// the same target bodies the fuzzers run: each must come back as a result or a well-formed
// CorruptStore error (run under the sanitizers in CI, this also catches memory errors).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_targets.hpp"
#include "veskan_core/storage/util.hpp"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::function<fuzz_targets::Errors(std::string_view)> run;
};

const Target kTargets[] = {
    {"state_journal_segment", fuzz_targets::state_journal_segment},
    {"wal_log", fuzz_targets::wal_log},
    {"multivec_segment", fuzz_targets::multivec_segment},
    {"qzim_delta_segment", fuzz_targets::qzim_delta_segment},
    {"json_envelopes", fuzz_targets::json_envelopes},
};

std::vector<fs::path> inputs_of(std::string_view target) {
  std::vector<fs::path> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(NIMBROOK_SOURCE_DIR) / "fuzz" / kind / std::string(target);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
  }
  return out;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, InputsEndInAResultOrACorruptStoreError) {
  const auto inputs = inputs_of(GetParam().name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << GetParam().name;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    auto bytes = veskan_core::storage::util::read_file(input);
    ASSERT_TRUE(bytes.has_value());
    const auto errors = GetParam().run(*bytes);
    EXPECT_TRUE(fuzz_targets::errors_well_formed(errors));
  }
}

// The seeds whose selector byte asks for repaired digests are valid files of their format.
TEST_P(FuzzReplay, RepairedSeedsAreAccepted) {
  for (const fs::path& input : inputs_of(GetParam().name)) {
    if (input.parent_path().parent_path().filename() != "corpus") continue;
    auto bytes = veskan_core::storage::util::read_file(input);
    ASSERT_TRUE(bytes.has_value());
    if (bytes->empty() || ((*bytes)[0] & 1) == 0) continue;
    SCOPED_TRACE(input.string());
    const auto errors = GetParam().run(*bytes);
    const std::string_view name = GetParam().name;
    if (name == "json_envelopes" || name == "multivec_segment") {
      // One input runs through several readers; at least one must accept it.
      const std::size_t readers = name == "json_envelopes" ? 7 : 2;
      EXPECT_LT(errors.size(), readers);
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front().message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
