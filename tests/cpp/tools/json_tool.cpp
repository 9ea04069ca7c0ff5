// Prints the canonical (or compact) text of JSON documents, for differential tests against
// Python's json module (tests/python/test_canonical_json.py).
//
// Usage: json_tool [canonical|compact]   (default: canonical)
// Reads one JSON document per input line and writes one output line per input line: the
// document's text in the chosen form, or "ERROR: " followed by the reader's error text. Neither
// form contains a raw line feed (both escape it inside strings), so lines stay in step.
#include <iostream>
#include <string>
#include <string_view>

#include "veskan_core/json.hpp"

namespace json = veskan_core::json;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : "canonical";
  if (mode != "canonical" && mode != "compact") {
    std::cerr << "usage: json_tool [canonical|compact]\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    auto value = json::parse(line);
    if (value) {
      out += mode == "canonical" ? json::canonical(*value) : json::compact(*value);
    } else {
      std::string message = value.error();
      for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      out += "ERROR: " + message;
    }
    out.push_back('\n');
  }
  std::cout << out;
  std::cout.flush();
  return std::cout.good() ? 0 : 1;
}
