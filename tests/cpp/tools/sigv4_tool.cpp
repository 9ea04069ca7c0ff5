// Prints what the S3 client would send for a described request, for differential tests
// against botocore's signer (tests/python/test_sigv4.py).
//
// Reads one JSON document per input line:
//   {"env": {"AWS_ACCESS_KEY_ID": "...", ...},  the variables the client configuration reads
//    "bucket": "...", "method": "GET"|"HEAD"|"PUT", "key": "...",
//    "query": [["name", "value"], ...], "headers": [["name", "value"], ...],
//    "payload_hex": "...", "timestamp": "YYYYMMDDTHHMMSSZ"}
// and writes one JSON line per request:
//   {"url", "canonical_uri", "canonical_request", "string_to_sign", "authorization",
//    "headers": [[name, value], ...]}   or   {"error": "..."}
// A request without credentials in "env" is unsigned: the signing members are empty strings.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "s3/client.hpp"
#include "s3/config.hpp"
#include "s3/sigv4.hpp"
#include "veskan_core/json.hpp"

namespace s3 = nimbrook_core::s3;
namespace json = veskan_core::json;

namespace {

std::string string_member(const json::Value& doc, std::string_view name) {
  const json::Value* v = json::find(doc, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// [["name", "value"], ...] as pairs; entries of another shape are skipped.
std::vector<std::pair<std::string, std::string>> pairs_member(const json::Value& doc,
                                                              std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value* v = json::find(doc, name);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& item : *v) {
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string print(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

json::Value error(std::string text) { return json::Value{{"error", std::move(text)}}; }

json::Value handle(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return error("bad input: " + parsed.error());
  const json::Value& doc = *parsed;

  const json::Value* env = json::find(doc, "env");
  auto config = s3::config_from_lookup(
      string_member(doc, "bucket"), [env](const char* name) -> std::optional<std::string> {
        const json::Value* v = env != nullptr ? json::find(*env, name) : nullptr;
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
      });
  if (!config) return error(config.error());

  const std::string method_text = string_member(doc, "method");
  s3::Method method = s3::Method::Get;
  if (method_text == "HEAD") {
    method = s3::Method::Head;
  } else if (method_text == "PUT") {
    method = s3::Method::Put;
  } else if (method_text != "GET") {
    return error("unknown method " + method_text);
  }
  const auto payload = from_hex(string_member(doc, "payload_hex"));
  if (!payload) return error("payload_hex is not hex");

  std::vector<s3::QueryParam> query;
  for (auto& [name, value] : pairs_member(doc, "query")) query.push_back({name, value});
  std::vector<s3::Header> headers;
  for (auto& [name, value] : pairs_member(doc, "headers")) headers.push_back({name, value});

  const s3::PreparedRequest request =
      s3::prepare_request(*config, method, string_member(doc, "key"), query, std::move(headers),
                          s3::sha256_hex(*payload), string_member(doc, "timestamp"));

  json::Value sent = json::Value::array();
  for (const s3::Header& h : request.http.headers) sent.push_back({h.name, h.value});
  return json::Value{{"url", request.http.url},
                     {"canonical_uri", request.canonical_uri},
                     {"canonical_request", request.signature.canonical_request},
                     {"string_to_sign", request.signature.string_to_sign},
                     {"authorization", request.signature.authorization},
                     {"headers", std::move(sent)}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << print(handle(line)) << '\n' << std::flush;
  }
  return 0;
}
