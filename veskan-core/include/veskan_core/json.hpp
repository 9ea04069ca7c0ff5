// The JSON value model shared by the engine reader and the sync client, and its printers.
//
// Value is nlohmann's basic_json: null, boolean, number (unsigned 64-bit for non-negative integer
// literals, signed 64-bit for negative ones, double for everything with a fraction or
// exponent and for integers outside both ranges), string (UTF-8), array, and object kept in a
// std::map so members iterate in ascending byte order of their keys (a repeated key: the last
// one wins). Only this module calls into nlohmann's parser; its exceptions never leave here.
//
// Three printers, never mixed up:
//  - canonical(): Python's json.dumps(value, sort_keys=True), byte for byte (checksums);
//  - compact():   no whitespace, sorted keys, UTF-8 as is (sidecar checksum, identities);
//  - pretty():    two-space indentation, sorted keys, UTF-8 as is (sidecar, journal manifests).
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <string_view>

#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "veskan_core/node_pool.hpp"

namespace veskan_core::json {

// Values are trees of many small nodes, built by the million while a large document is read
// and dropped together; where the build enables it (VESKAN_JSON_NODE_POOL) their nodes come
// from node_pool, which serves that pattern far faster than malloc. Sanitizer and fuzzing
// builds keep the standard allocator so that every node stays visible to the sanitizers.
// Either way a Value behaves the same.
#if VESKAN_JSON_NODE_POOL
template <class T>
using ValueAllocator = node_pool::Allocator<T>;
#else
template <class T>
using ValueAllocator = std::allocator<T>;
#endif

using Value = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                   std::uint64_t, double, ValueAllocator>;
using Object = Value::object_t;
using Array = Value::array_t;

// Documents nested deeper than this are refused by parse(): printers and comparisons recurse,
// and a small hostile file must not be able to exhaust the stack.
inline constexpr std::size_t kMaxDepth = 1024;

// Parses exactly one JSON document; only whitespace may surround it. The error text is the
// reader's description, naming line and column.
std::expected<Value, std::string> parse(std::string_view text);
// The same, and when the document is an object with a member `key`, sets `*member_text` to the
// text of that member's value exactly as it stands in `text` (a view into it; of a repeated key
// the last, whose value is kept). Otherwise, or when the text is not read in the usual way,
// `*member_text` is empty: it is a shortcut for callers that can do without it.
std::expected<Value, std::string> parse(std::string_view text, std::string_view key,
                                        std::string_view* member_text);

// Reads JSON text piece by piece, for callers that build their own structures instead of a
// Value. It accepts exactly what parse() accepts but does not explain: a method returns false
// at the first thing it cannot take (the position is then unspecified), and the caller falls
// back to parse() for the value or the error text. Every method skips whitespace first.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Takes `c` if it comes next.
  bool take(char c);
  // A string literal, decoded into `out` (replacing its content).
  bool read_string(std::string& out);
  // A string literal as a view: into the text itself when the literal is plain ASCII without
  // escapes (the usual case, no copy), else into `scratch`, which holds it decoded.
  bool read_string(std::string_view& out, std::string& scratch);
  // The next byte without taking it ('\0' at the end).
  char peek();
  // Any value; `depth` is the number of arrays and objects the value sits in, so that the
  // nesting limit counts as it does for a whole document.
  bool read_value(Value& out, std::size_t depth);
  // Steps over one value, with `depth` as for read_value, accepting exactly what read_value
  // accepts but building nothing.
  bool skip_value(std::size_t depth);
  // True when only whitespace is left.
  bool at_end();
  // Skips whitespace and returns the position of the next byte in the text.
  std::size_t position();

 private:
  const char* p_;
  const char* end_;
  const char* begin_ = p_;
};

std::string canonical(const Value& value);
std::string compact(const Value& value);
std::string pretty(const Value& value);

// The quoted, ASCII-escaped string literal of the canonical form.
std::string encode_string_ascii(std::string_view text);
void append_string_ascii(std::string& out, std::string_view text);

// Structural equality: same kinds, same members (order irrelevant), same values; integers
// compare by value whatever their storage, and an integer never equals a float (1 != 1.0).
bool equal(const Value& a, const Value& b);

// A non-negative integer member value that fits in 64 bits, or nothing.
std::optional<std::uint64_t> as_u64(const Value& value);
// The value as signed 64-bit integer when it is an integer that fits, or nothing.
std::optional<std::int64_t> as_i64(const Value& value);
inline bool is_integer(const Value& v) { return v.is_number_integer(); }

// Member lookup that never inserts; nullptr when `object` is not an object or lacks `key`.
const Value* find(const Value& object, std::string_view key);

}  // namespace veskan_core::json
