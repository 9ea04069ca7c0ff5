#include "veskan_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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


// The reader used for every document. It accepts exactly the grammar of the diagnostic reader
// below (RFC 8259, strict: no comments, no trailing commas, UTF-8 checked, no lone surrogates)
// and builds the same values (integer classes, last duplicate key wins). It does not explain
// failures: on any error it gives up and parse() runs the diagnostic reader over the same text,
// which then produces the error text (or, should the two ever disagree, the value). So it is
// only ever trusted with its successes, and those are what the differential tests compare.
class FastReader {
  friend class veskan_core::json::Cursor;

 public:
  explicit FastReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // While reading, note where the value of the top-level member `key` lies in the text.
  void watch_member(std::string_view key, std::string_view* text) {
    watched_key_ = key;
    watched_text_ = text;
  }

  bool read_document(Value& out) {
    skip_ws();
    if (!read_value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  std::vector<Value> pending_;  // elements of the arrays being read, innermost last
  std::string_view watched_key_;
  std::string_view* watched_text_ = nullptr;

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool read_value(Value& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return read_number(out);
    }
  }

  // Steps over one value exactly as read_value reads it (same checks, same nesting limit),
  // building nothing.
  bool skip_value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return skip_container(depth + 1, '}', true);
      case '[': return skip_container(depth + 1, ']', false);
      case '"': {
        Discard discard;
        return scan_string(discard);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        Value number;
        return read_number(number);
      }
    }
  }

  bool skip_container(std::size_t depth, char close, bool keyed) {
    if (!open_container(depth)) return false;
    if (take_now(close)) return true;
    while (true) {
      if (keyed) {
        Discard discard;
        if (!read_key(discard)) return false;
      }
      if (!skip_value(depth)) return false;
      switch (after_item(close)) {
        case Next::kMore: continue;
        case Next::kClosed: return true;
        case Next::kBad: return false;
      }
    }
  }

  // Steps into the container at p_ (its opening bracket), which sits at `depth`, and over the
  // whitespace after the bracket; false past the nesting limit.
  bool open_container(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    return true;
  }

  // Takes `c` if it is the very next byte.
  bool take_now(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A member's key and its colon, with the whitespace around the colon; the key into `key`.
  template <class Sink>
  bool read_key(Sink& key) {
    if (p_ == end_ || *p_ != '"' || !scan_string(key)) return false;
    skip_ws();
    if (!take_now(':')) return false;
    skip_ws();
    return true;
  }

  // What follows an element or member: a comma (taken, with the whitespace after it), the
  // container's `close` (taken), or anything else.
  enum class Next { kMore, kClosed, kBad };
  Next after_item(char close) {
    skip_ws();
    if (take_now(',')) {
      skip_ws();
      return Next::kMore;
    }
    return take_now(close) ? Next::kClosed : Next::kBad;
  }

  bool read_object(Value& out, std::size_t depth) {
    if (!open_container(depth)) return false;
    out = Value(Value::value_t::object);
    auto& members = out.get_ref<Object&>();
    if (take_now('}')) return true;
    std::string key;
    while (true) {
      key.clear();
      if (!read_key(key)) return false;
      // Keys usually arrive in ascending order, so the end is the right hint; a repeated key
      // lands on its first slot, whose value is overwritten: the last one wins.
      Value& slot = members.try_emplace(members.end(), key)->second;
      const char* value_start = p_;
      if (!read_value(slot, depth)) return false;
      // A repeated key keeps its last value, and so does the watch.
      if (depth == 1 && watched_text_ != nullptr && key == watched_key_) {
        *watched_text_ = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
      }
      switch (after_item('}')) {
        case Next::kMore: continue;
        case Next::kClosed: return true;
        case Next::kBad: return false;
      }
    }
  }

  // Elements are gathered on one stack shared by all nesting levels and moved into an array
  // of exactly their number when the array closes: one allocation per array instead of one
  // per doubling.
  bool read_array(Value& out, std::size_t depth) {
    if (!open_container(depth)) return false;
    if (take_now(']')) {
      out = Value(Value::value_t::array);
      return true;
    }
    const std::size_t mark = pending_.size();
    for (Next next = Next::kMore; next == Next::kMore;) {
      Value item;
      if (!read_value(item, depth)) return false;
      pending_.push_back(std::move(item));
      next = after_item(']');
      if (next == Next::kBad) return false;
    }
    Array items;
    items.reserve(pending_.size() - mark);
    for (std::size_t i = mark; i < pending_.size(); ++i) items.push_back(std::move(pending_[i]));
    pending_.resize(mark);
    out = std::move(items);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool read_number(Value& out) {
    const char* start = p_;
    const char* q = p_;
    bool negative = false;
    if (q != end_ && *q == '-') {
      negative = true;
      ++q;
    }
    if (q == end_ || !is_digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && is_digit(*q)) ++q;
    }
    bool integral = true;
    if (q != end_ && *q == '.') {
      integral = false;
      ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q != end_ && is_digit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q != end_ && is_digit(*q)) ++q;
    }
    p_ = q;
    if (integral) {
      // Integer literals keep their class; one that fits neither 64-bit range becomes a float.
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(start, q, v);
        if (r.ec == std::errc() && r.ptr == q) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, q, v);
        if (r.ec == std::errc() && r.ptr == q) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, q, d);
    // Out of range (overflow, or an underflow the diagnostic reader rounds itself): let the
    // diagnostic reader decide.
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // A string sink that keeps nothing: skipping a string checks it exactly as reading does.
  struct Discard {
    void append(const char*, std::size_t) {}
    void push_back(char) {}
  };

  template <class Sink>
  static void append_utf8(Sink& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
  std::size_t utf8_sequence() const {
    auto at = [&](std::ptrdiff_t k) -> unsigned {
      return p_ + k < end_ ? static_cast<unsigned char>(p_[k]) : 0x100u;
    };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = at(0);
    if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  // Advances p_ over bytes that need no attention: printable ASCII other than '"' and '\\'.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes >= 0x80 count as negative, so they stop the run like controls.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                     _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
      ++p_;
    }
  }

  bool read_string(std::string& out) { return scan_string(out); }

  // Reads the string literal at p_ (its opening quote) into `out`, decoding escapes.
  template <class Sink>
  bool scan_string(Sink& out) {
    ++p_;  // opening quote
    while (true) {
      const char* run = p_;
      skip_plain();
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (++p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            unsigned u = 0;
            if (!read_hex4(u)) return false;
            char32_t cp = u;
            if (u >= 0xD800 && u <= 0xDBFF) {
              unsigned low = 0;
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
              p_ += 2;
              if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              return false;
            }
            append_utf8(out, cp);
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c < 0x20) return false;
      const std::size_t n = utf8_sequence();
      if (n == 0) return false;
      out.append(p_, n);
      p_ += n;
    }
  }
};

