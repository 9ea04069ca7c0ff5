// The JSON value model: how the reader classifies numbers and what it refuses, the canonical
// printer (Python's json.dumps(value, sort_keys=True) byte for byte), the compact and pretty
// printers, structural equality and the nesting limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "veskan_core/json.hpp"

namespace {

namespace j = veskan_core::json;
using j::Value;

// Parses or records a test failure with the reader's error. On failure it returns a default Value
// so the test can continue and report more.
Value P(std::string_view text) {
  auto v = j::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v.value_or(Value());
}

// ---------------------------------------------------------------------------------------------
// Number classification when reading.

enum class NumKind { Unsigned, Signed, Float };

// Only the member matching kind is compared: u for Unsigned, i for Signed, f for Float.
struct NumberCase {
  const char* text;
  NumKind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Digits with no sign, fraction or exponent that fit in 64 bits read as unsigned. Negative
// integers that fit in int64 read as signed. Anything else reads as a float: a fraction or
// exponent, or a magnitude past either range, such as UINT64_MAX+1 = 18446744073709551616 or
// INT64_MIN-1. 1e-400 underflows to 0.0 and is accepted, while 1e400 is refused in
// RefusesMalformedDocuments.
TEST(JsonParse, ClassifiesNumbers) {
  const NumberCase cases[] = {
      {"0", NumKind::Unsigned, 0},
      {"18446744073709551615", NumKind::Unsigned, UINT64_MAX},
      {"18446744073709551616", NumKind::Float, 0, 0, 18446744073709551616.0},
      {"-1", NumKind::Signed, 0, -1},
      {"-9223372036854775808", NumKind::Signed, 0, INT64_MIN},
      {"-9223372036854775809", NumKind::Float, 0, 0, -9223372036854775809.0},
      {"1e2", NumKind::Float, 0, 0, 100.0},
      {"1E2", NumKind::Float, 0, 0, 100.0},
      {"100.0", NumKind::Float, 0, 0, 100.0},
      {"-2.5", NumKind::Float, 0, 0, -2.5},
      {"1e-400", NumKind::Float, 0, 0, 0.0},
      {"123456789012345678901234567890", NumKind::Float, 0, 0, 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = P(c.text);
    switch (c.kind) {
      case NumKind::Unsigned:
        ASSERT_TRUE(v.is_number_unsigned());
        EXPECT_EQ(v.get<std::uint64_t>(), c.u);
        break;
      case NumKind::Signed:
        ASSERT_TRUE(v.is_number_integer());
        // A negative integer must not also report unsigned, so -1 is never taken as a
        // wrapped-around huge unsigned value.
        ASSERT_FALSE(v.is_number_unsigned());
        EXPECT_EQ(v.get<std::int64_t>(), c.i);
        break;
      case NumKind::Float:
        ASSERT_TRUE(v.is_number_float());
        EXPECT_EQ(v.get<double>(), c.f);
        break;
    }
  }
}

// Integer "-0" collapses to plain 0 and equals "0". Float "-0.0" keeps its sign bit and prints
// with the minus sign.
TEST(JsonParse, NegativeZeroIntegerIsZeroAndNegativeZeroFloatKeepsItsSign) {
  Value int_zero = P("-0");
  ASSERT_TRUE(int_zero.is_number_integer());
  EXPECT_EQ(j::canonical(int_zero), "0");
  EXPECT_TRUE(j::equal(int_zero, P("0")));

  Value float_zero = P("-0.0");
  ASSERT_TRUE(float_zero.is_number_float());
  EXPECT_TRUE(std::signbit(float_zero.get<double>()));
  EXPECT_EQ(j::canonical(float_zero), "-0.0");
}

TEST(JsonParse, RefusesMalformedDocuments) {
  const std::string cases[] = {
      "1e400",                      // float overflow
      "-1e400",                     // negative float overflow
      std::string("\"a\x01z\""),    // raw control character in a string
      std::string("\"a\nz\""),      // raw line feed in a string
      "\"\\ud800\"",                // unpaired high surrogate
      "\"\\udc00\"",                // lone low surrogate
      "\"\\ud800\\u0041\"",         // high surrogate followed by a non-surrogate
      "{} x",                       // trailing text
      "1 2",                        // two documents
      "",                           // nothing
      "[1,]",                       // trailing comma
      "/* c */ 1",                  // comments are not JSON
      "\"\xC3\"",                   // truncated UTF-8 sequence
      "\"\xFF\"",                   // byte that never starts UTF-8
      "NaN",                        // not a JSON literal
  };
  // Each refusal must also carry a non-empty error message, which P and the callers print.
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto v = j::parse(text);
    EXPECT_FALSE(v.has_value());
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

// Leading and trailing whitespace of all four JSON kinds is skipped. An escaped surrogate pair
// decodes to one four-byte UTF-8 character.
TEST(JsonParse, AllowsSurroundingWhitespaceAndPairedSurrogates) {
  EXPECT_TRUE(P(" \n\t{} \r\n").is_object());
  EXPECT_EQ(P("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
}

// Two distinct keys remain, and "a" holds 3, the later of its two values.
TEST(JsonParse, DuplicateKeyLastOneWins) {
  Value v = P(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(j::canonical(v), R"({"a": 3, "b": 2})");
}

// With a member name and a string_view out-parameter, parse also reports the raw source text of
// that top-level member's value. Escapes stay undecoded and surrounding whitespace is cut. For a
// repeated key the last value is reported. The view becomes empty when the member is absent, only
// nested, or the document is not an object. Reporting does not change the parsed value.
TEST(JsonParse, ReportsTheTextOfATopLevelMember) {
  struct Case {
    const char* name;
    std::string text;
    std::string member_text;  // empty: none reported
  };
  const std::vector<Case> cases = {
      {"object value", R"({"a": 1, "body": {"x": [1, 2]}, "z": 0})", R"({"x": [1, 2]})"},
      {"surrounding whitespace excluded", "{\"body\" :\n  \"s\\u00e9\"  \n}", R"("s\u00e9")"},
      {"scalar at the end", R"({"body":-1.5e3})", "-1.5e3"},
      {"repeated key: the last, whose value is kept", R"({"body": [1], "body": [2]})", "[2]"},
      {"only nested", R"({"a": {"body": 1}})", ""},
      {"top level not an object", R"(["body", 1])", ""},
      {"absent", R"({"bodies": 1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so the test proves the view is overwritten, not left as it was.
    std::string_view member = "stale";
    auto value = j::parse(c.text, "body", &member);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(member, c.member_text);
    EXPECT_EQ(*value, P(c.text));
  }
  std::string_view member = "stale";
  // On a parse failure the view is cleared as well, so a caller never sees text from a refused
  // document.
  EXPECT_FALSE(j::parse(R"({"body": 1,})", "body", &member).has_value());
  EXPECT_TRUE(member.empty());
}

// take skips whitespace on both sides of the token and consumes nothing when the next character
// differs. After take(':') the position already sits on '['. read_value's second argument is the
// depth the value sits at, here 1 inside the outer object. at_end is true after the final '}'
// despite the trailing space.
TEST(JsonCursor, StepsThroughADocument) {
  const std::string text = " {\"k\" :\n [1, \"s\\u00e9\"], \"n\": {\"deep\": [[]]} } ";
  j::Cursor in(text);
  std::string key;
  Value value;
  ASSERT_TRUE(in.take('{'));
  EXPECT_FALSE(in.take('}'));
  ASSERT_TRUE(in.read_string(key));
  EXPECT_EQ(key, "k");
  ASSERT_TRUE(in.take(':'));
  EXPECT_EQ(text.substr(in.position(), 1), "[");
  ASSERT_TRUE(in.read_value(value, 1));
  EXPECT_EQ(value, P(R"([1, "s\u00e9"])"));
  ASSERT_TRUE(in.take(','));
  ASSERT_TRUE(in.read_string(key));
  EXPECT_EQ(key, "n");  // replaced, not appended
  ASSERT_TRUE(in.take(':'));
  ASSERT_TRUE(in.read_value(value, 1));
  EXPECT_FALSE(in.at_end());
  ASSERT_TRUE(in.take('}'));
  EXPECT_TRUE(in.at_end());
}

// read_string refuses what the full parser refuses, and it also refuses a value that is not a
// string.
TEST(JsonCursor, RefusesWhatParseRefuses) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unterminated string", "\"abc"},
      {"raw control character", "\"a\tb\""},
      {"invalid UTF-8", "\"\xff\""},
      {"lone surrogate", "\"\\ud800\""},
      {"not a string", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(j::Cursor(c.text).read_string(out));
  }
  // The nesting limit counts the levels the value sits in.
  Value value;
  // The value's own brackets count too. "[]" placed at depth kMaxDepth-1 reaches kMaxDepth and
  // passes, while placed at kMaxDepth it would need kMaxDepth+1 and fails. {"a": []} adds two
  // levels, so skip_value passes from kMaxDepth-2 and fails from kMaxDepth-1.
  EXPECT_TRUE(j::Cursor("[]").read_value(value, j::kMaxDepth - 1));
  EXPECT_FALSE(j::Cursor("[]").read_value(value, j::kMaxDepth));
  // A cursor step refuses the same trailing comma that parse refuses.
  EXPECT_FALSE(j::Cursor("[1,]").read_value(value, 0));
  EXPECT_TRUE(j::Cursor("{\"a\": []}").skip_value(j::kMaxDepth - 2));
  EXPECT_FALSE(j::Cursor("{\"a\": []}").skip_value(j::kMaxDepth - 1));
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](std::size_t depth, char open, char close) {
    std::string s(depth, open);
    s += std::string(depth, close);
    return s;
  };
  // kMaxDepth nested arrays are the deepest document parse accepts; one more level is refused.
  EXPECT_TRUE(j::parse(nested(j::kMaxDepth, '[', ']')).has_value());
  EXPECT_FALSE(j::parse(nested(j::kMaxDepth + 1, '[', ']')).has_value());

  std::string objects;
  for (std::size_t i = 0; i <= j::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(j::kMaxDepth + 1, '}');
  // Objects count toward the same limit: kMaxDepth+1 levels of {"a": ...} are refused.
  EXPECT_FALSE(j::parse(objects).has_value());

  // Brackets inside strings do not nest.
  std::string in_string = "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]";
  // The string holds an escaped quote between the bracket runs, so the reader must honour the
  // escape rather than end the string early. Even then, none of the 10000 brackets adds depth.
  EXPECT_TRUE(j::parse(in_string).has_value());
}

// Exact sameness: same kinds all the way down (an unsigned 1 is not a signed 1), floats
// bit for bit, members in the same order.
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Bytes are compared instead of using ==, so -0.0 and 0.0 count as different.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // Walks both objects in their stored order in lockstep. Equal sizes keep k from passing b's
      // end.
      for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k)
        if (i.key() != k.key() || !same(i.value(), k.value())) return false;
      return true;
    }
    // The types already match here, so == on integers, strings, booleans and null cannot confuse a
    // signed value with an unsigned one.
    default: return a == b;
  }
}

// parse() reads with its own fast reader and consults nlohmann's parser only to explain a
// failure; both must accept the same documents with the same values and refuse the same ones.
void expect_agrees_with_nlohmann(const std::string& text) {
  // The text is quoted with escapes in the trace, so mutated texts with control bytes stay
  // readable.
  SCOPED_TRACE(testing::PrintToString(text));
  auto ours = j::parse(text);
  std::optional<Value> theirs;
  try {
    // The arguments are no callback, exceptions on, comments off. A refused text therefore throws,
    // the catch leaves theirs empty, and comments are refused as parse refuses them.
    theirs = Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
  }
  // ASSERT so theirs is never dereferenced when only one side accepted the text.
  ASSERT_EQ(ours.has_value(), theirs.has_value());
  if (ours) {
    EXPECT_TRUE(same(*ours, *theirs)) << j::canonical(*ours) << " vs " << theirs->dump();
  }
}

// The cursor's skip_value must take exactly what read_value takes and stop at the same place,
// and a string read as a view must equal the decoded string.
void expect_cursor_steps_agree(const std::string& text) {
  // Both cursors start at the top level with depth 0. Positions are compared only after success,
  // since a failed step may stop anywhere.
  SCOPED_TRACE(testing::PrintToString(text));
  j::Cursor reading(text);
  j::Cursor skipping(text);
  Value value;
  const bool read = reading.read_value(value, 0);
  ASSERT_EQ(skipping.skip_value(0), read);
  if (read) {
    EXPECT_EQ(skipping.position(), reading.position());
  }

  j::Cursor decoded(text);
  j::Cursor viewed(text);
  std::string out;
  std::string scratch;
  std::string_view view;
  const bool taken = decoded.read_string(out);
  // The view form may point into the source or into scratch; either way it must hold the same
  // decoded bytes and end where the decoding read ended.
  ASSERT_EQ(viewed.read_string(view, scratch), taken);
  if (taken) {
    EXPECT_EQ(view, out);
    EXPECT_EQ(viewed.position(), decoded.position());
  }
}

// Seeds cover integer and float boundaries, every escape, raw multibyte UTF-8, a repeated key, odd
// whitespace, a long mantissa, doubles near the smallest and largest magnitudes, and text before
// the opening brace.
const std::vector<std::string> kReaderSeeds = {
    R"({"a": [1, -1, 0, -0, 1.5, -0.0, 1e2, 1E-2, 2.5e+3, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809], "b": {"c": null, "d": true, "e": false}})",
    R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u00e9\u20AC\ud83d\ude00", "caf\u00e9", "plain text long enough to cross a sixteen byte block"])",
    "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\"]",
    R"({"z": 1, "a": 2, "m": {"k": [], "j": {}}, "a": 3})",
    "  \n\t\r[ 1 , 2 ]\n",
    "123456789012345678901234567890.5e-10",
    "[0.1, 0.30000000000000004, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]",
    "[4.9e-324, 2.4703282292062328e-324, 2.4703282292062327e-324, 1e-400, 123e-400]",
    "\xEF\xBB\xBF{\"bom\": 1}",
};

TEST(JsonParse, AgreesWithNlohmannOnSeeds) {
  for (const auto& seed : kReaderSeeds) {
    expect_agrees_with_nlohmann(seed);
    expect_cursor_steps_agree(seed);
  }
  // These extra texts only exercise read_string, including a string followed by more text, where
  // the cursor must stop right after the closing quote.
  for (const std::string text : {"\"plain\" 1", "\"caf\\u00e9\"", "\"tab\\t\"", "\"\"",
                                 "\"caf\xC3\xA9\"", "\"sixteen bytes and then some\"]"}) {
    expect_cursor_steps_agree(text);
  }
}

// Mutations of the seeds (byte flips to the characters that matter to the grammar, deletions,
// duplications) walk both readers through their error paths and odd corners.
TEST(JsonParse, AgreesWithNlohmannOnMutations) {
  // Replacement bytes are drawn from this table; sizeof minus 1 leaves out the terminating NUL.
  static constexpr char kBytes[] = "{}[],:\"\\/ \t\n-+.eE0123456789uUabfnrtvx\x01\x7f\x80\xbf\xc0\xc3\xe0\xed\xf0\xf4\xff";
  // A fixed starting state makes every run produce the same mutations, so a failure can be
  // repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : kReaderSeeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      // Each mutated text gets 1 to 3 edits, applied one after another to the same text.
      const int edits = 1 + static_cast<int>(next() % 3);
      // Stops editing once the text is empty, since next() % text.size() would divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = next() % text.size();
        switch (next() % 4) {
          case 0: text[at] = kBytes[next() % (sizeof kBytes - 1)]; break;
          case 1: text.erase(at, 1 + next() % 3); break;
          case 2: text.insert(at, 1, kBytes[next() % (sizeof kBytes - 1)]); break;
          // Duplicates 1 to 8 bytes starting at the position; substr stops at the end of the text.
          default: text.insert(at, text.substr(at, 1 + next() % 8)); break;
        }
      }
      expect_agrees_with_nlohmann(text);
      expect_cursor_steps_agree(text);
      // Ends the test at the first fatal failure instead of repeating it over thousands of
      // mutations.
      if (HasFatalFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Canonical text.

struct FloatCase {
  double value;
  const char* text;
};

// Float output uses the shortest digits that read back to the same double. Integral values get
// ".0". Exponent form with a signed, at least two-digit exponent is used below 1e-4 and from 1e16
// up: 0.0001 stays plain, 0.00001 becomes 1e-05, 1e15 stays plain and 1e16 becomes 1e+16.
TEST(JsonCanonical, FloatsPrintAsPythonRepr) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {0.15, "0.15"},
      {123.45, "123.45"},
      {100.0, "100.0"},
      {123456789.0, "123456789.0"},
      {1e22, "1e+22"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-07"},
      {1.234e-5, "1.234e-05"},
      {1e-100, "1e-100"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1e-7, "-1e-07"},
      {-1e16, "-1e+16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(j::canonical(Value(c.value)), c.text);
  }
}

// Integers print in plain decimal across both 64-bit extremes, with no float formatting.
TEST(JsonCanonical, IntegersPrintInPlainDecimal) {
  EXPECT_EQ(j::canonical(P("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(j::canonical(P("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(j::canonical(Value(std::int64_t{42})), "42");
  EXPECT_EQ(j::canonical(P("[0, -1, 7]")), "[0, -1, 7]");
}

struct StringCase {
  const char* name;
  std::string input;
  std::string canonical;
  std::string compact;
};

TEST(JsonStrings, EscapesInCanonicalAndCompactForms) {
  const StringCase cases[] = {
      {"tilde", "~", "\"~\"", "\"~\""},
      {"delete", "\x7f", "\"\\u007f\"", "\"\x7f\""},
      {"vertical tab", "\x0b", "\"\\u000b\"", "\"\\u000b\""},
      {"nul", std::string(1, '\0'), "\"\\u0000\"", "\"\\u0000\""},
      {"unit separator", "\x1f", "\"\\u001f\"", "\"\\u001f\""},
      {"named escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {"solidus", "a/b", "\"a/b\"", "\"a/b\""},
      {"latin", "\xC3\xA9", "\"\\u00e9\"", "\"\xC3\xA9\""},
      {"c1 control", "\xC2\x80", "\"\\u0080\"", "\"\xC2\x80\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\"", "\"\xE2\x80\xA8\""},
      {"last bmp", "\xEF\xBF\xBF", "\"\\uffff\"", "\"\xEF\xBF\xBF\""},
      {"first astral", "\xF0\x90\x80\x80", "\"\\ud800\\udc00\"", "\"\xF0\x90\x80\x80\""},
      {"emoji", "\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"last scalar", "\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\"", "\"\xF4\x8F\xBF\xBF\""},
      {"mixed run", "ab\xC3\xA9" "cd\x7f", "\"ab\\u00e9cd\\u007f\"", "\"ab\xC3\xA9" "cd\x7f\""},
      {"empty", "", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value v(c.input);
    EXPECT_EQ(j::canonical(v), c.canonical);
    // encode_string_ascii must give exactly the canonical text of the string value.
    EXPECT_EQ(j::encode_string_ascii(c.input), c.canonical);
    EXPECT_EQ(j::compact(v), c.compact);
    // What the canonical form says is what the reader reads back.
    EXPECT_EQ(P(c.canonical).get<std::string>(), c.input);
  }
}

// Canonical text uses ", " and ": " separators and sorts keys at every level. Empty containers
// print as {} and [], and non-ASCII text is escaped.
TEST(JsonCanonical, DocumentLayoutMatchesPython) {
  Value v = P(R"({"b": [1, 2.5, "é"], "a": null, "c": {"y": true, "x": 1e16}})");
  EXPECT_EQ(j::canonical(v),
            R"({"a": null, "b": [1, 2.5, "\u00e9"], "c": {"x": 1e+16, "y": true}})");
  EXPECT_EQ(j::canonical(P("{}")), "{}");
  EXPECT_EQ(j::canonical(P("[]")), "[]");
  EXPECT_EQ(j::canonical(P("[[], {}, [{}]]")), "[[], {}, [{}]]");
  EXPECT_EQ(j::canonical(P("[true, false, null]")), "[true, false, null]");
}

// Keys sort by raw bytes, so uppercase "B" comes before "_", which comes before lowercase "a".
TEST(JsonCanonical, KeysInByteOrder) {
  EXPECT_EQ(j::canonical(P(R"({"a": 1, "_": 2, "B": 3})")), R"({"B": 3, "_": 2, "a": 1})");
  // UTF-8 byte order equals code point order: U+FFFF sorts before U+10000, and non-ASCII after
  // every ASCII key.
  EXPECT_EQ(j::canonical(P(R"({"\ud800\udc00": 1, "\uffff": 2, "z": 3, "\u00e9": 4})")),
            R"({"z": 3, "\u00e9": 4, "\uffff": 2, "\ud800\udc00": 1})");
  // A key written as raw UTF-8 in the input still comes out escaped.
  EXPECT_EQ(j::canonical(P(R"({"é": 1})")), R"({"\u00e9": 1})");
}

// ---------------------------------------------------------------------------------------------
// Compact and pretty text.

TEST(JsonCompact, SidecarChecksumPayload) {
  // Compact output sorts keys and adds no spaces. This payload, already in that form, is
  // reproduced byte for byte, and a reordered input yields the same bytes.
  const std::string payload =
      R"({"base":{"generation":3,"lexical_id":null,"logical_id":"l","snapshot_id":"s",)"
      R"("text_id":null},"index_key":"docs","remote":"/r","schema_version":1,"updated_unix":5})";
  EXPECT_EQ(j::compact(P(payload)), payload);
  // Member order in the input does not matter.
  EXPECT_EQ(j::compact(P(R"({"updated_unix":5,"schema_version":1,"remote":"/r","index_key":"docs",
      "base":{"text_id":null,"snapshot_id":"s","logical_id":"l","lexical_id":null,
      "generation":3}})")),
            payload);
}

TEST(JsonCompact, LayoutAndEmptyContainers) {
  EXPECT_EQ(j::compact(P("{}")), "{}");
  EXPECT_EQ(j::compact(P("[]")), "[]");
  EXPECT_EQ(j::compact(P(R"({"b": [1, {"x": []}], "a": "é"})")),
            "{\"a\":\"\xC3\xA9\",\"b\":[1,{\"x\":[]}]}");
  EXPECT_EQ(j::compact(P("[-1, 18446744073709551615, true, null]")),
            "[-1,18446744073709551615,true,null]");
}

// Every float printed by compact or pretty reads back as a float with the same value and the same
// sign, -0.0 included.
TEST(JsonCompact, FloatsReadBackAsTheSameFloat) {
  const double values[] = {1.0,   -0.0,  0.0,   0.1,     1e-5,   1e-7,    1.5e-7, 1e15,
                           1e16,  1e17,  1e22,  1e300,   5e-324, 123.45,  -2.5,   100.0,
                           0.001, 1e-4,  1.7976931348623157e308, 9999999999999998.0};
  for (double d : values) {
    SCOPED_TRACE(d);
    for (const std::string& text : {j::compact(Value(d)), j::pretty(Value(d))}) {
      SCOPED_TRACE(text);
      Value back = P(text);
      ASSERT_TRUE(back.is_number_float());
      EXPECT_EQ(back.get<double>(), d);
      EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(d));
    }
  }
}

TEST(JsonPretty, JournalManifestExample) {
  // Pretty output indents by two spaces, writes ": " after keys and adds no trailing newline. An
  // empty array stays [] on one line.
  Value sub = P(R"({"base": {"file_name": "g2.json"}, "deltas": []})");
  EXPECT_EQ(j::pretty(sub),
            "{\n"
            "  \"base\": {\n"
            "    \"file_name\": \"g2.json\"\n"
            "  },\n"
            "  \"deltas\": []\n"
            "}");
}

TEST(JsonPretty, ArraysEmptyContainersAndRawUtf8) {
  EXPECT_EQ(j::pretty(P("{}")), "{}");
  EXPECT_EQ(j::pretty(P("[]")), "[]");
  // Pretty output keeps non-ASCII text raw but still escapes control characters such as 0x0b. A
  // top-level scalar prints with no layout.
  EXPECT_EQ(j::pretty(P("[1, [2, {}], {\"k\": \"\xC3\xA9\\u000b\"}]")),
            "[\n"
            "  1,\n"
            "  [\n"
            "    2,\n"
            "    {}\n"
            "  ],\n"
            "  {\n"
            "    \"k\": \"\xC3\xA9\\u000b\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(j::pretty(P("\"x\"")), "\"x\"");
}

// ---------------------------------------------------------------------------------------------
// Equality and accessors.

struct EqualCase {
  const char* name;
  Value a;
  Value b;
  bool equal;
};

// Integer and float never compare equal, but the same float written two ways does. Unsigned and
// signed storage of the same number are equal. Member order is ignored while array order counts.
// Checking both argument orders at 908-909 makes sure the result is symmetric.
TEST(JsonEqual, KindsValuesAndMemberOrder) {
  const EqualCase cases[] = {
      {"integer vs float", P("1"), P("1.0"), false},
      {"float vs float", P("1.0"), P("1e0"), true},
      {"unsigned vs signed storage", Value(std::uint64_t{5}), Value(std::int64_t{5}), true},
      {"negative vs huge unsigned", P("-1"), P("18446744073709551615"), false},
      {"negative integers", P("-7"), P("-7"), true},
      {"member order", P(R"({"a": 1, "b": [2, 3]})"), P(R"({"b": [2, 3], "a": 1})"), true},
      {"array order", P("[1, 2]"), P("[2, 1]"), false},
      {"extra member", P(R"({"a": 1})"), P(R"({"a": 1, "b": null})"), false},
      {"nested kind", P(R"({"a": {"g": 3}})"), P(R"({"a": {"g": 3.0}})"), false},
      {"bool vs integer", P("true"), P("1"), false},
      {"null vs null", P("null"), P("null"), true},
      {"strings", P("\"x\""), P("\"y\""), false},
      {"empty object vs array", P("{}"), P("[]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(j::equal(c.a, c.b), c.equal);
    EXPECT_EQ(j::equal(c.b, c.a), c.equal);
  }
}

// as_u64 accepts any non-negative integer whatever its storage, and refuses negatives, floats and
// strings. as_i64 refuses values above INT64_MAX and floats. find returns nullptr for a missing
// key or a non-object.
TEST(JsonAccessors, IntegerViews) {
  EXPECT_EQ(j::as_u64(P("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(j::as_u64(Value(std::int64_t{3})), 3u);
  EXPECT_EQ(j::as_u64(P("-1")), std::nullopt);
  EXPECT_EQ(j::as_u64(P("3.0")), std::nullopt);
  EXPECT_EQ(j::as_u64(P("\"3\"")), std::nullopt);
  EXPECT_EQ(j::as_i64(P("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(j::as_i64(P("9223372036854775808")), std::nullopt);
  EXPECT_EQ(j::as_i64(P("-5")), -5);
  EXPECT_EQ(j::as_i64(P("1e0")), std::nullopt);

  Value obj = P(R"({"a": 1})");
  ASSERT_NE(j::find(obj, "a"), nullptr);
  EXPECT_EQ(j::find(obj, "b"), nullptr);
  EXPECT_EQ(j::find(P("[1]"), "a"), nullptr);
  EXPECT_EQ(obj.size(), 1u);  // lookups never insert
}

}  // namespace
