// The JSON value model shared by the engine reader and the sync client, and its printers.
//
// Value is nlohmann::json: null, boolean, number (unsigned 64-bit for non-negative integer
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

#include <nlohmann/json.hpp>

namespace veskan_core::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// Documents nested deeper than this are refused by parse(): printers and comparisons recurse,
// and a small hostile file must not be able to exhaust the stack.
inline constexpr std::size_t kMaxDepth = 1024;

// Parses exactly one JSON document; only whitespace may surround it. The error text is the
// reader's description, naming line and column.
std::expected<Value, std::string> parse(std::string_view text);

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