std::string strip_exception_prefix(const char* what) {
  std::string_view w(what);
  if (!w.empty() && w.front() == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Appends to a std::string through a raw cursor: the string grows geometrically and is trimmed
// once when the writer goes away, so each append is a bounds check and a copy. The printers
// write large documents piece by piece; std::string's own appends cost several times more.
class Writer {
 public:
  explicit Writer(std::string& target) : target_(target), length_(target.size()) {
    grow(256);
  }
  ~Writer() { target_.resize(length_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void push_back(char c) {
    if (length_ == capacity_) grow(1);
    data_[length_++] = c;
  }
  void append(std::string_view text) {
    if (capacity_ - length_ < text.size()) grow(text.size());
    std::memcpy(data_ + length_, text.data(), text.size());
    length_ += text.size();
  }
  void append(std::size_t count, char c) {
    if (capacity_ - length_ < count) grow(count);
    std::memset(data_ + length_, c, count);
    length_ += count;
  }
  void append(const char* begin, const char* end) {
    append(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }
  Writer& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  Writer& operator+=(char c) {
    push_back(c);
    return *this;
  }

 private:
  void grow(std::size_t need) {
    const std::size_t capacity = std::max(capacity_ * 2, length_ + need);
    target_.resize(length_);  // only the written bytes move to the new buffer
    target_.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    data_ = target_.data();
    capacity_ = capacity;
  }

  std::string& target_;
  char* data_ = nullptr;
  std::size_t length_;
  std::size_t capacity_ = 0;
};

// Shortest round-trip digits of a finite double: sign, digit string without leading zeros
// (the single digit "0" for zero) and decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  char digits[32];
  int length = 0;
  int exponent = 0;
  std::string_view view() const { return {digits, static_cast<std::size_t>(length)}; }
};

Decimal shortest(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  Decimal out;
  if (p != end && *p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') out.digits[out.length++] = *p;
  while (out.length > 1 && out.digits[out.length - 1] == '0') --out.length;
  if (p != end) ++p;  // 'e'
  int sign = 1;
  if (p != end && (*p == '+' || *p == '-')) {
    if (*p == '-') sign = -1;
    ++p;
  }
  int value = 0;
  std::from_chars(p, end, value);
  out.exponent = sign * value;
  return out;
}

void append_int(Writer& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Python's float repr.
void append_float_python(Writer& out, double d) {
  const Decimal dec = shortest(d);
  const std::string_view digits = dec.view();
  if (dec.negative) out.push_back('-');
  const int e = dec.exponent;
  const int n = dec.length;
  if (e < -4 || e >= 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    if (e < 0) {
      out.push_back('-');
      if (-e < 10) out.push_back('0');
      append_int(out, -e);
    } else {
      out.push_back('+');
      append_int(out, e);
    }
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits);
  } else {
    const int k = e + 1;
    if (k >= n) {
      out.append(digits);
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(k)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(k)));
    }
  }
}

// Shortest round-trip form for the compact and pretty printers: plain decimal for moderate
// magnitudes ("1.0", "0.001"), otherwise scientific without a plus sign ("1e16", "1.5e-7").
void append_float_plain(Writer& out, double d) {
  const Decimal dec = shortest(d);
  const std::string_view digits = dec.view();
  if (dec.negative) out.push_back('-');
  const int length = dec.length;
  const int kk = dec.exponent + 1;  // position of the decimal point
  if (kk >= length && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    append_int(out, kk - 1);
  }
}

void append_hex4(Writer& out, unsigned v) {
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

void append_string_utf8(Writer& out, std::string_view text) {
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

// Length of the leading run of bytes that the canonical form copies as they are: printable
// ASCII other than '"' and '\\'.
std::size_t printable_ascii_run(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (text.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed compares: bytes >= 0x80 are negative, so "< 0x20" also catches them.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

void ascii_into(Writer& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t j = i + 1 + printable_ascii_run(text.substr(i + 1));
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

void canonical_into(Writer& out, const Value& v);

void append_number(Writer& out, const Value& v, bool python_floats) {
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

void canonical_into(Writer& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: append_number(out, v, true); break;
    case Value::value_t::string: ascii_into(out, v.get_ref<const std::string&>()); break;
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
        ascii_into(out, k);
        out += ": ";
        canonical_into(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;  // binary/discarded never come out of the parser
  }
}

void plain_into(Writer& out, const Value& v, int indent, int level) {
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
  return parse(text, {}, nullptr);
}

std::expected<Value, std::string> parse(std::string_view text, std::string_view key,
                                        std::string_view* member_text) {
  if (member_text != nullptr) *member_text = {};
  {
    Value value;
    FastReader reader(text);
    if (member_text != nullptr) reader.watch_member(key, member_text);
    if (reader.read_document(value)) return value;
    if (member_text != nullptr) *member_text = {};
  }
  // The diagnostic reader: slower, but it names what is wrong and where.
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

bool Cursor::take(char c) {
  FastReader reader(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  reader.skip_ws();
  p_ = reader.p_;
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}

bool Cursor::read_string(std::string& out) {
  FastReader reader(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  reader.skip_ws();
  if (reader.p_ == reader.end_ || *reader.p_ != '"') return false;
  out.clear();
  const bool ok = reader.read_string(out);
  p_ = reader.p_;
  return ok;
}

bool Cursor::read_string(std::string_view& out, std::string& scratch) {
  FastReader reader(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  reader.skip_ws();
  if (reader.p_ == reader.end_ || *reader.p_ != '"') return false;
  const char* quote = reader.p_;
  ++reader.p_;
  reader.skip_plain();
  if (reader.p_ != reader.end_ && *reader.p_ == '"') {
    out = std::string_view(quote + 1, static_cast<std::size_t>(reader.p_ - quote - 1));
    p_ = reader.p_ + 1;
    return true;
  }
  reader.p_ = quote;
  scratch.clear();
  const bool ok = reader.read_string(scratch);
  p_ = reader.p_;
  out = scratch;
  return ok;
}

char Cursor::peek() {
  position();
  return p_ == end_ ? '\0' : *p_;
}

bool Cursor::skip_value(std::size_t depth) {
  FastReader reader(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  reader.skip_ws();
  const bool ok = reader.skip_value(depth);
  p_ = reader.p_;
  return ok;
}

bool Cursor::read_value(Value& out, std::size_t depth) {
  FastReader reader(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  reader.skip_ws();
  const bool ok = reader.read_value(out, depth);
  p_ = reader.p_;
  return ok;
}

bool Cursor::at_end() { return position() == static_cast<std::size_t>(end_ - begin_); }

std::size_t Cursor::position() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  return static_cast<std::size_t>(p_ - begin_);
}

void append_string_ascii(std::string& out, std::string_view text) {
  Writer writer(out);
  ascii_into(writer, text);
}

std::string encode_string_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string_ascii(out, text);
  return out;
}

std::string canonical(const Value& value) {
  std::string out;
  {
    Writer writer(out);
    canonical_into(writer, value);
  }
  return out;
}

std::string compact(const Value& value) {
  std::string out;
  {
    Writer writer(out);
    plain_into(writer, value, 0, 0);
  }
  return out;
}

std::string pretty(const Value& value) {
  std::string out;
  {
    Writer writer(out);
    plain_into(writer, value, 2, 0);
  }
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
  auto it = obj.find(key);  // the object's ordering is transparent: no temporary key string
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace veskan_core::json
