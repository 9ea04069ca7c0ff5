/*
 * Tests the lexical index reader, which reads a base file of per-document token lists (chunks of
 * tokens) inside a checksummed envelope, then applies the delta segments a manifest lists. The
 * segments delete and upsert documents in seq order. The fixture writes bases and segments under a
 * temporary root and builds the manifest entries that point at them, so each test sets up a store
 * on disk and calls lex::load. Every manifest-driven error case also runs lex::check on the same
 * files and requires the same verdict. Two randomized tests check that the tree-free routes
 * (parse_base and check) agree with the general readers on both intact and damaged input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/lexical_store.hpp"

namespace {

using namespace storage_fixtures;
namespace lex = veskan_core::storage::lexical_store;
namespace json = veskan_core::json;

class LexicalStoreTest : public StoreDir {
 protected:
  fs::path base() const { return root() / "g4.qzlex"; }
  // Segments are looked up in a directory beside the base, named after the base file with
  // ".qzlex-delta" appended; manifest entries name files inside it.
  fs::path delta(std::string_view name) const {
    return root() / "g4.qzlex.qzlex-delta" / std::string(name);
  }
  // Returns the SHA-256 of the bytes as written, which is the value a manifest's base entry must
  // pin for the base to pass its manifest checksum.
  std::string write_base(const Value& documents) {
    const std::string bytes = envelope({{"documents", documents}}, 1);
    write_file(base(), bytes);
    return sha(bytes);
  }
  // The running counter in the name keeps segments with the same seq in distinct files; every
  // seg() call in SegmentErrors uses seq 1. The returned value is a manifest delta entry that pins
  // the file's digest.
  Value add_segment(std::int64_t seq, const std::string& bytes) {
    const std::string name = "s" + std::to_string(seq) + "-" + std::to_string(count_++);
    write_file(delta(name), bytes);
    return {{"seq", seq}, {"file_name", name}, {"sha256", sha(bytes)}};
  }
  Value add_segment(std::int64_t seq, const Value& body) {
    return add_segment(seq, envelope(body, 1));
  }
  // Builds the manifest shape load() reads: a schema_version of 1, a base entry holding its
  // digest, and the ordered deltas list.
  Value manifest(const Value& deltas, const std::string& base_sha = "") const {
    return {{"schema_version", 1}, {"base", {{"sha256", base_sha}}}, {"deltas", deltas}};
  }
  // Runs the full reader and the checker over the same files, so any divergence between them in
  // accepting, rejecting or the error they give fails the test.
  void expect_check_agrees(const Value* manifest) {
    expect_same_verdict(lex::load(base(), manifest), lex::check(base(), manifest));
  }

 private:
  // Grows on every add_segment and is never reset within a test, so file names never collide.
  int count_ = 0;
};

// Traced: segment 0 deletes a and skips 7 (not a string) and "zz" (absent). It adds d, whose
// non-string tokens 3 and null come back as empty strings. In segment 2 the upsert of c wins over
// its deletion, and b becomes one empty chunk. Segment 3 has deleted as an object and upserted as
// an array, so it changes nothing and b survives. Seqs 0, 2, 3 rise with a gap, which is accepted.
TEST_F(LexicalStoreTest, AppliesSegmentsInOrder) {
  const std::string base_sha =
      write_base(J(R"({"a": [["x", "y"], []], "b": [], "c": [["keep"]]})"));
  const Value deltas = Value::array(
      {add_segment(0, J(R"({"deleted": ["a", 7, "zz"], "upserted": {"d": [["t", 3, null]]}})")),
       add_segment(2, J(R"({"deleted": ["c"], "upserted": {"c": [["new"]], "b": [[]]}})")),
       add_segment(3, J(R"({"deleted": {"b": 1}, "upserted": ["ignored"]})"))});
  const Value m = manifest(deltas, base_sha);
  auto lexical = lex::load(base(), &m);
  ASSERT_TRUE(lexical.has_value()) << lexical.error().message;
  const lex::LexicalMap expected = {{"b", {{}}}, {"c", {{"new"}}}, {"d", {{"t", "", ""}}}};
  EXPECT_EQ(*lexical, expected);
}

// With no base file the result is an empty map even though schema version 7 is unsupported, so a
// missing base ends the load before the manifest is judged. Once a base exists, a null manifest
// means the base alone, and the junk file in the delta directory is never read.
TEST_F(LexicalStoreTest, MissingBaseOrNoManifest) {
  const Value m = J(R"({"schema_version": 7})");
  auto empty = lex::load(base(), &m);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  write_base(J(R"({"a": [["x"]]})"));
  write_file(delta("junk"), "junk");
  auto only_base = lex::load(base(), nullptr);
  ASSERT_TRUE(only_base.has_value());
  EXPECT_EQ(*only_base, (lex::LexicalMap{{"a", {{"x"}}}}));
}

TEST_F(LexicalStoreTest, BaseErrors) {
  const Value good_body = {{"documents", {{"a", Value::array()}}}};
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool prefix = false;
  };
  // Only the parse error carries a parser-supplied tail, so it alone is matched by prefix. A
  // zstd-compressed base is not decompressed: its raw bytes fail UTF-8 decoding. A string where a
  // token list or chunk should be is rejected at that level, not coerced.
  const std::vector<Case> cases = {
      {"not JSON", "{", "lexical index base is corrupt: ", true},
      {"zstd-compressed", zstd(envelope(good_body, 1)),
       "lexical index base could not be read: stream did not contain valid UTF-8"},
      {"not an object", "[]", "lexical index base must be a JSON object"},
      {"schema version 2", envelope(good_body, 2), "unsupported lexical index base schema version"},
      {"body missing", R"({"schema_version": 1, "body_sha256": ""})",
       "lexical index base body is missing"},
      {"checksum wrong", envelope(good_body, 1, {{"body_sha256", sha("")}}),
       "lexical index base failed checksum"},
      {"body an array", envelope(J("[]"), 1), "lexical index base body must be a JSON object"},
      {"documents missing", envelope(Value::object(), 1),
       "lexical index base documents must be an object"},
      {"token lists a string", envelope({{"documents", {{"a", "x y"}}}}, 1),
       "lexical index token lists must be a list of chunks"},
      {"chunk a string", envelope({{"documents", {{"a", {"x y"}}}}}, 1),
       "lexical index chunk must be a list of tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(base(), c.bytes);
    auto lexical = lex::load(base(), nullptr);
    if (c.prefix) {
      expect_error_prefix(lexical, c.message);
    } else {
      expect_error(lexical, c.message);
    }
  }
}

// The body checksum covers the canonical text of the body, however the file spells it: a body
// stored in canonical form is hashed as it stands, any other spelling is printed again.
TEST_F(LexicalStoreTest, BodyChecksumWhateverTheLayout) {
  const Value body = J(R"({"documents": {"a": [["x", "caf\u00e9"]], "b": []}})");
  const std::string digest = util::body_sha256(body);
  const std::string canonical = json::canonical(body);
  const std::string other = json::canonical(J(R"({"documents": {"a": [["y"]]}})"));
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"canonical layout", R"({"body": )" + canonical + R"(, "body_sha256": ")" + digest +
                               R"(", "schema_version": 1})",
       true},
      {"pretty layout", envelope(body, 1), true},
      {"other spelling of the same text",
       R"({"schema_version":1,"body_sha256":")" + digest +
           R"(","body":{"documents":{"b":[],"a":[["\u0078","café"]]}}})",
       true},
      {"canonical layout, digest of another body",
       R"({"body": )" + other + R"(, "body_sha256": ")" + digest + R"(", "schema_version": 1})",
       false},
      // The first body is the one the digest names, but the last one is the body kept.
      {"repeated body key", R"({"body": )" + canonical + R"(, "body": )" + other +
                                R"(, "body_sha256": ")" + digest + R"(", "schema_version": 1})",
       false},
      {"a nested body key carries the digested text",
       R"({"body": )" + other + R"(, "body_sha256": ")" + digest + R"(", "extra": {"body": )" +
           canonical + R"(}, "schema_version": 1})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(base(), c.bytes);
    auto lexical = lex::load(base(), nullptr);
    if (c.accepted) {
      ASSERT_TRUE(lexical.has_value()) << lexical.error().message;
      EXPECT_EQ(lexical->size(), 2u);
    } else {
      expect_error(lexical, "lexical index base failed checksum");
    }
  }
}

// Both routes must either succeed with equal maps or fail with identical messages; a difference in
// error wording fails the test just as a different map does.
void expect_same_outcome(const std::string& text) {
  auto direct = lex::parse_base(text);
  auto general = lex::parse_base_tree(text);
  ASSERT_EQ(direct.has_value(), general.has_value());
  if (direct) {
    EXPECT_EQ(*direct, *general);
  } else {
    EXPECT_EQ(direct.error().message, general.error().message);
  }
}

// A base in the engine's layout is read without a JSON tree; on every input, engine-written
// or damaged, that route must agree with the general reader: same map, same error.
TEST(LexicalBaseReaders, DirectRouteAgreesWithTheGeneralReader) {
  // Fixed seeds make every round reproducible; pick(n) yields a value from 0 to n-1.
  std::mt19937 rng(1612);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The empty string, a quote, a tab and non-ASCII text make both routes handle escaping and
  // multibyte UTF-8.
  const char* const kTokens[] = {"a", "bb", "caf\u00e9", "", "x\"y", "tab\t", "\u00fc\u00df"};
  // Up to four documents, each with up to three chunks of up to three tokens. Keys d0 to d8 may
  // repeat, and a later assignment then replaces the earlier one.
  const auto documents = [&] {
    Value out = Value::object();
    for (int d = pick(5); d > 0; --d) {
      Value lists = Value::array();
      for (int c = pick(4); c > 0; --c) {
        Value tokens = Value::array();
        for (int t = pick(4); t > 0; --t) tokens.push_back(kTokens[pick(7)]);
        lists.push_back(tokens);
      }
      out["d" + std::to_string(pick(9))] = lists;
    }
    return out;
  };
  // Fragments to splice in: structural characters, a fake body member, an escape sequence, the
  // lone byte 0xff (not valid UTF-8 by itself) and small values.
  const std::string kInserts[] = {",", "]", "[", "}", "{", "\"", ":", " ", "1", "null",
                                  "\"body\": {}", "\\u0041", "\xff", "[1]", "\"x\""};
  for (int round = 0; round < 400; ++round) {
    Value body = {{"documents", documents()}};
    // About one round in four gives the body a member the readers do not use; the digest still
    // covers it.
    if (pick(4) == 0) body["extra"] = {{"n", pick(3)}};
    const Value envelope_doc = {
        {"body", body}, {"body_sha256", util::body_sha256(body)}, {"schema_version", 1}};
    std::vector<std::string> inputs = {json::canonical(envelope_doc), json::compact(envelope_doc),
                                       json::pretty(envelope_doc)};
    // Eight mutations of the canonical text per round: erase one to three bytes, insert a
    // fragment, or overwrite one byte with a value below 128. The canonical text is never empty,
    // so at is always a valid index.
    for (int m = 0; m < 8; ++m) {
      std::string text = inputs[0];
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
      switch (pick(3)) {
        case 0: text.erase(at, 1 + static_cast<std::size_t>(pick(3))); break;
        case 1: text.insert(at, kInserts[pick(15)]); break;
        default: text[at] = static_cast<char>(pick(128)); break;
      }
      inputs.push_back(text);
    }
    for (const std::string& text : inputs) {
      SCOPED_TRACE(text);
      expect_same_outcome(text);
    }
  }
  // Repeated members whose stored text carries the digest as it stands: the last one counts.
  for (const std::string body_text :
       {R"({"documents": {"a": [["1"]], "a": [["2"]]}})",
        R"({"documents": {"a": [["0"]]}, "documents": {"a": [["2"]]}})"}) {
    SCOPED_TRACE(body_text);
    // The envelope is assembled as text, so the body's duplicate keys reach both readers exactly
    // as written.
    const std::string text = R"({"body": )" + body_text + R"(, "body_sha256": ")" +
                             sha(body_text) + R"(", "schema_version": 1})";
    expect_same_outcome(text);
    auto read = lex::parse_base(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->at("a"), lex::TokenLists{{"2"}});
  }
}

// The base is intact, so each failure comes from the manifest alone. The last case pins a digest
// that differs from the base file's.
TEST_F(LexicalStoreTest, ManifestErrors) {
  write_base(J(R"({"a": []})"));
  struct Case {
    const char* name;
    Value manifest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an object", J("1"), "lexical index manifest must be a JSON object"},
      {"schema version 2",
       {{"schema_version", 2}},
       "unsupported lexical index manifest schema version"},
      {"base digest differs",
       {{"schema_version", 1}, {"base", {{"sha256", sha("")}}}},
       "lexical index base failed manifest checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(lex::load(base(), &c.manifest), c.message);
    expect_check_agrees(&c.manifest);
  }
}

// All segment files, including the ones seg() writes while the case list is built, exist before
// the loop; each case's manifest names only its own entries. with() copies an entry and overrides
// members, using the intact segment as the template.
TEST_F(LexicalStoreTest, SegmentErrors) {
  write_base(J(R"({"a": []})"));
  const Value body = {{"upserted", {{"b", Value::array()}}}};
  const Value good = add_segment(0, body);
  const std::string good_name = good["file_name"].get<std::string>();
  auto with = [](Value entry, const Value& changes) {
    for (const auto& [k, v] : changes.items()) entry[k] = v;
    return entry;
  };
  auto seg = [&](const std::string& bytes) { return add_segment(1, bytes); };
  struct Case {
    const char* name;
    Value deltas;
    std::string message;
    bool prefix = false;
  };
  // An empty file name gives the missing-segment message with nothing after the colon, matched
  // exactly. A string body is reported as missing, and a numeric body_sha256 as a failed checksum.
  // One malformed upserted document fails the whole segment even though b is well formed.
  const std::vector<Case> cases = {
      {"entry not an object", Value::array({Value()}),
       "lexical index delta manifest entry must be a JSON object"},
      {"falling seq", Value::array({with(good, {{"seq", 3}}), good}),
       "lexical index manifest has out-of-order segments"},
      {"missing file", Value::array({with(good, {{"file_name", ""}})}),
       "lexical index segment is missing: "},
      {"empty digest", Value::array({with(good, {{"sha256", ""}})}),
       "lexical index segment failed checksum: " + good_name},
      {"zstd-compressed segment", Value::array({seg(zstd(envelope(body, 1)))}),
       "lexical index segment could not be read: stream did not contain valid UTF-8"},
      {"not JSON", Value::array({seg("{\"a\": }")}), "lexical index segment is corrupt: ", true},
      {"not an object", Value::array({seg("\"s\"")}),
       "lexical index segment must be a JSON object"},
      {"schema version 2", Value::array({seg(envelope(body, 2))}),
       "unsupported lexical index segment schema version"},
      {"body a string", Value::array({seg(envelope("b", 1))}),
       "lexical index segment body is missing"},
      {"body checksum", Value::array({seg(envelope(body, 1, {{"body_sha256", 5}}))}),
       "lexical index segment failed checksum"},
      {"upsert not token lists",
       Value::array({seg(envelope({{"upserted", {{"b", {{"ok"}}}, {"c", 1}}}}, 1))}),
       "lexical index token lists must be a list of chunks"},
      {"upserted chunk not a list",
       Value::array({seg(envelope({{"upserted", {{"b", {"tok"}}}}}, 1))}),
       "lexical index chunk must be a list of tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value m = manifest(c.deltas);
    auto lexical = lex::load(base(), &m);
    if (c.prefix) {
      expect_error_prefix(lexical, c.message);
    } else {
      expect_error(lexical, c.message);
    }
    expect_check_agrees(&m);
  }
}

// check() reads bases and segments without building the map where it can; on engine-written
// and damaged files, as base or as segment, it must agree with load().
TEST_F(LexicalStoreTest, CheckAgreesWithLoad) {
  // About one token in eight is a number and one chunk in ten is a bare string, so some files
  // break format rules as well as being damaged.
  std::mt19937 rng(2026);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto token_lists = [&] {
    Value lists = Value::array();
    for (int c = pick(3); c > 0; --c) {
      Value tokens = Value::array();
      for (int t = pick(3); t > 0; --t) tokens.push_back(pick(8) == 0 ? Value(1) : Value("t"));
      lists.push_back(pick(10) == 0 ? Value("x") : tokens);
    }
    return lists;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Value documents = Value::object();
    for (int d = pick(4); d > 0; --d) documents["d" + std::to_string(pick(6))] = token_lists();
    // The same documents serve both as a base body and as a segment body that also deletes d1.
    const Value segment_body = {{"deleted", Value::array({"d1"})}, {"upserted", documents}};
    for (const Value& body : {Value{{"documents", documents}}, segment_body}) {
      const bool as_segment = body.contains("upserted");
      const std::string text = maybe_damaged(
          json::canonical(Value{
              {"body", body}, {"body_sha256", util::body_sha256(body)}, {"schema_version", 1}}),
          rng);
      // Clearing the root each pass keeps the previous base or segment out of this one. The
      // segment case writes a base with no documents, so only the segment under test decides the
      // verdict.
      fs::remove_all(root());
      if (as_segment) {
        write_base(Value::object());
        const Value m = manifest(Value::array({add_segment(0, text)}));
        expect_check_agrees(&m);
      } else {
        write_file(base(), text);
        const Value m = manifest(Value::array());
        expect_check_agrees(&m);
      }
      // Stops at the first fatal failure instead of repeating it over the remaining rounds.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
