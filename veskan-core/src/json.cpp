#include "veskan_core/json.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace veskan_core::json {
namespace {

// Deepest nesting of arrays/objects in `text`, scanning outside string literals only. Stops
// early once the limit is passed.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

std::string strip_exception_prefix(const char* what) {
  std::string_view w(what);
  if (!w.empty() && w.front() == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Shortest round-trip digits of a finite double: sign, digit string without leading zeros
// (the single digit "0" for zero) and decimal exponent of the first digit.
struct Decimal {
  bool negative;
  std::string digits;
  int exponent;
};

Decimal shortest(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal out{false, {}, 0};
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  std::string_view exp = s.substr(e + 1);
  int sign = 1;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    if (exp.front() == '-') sign = -1;
    exp.remove_prefix(1);
  }
  int value = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), value);
  out.exponent = sign * value;
  return out;
}

// Python's float repr.
void append_float_python(std::string& out, double d) {
  Decimal dec = shortest(d);
  if (dec.negative) out.push_back('-');
  const int e = dec.exponent;
  const int n = static_cast<int>(dec.digits.size());
  if (e < -4 || e >= 16) {
    out.push_back(dec.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(dec.digits, 1);
    }
    out.push_back('e');
    if (e < 0) {
      out.push_back('-');
      if (-e < 10) out.push_back('0');
      out += std::to_string(-e);
    } else {
      out.push_back('+');
      out += std::to_string(e);
    }
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += dec.digits;
  } else {
    const int k = e + 1;
    if (k >= n) {
      out += dec.digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out.append(dec.digits, 0, static_cast<std::size_t>(k));
      out.push_back('.');
      out.append(dec.digits, static_cast<std::size_t>(k));
    }
  }
}

// Shortest round-trip form for the compact and pretty printers: plain decimal for moderate
// magnitudes ("1.0", "0.001"), otherwise scientific without a plus sign ("1e16", "1.5e-7").
void append_float_plain(std::string& out, double d) {
  Decimal dec = shortest(d);
  if (dec.negative) out.push_back('-');
  const int length = static_cast<int>(dec.digits.size());
  const int kk = dec.exponent + 1;  // position of the decimal point
  if (kk >= length && kk <= 16) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(dec.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(dec.digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += dec.digits;
  } else {
    out.push_back(dec.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(dec.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void append_hex4(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out.push_back(hex[(v >> 12) & 0xF]);
  out.push_back(hex[(v >> 8) & 0xF]);
  out.push_back(hex[(v >> 4) & 0xF]);
  out.push_back(hex[v & 0xF]);
}

// Decodes one UTF-8 scalar at text[i]; values hold valid UTF-8 (the parser checks it), so an
// invalid byte is passed through as U+FFFD rather than trusted.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) -> unsigned {
    return k < text.size() ? static_cast<unsigned char>(text[k]) & 0x3Fu : 0u;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
    char32_t c = ((b0 & 0x1Fu) << 6) | cont(i + 1);
    i += 2;
    return c;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < text.size()) {
    char32_t c = ((b0 & 0x0Fu) << 12) | (cont(i + 1) << 6) | cont(i + 2);
    i += 3;
    return c;
  }
  if ((b0 & 0xF8) == 0xF0 && i + 3 < text.size()) {
    char32_t c = ((b0 & 0x07u) << 18) | (cont(i + 1) << 12) | (cont(i + 2) << 6) | cont(i + 3);
    i += 4;
    return c;
  }
  i += 1;
  return 0xFFFD;
}

void append_string_utf8(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      append_hex4(out, c);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void canonical_into(std::string& out, const Value& v);

void append_number(std::string& out, const Value& v, bool python_floats) {
  char buf[32];
  if (v.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else if (python_floats) {
    append_float_python(out, v.get<double>());
  } else {
    append_float_plain(out, v.get<double>());
  }
}

void canonical_into(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: append_number(out, v, true); break;
    case Value::value_t::string: append_string_ascii(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Array&>()) {
        if (!first) out += ", ";
        first = false;
        canonical_into(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Object&>()) {
        if (!first) out += ", ";
        first = false;
        append_string_ascii(out, k);
        out += ": ";
        canonical_into(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;  // binary/discarded never come out of the parser
  }
}

void plain_into(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: append_number(out, v, false); break;
    case Value::value_t::string: append_string_utf8(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Array&>();
      if (arr.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        plain_into(out, e, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Object&>();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        append_string_utf8(out, k);
        out += indent > 0 ? ": " : ":";
        plain_into(out, e, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  if (nesting_depth(text, kMaxDepth) > kMaxDepth) {
    return std::unexpected("document nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(strip_exception_prefix(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void append_string_ascii(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    char32_t cp = decode_utf8(text, i);
    if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      append_hex4(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_hex4(out, static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
    } else {
      append_hex4(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

std::string encode_string_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string_ascii(out, text);
  return out;
}

std::string canonical(const Value& value) {
  std::string out;
  canonical_into(out, value);
  return out;
}

std::string compact(const Value& value) {
  std::string out;
  plain_into(out, value, 0, 0);
  return out;
}

std::string pretty(const Value& value) {
  std::string out;
  plain_into(out, value, 2, 0);
  return out;
}

bool equal(const Value& a, const Value& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Array&>();
      const auto& y = b.get_ref<const Array&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      const auto& x = a.get_ref<const Object&>();
      const auto& y = b.get_ref<const Object&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !equal(i->second, j->second)) return false;
      return true;
    }
    case Value::value_t::number_float: return a.get<double>() == b.get<double>();
    default: return a == b;
  }
}

std::optional<std::uint64_t> as_u64(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& obj = object.get_ref<const Object&>();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace veskan_core::json
