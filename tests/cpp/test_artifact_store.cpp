// The helpers every store shares: digests, the generation of a pointer body, and the pointer
// match used by compare-and-swap.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nimbrook_core/artifact_store.hpp"
#include "nimbrook_core/digest.hpp"
#include "sync_fixtures.hpp"

namespace {

using namespace sync_fixtures;
namespace as = nimbrook_core::artifact_store;

// Checks the helpers every artifact store shares: SHA-256 hex digests against fixed expected
// values, body_generation reading a pointer body's "generation", and pointer_matches, which
// MemoryStore's compare_and_swap_pointer uses to decide whether the expected pointer equals the
// current one. Each test builds its JSON with J and compares results directly.
TEST(Digest, Sha256HexKnownVectors) {
  EXPECT_EQ(nimbrook_core::digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(nimbrook_core::digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(nimbrook_core::digest::sha256_hex(
                "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A one-million-byte input checks hashing across many 64-byte blocks.
  EXPECT_EQ(nimbrook_core::digest::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Built with an explicit length so the single NUL byte is hashed instead of an empty string.
  EXPECT_EQ(nimbrook_core::digest::sha256_hex(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// Only an object whose "generation" is an integer literal in 0..UINT64_MAX yields a value;
// negative numbers, 3.0 or 3e0, strings, null, a missing member and a non-object body all give
// nullopt.
TEST(BodyGeneration, OnlyNonNegativeIntegers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"generation": 7})", 7},
      {R"({"generation": 0})", 0},
      {R"({"generation": 18446744073709551615})", 18446744073709551615u},
      {R"({"generation": -1})", std::nullopt},
      {R"({"generation": 3.0})", std::nullopt},
      {R"({"generation": 3e0})", std::nullopt},
      {R"({"generation": "7"})", std::nullopt},
      {R"({"generation": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"generation": 1}])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(as::body_generation(J(text)), expected);
    // The plain and optional overloads must agree on every case.
    EXPECT_EQ(as::body_generation(std::optional<Json>(J(text))), expected);
  }
  EXPECT_EQ(as::body_generation(std::optional<Json>()), std::nullopt);
}

// Absence matches only absence; present bodies match by JSON equality, so member order is ignored
// but 1.0 differs from 1.
TEST(PointerMatches, AbsenceAndJsonEquality) {
  const std::optional<Json> none;
  const std::optional<Json> a = J(R"({"generation": 1, "x": [1, {"y": 2}]})");
  const std::optional<Json> reordered = J(R"({"x": [1, {"y": 2}], "generation": 1})");
  const std::optional<Json> float_gen = J(R"({"generation": 1.0, "x": [1, {"y": 2}]})");
  EXPECT_TRUE(as::pointer_matches(none, none));
  EXPECT_FALSE(as::pointer_matches(none, a));
  EXPECT_FALSE(as::pointer_matches(a, none));
  EXPECT_TRUE(as::pointer_matches(a, reordered));
  EXPECT_FALSE(as::pointer_matches(a, float_gen));
}

}  // namespace
