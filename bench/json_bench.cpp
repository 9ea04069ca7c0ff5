// Times the JSON reader and the canonical printer on one document: parse once, print REPEAT
// times.
//
// usage: json_bench FILE [REPEAT] [OUT]
// prints: {"parse_seconds":S,"parse_cpu_seconds":S,"seconds":[...],"cpu_seconds":[...],
//          "output_bytes":N}
// OUT receives the printed text so the caller can compare it with its reference printer.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "veskan_core/json.hpp"

namespace {

// Returns the CPU time used by all of the process's threads, in seconds, so it can be reported
// next to the wall-clock steady_clock time.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT] [OUT]\n", argv[0]);
    return 2;
  }
  // REPEAT defaults to 1. atoi gives 0 for text that is not a number, so the loop never runs and
  // both arrays print empty with output_bytes 0.
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  const double parse_cpu_start = cpu_now();
  auto value = veskan_core::json::parse(text);
  const double parse_cpu = cpu_now() - parse_cpu_start;
  // The parse timing covers only the parse call, not reading the file.
  const std::chrono::duration<double> parse_seconds = clock::now() - start;
  if (!value) {
    std::fprintf(stderr, "parse failed: %s\n", value.error().c_str());
    return 1;
  }
  std::string seconds;
  std::string cpu_seconds;
  std::string out;
  for (int i = 0; i < repeat; ++i) {
    start = clock::now();
    const double cpu_start = cpu_now();
    // Every pass prints the same parsed value and overwrites out, so OUT receives the text from
    // the last pass.
    out = veskan_core::json::canonical(*value);
    const double cpu = cpu_now() - cpu_start;
    const std::chrono::duration<double> elapsed = clock::now() - start;
    // A comma goes before every entry except the first, for example "0.1,0.2".
    if (!seconds.empty()) {
      seconds += ",";
      cpu_seconds += ",";
    }
    seconds += std::to_string(elapsed.count());
    cpu_seconds += std::to_string(cpu);
  }
  // OUT is written only after all timing ends, so file output never falls inside a measured
  // interval.
  if (argc > 3) std::ofstream(argv[3], std::ios::binary) << out;
  std::printf(
      "{\"parse_seconds\":%f,\"parse_cpu_seconds\":%f,\"seconds\":[%s],\"cpu_seconds\":[%s],"
      "\"output_bytes\":%zu}\n",
      parse_seconds.count(), parse_cpu, seconds.c_str(), cpu_seconds.c_str(), out.size());
  return 0;
}
