// Replays the fuzz corpus seeds and every input kept under fuzz/regressions/<target>/ through
// the same target bodies the fuzzers run: each must come back as a result or the reader's
// documented error with a message, and every property the target checks must hold (run under
// the sanitizers in CI, this also catches memory errors).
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
  // How many readers each input goes through; a repaired seed must satisfy at least one.
  std::size_t readers = 1;
};

const Target kTargets[] = {
    {"state_journal_segment", fuzz_targets::state_journal_segment},
    {"wal_log", fuzz_targets::wal_log},
    {"multivec_segment", fuzz_targets::multivec_segment, 2},
    {"qzim_delta_segment", fuzz_targets::qzim_delta_segment},
    {"compressed_documents", fuzz_targets::compressed_documents, 3},
    {"json_envelopes", fuzz_targets::json_envelopes, 7},
    {"commit_manifest", fuzz_targets::commit_manifest},
    {"sync_state", fuzz_targets::sync_state},
    {"commit_body_inventory", fuzz_targets::commit_body_inventory},
    {"s3_error_xml", fuzz_targets::s3_error_xml},
    {"state_counts", fuzz_targets::state_counts},
};

std::string describe(const fuzz_targets::Errors& errors) {
  std::string out;
  for (const auto& e : errors) {
    out += (e.documented ? "documented: " : "NOT DOCUMENTED: ") + e.message + "\n";
  }
  return out;
}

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

TEST_P(FuzzReplay, InputsEndInAResultOrTheDocumentedError) {
  const auto inputs = inputs_of(GetParam().name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << GetParam().name;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    auto bytes = veskan_core::storage::util::read_file(input);
    ASSERT_TRUE(bytes.has_value());
    const auto errors = GetParam().run(*bytes);
    EXPECT_TRUE(fuzz_targets::errors_well_formed(errors)) << describe(errors);
  }
}

// The hand-made seeds ("seed-*"; inputs the fuzzer found keep their hash names) whose selector
// byte asks for repaired digests are valid files of their format.
TEST_P(FuzzReplay, RepairedSeedsAreAccepted) {
  for (const fs::path& input : inputs_of(GetParam().name)) {
    if (input.parent_path().parent_path().filename() != "corpus") continue;
    if (!input.filename().string().starts_with("seed-")) continue;
    auto bytes = veskan_core::storage::util::read_file(input);
    ASSERT_TRUE(bytes.has_value());
    if (bytes->empty() || ((*bytes)[0] & 1) == 0) continue;
    SCOPED_TRACE(input.string());
    const auto errors = GetParam().run(*bytes);
    EXPECT_TRUE(fuzz_targets::errors_well_formed(errors)) << describe(errors);
    // With several readers, one input is a valid file of at most some of their formats.
    EXPECT_LT(errors.size(), GetParam().readers) << describe(errors);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
