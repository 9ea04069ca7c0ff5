// Times pull's open check of a committed generation (count_store: every store read and
// validated, the counts taken, nothing kept) and reports the counts and the process's peak RSS.
// With MODE "full" it times a whole open instead (load_store, snapshot only, no write-ahead
// log), whose result holds every store's maps, dropped inside the timing.
//
// usage: open_bench DIR KEY [REPEAT] [check|full]
// prints: {"seconds":[...],"cpu_seconds":[...],"document_count":N,"chunk_count":N,
//          "peak_rss_bytes":N}
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veskan_core/storage/loader.hpp"

namespace {

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR KEY [REPEAT]\n", argv[0]);
    return 2;
  }
  const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
  const bool full = argc > 4 && std::string(argv[4]) == "full";
  std::string seconds;
  std::string cpu_seconds;
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    if (full) {
      auto store = veskan_core::storage::load_store(argv[1], argv[2], true, false);
      if (!store) {
        std::fprintf(stderr, "open failed: %s\n", store.error().display().c_str());
        return 1;
      }
      documents = store->document_count();
      chunks = store->chunk_count();
      store = veskan_core::CoreResult<veskan_core::storage::LoadedStore>();  // drop, timed
    } else {
      auto counts = veskan_core::storage::count_store(argv[1], argv[2]);
      if (!counts) {
        std::fprintf(stderr, "open failed: %s\n", counts.error().display().c_str());
        return 1;
      }
      documents = counts->document_count;
      chunks = counts->chunk_count;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_now() - cpu_start;
    if (!seconds.empty()) {
      seconds += ",";
      cpu_seconds += ",";
    }
    seconds += std::to_string(elapsed.count());
    cpu_seconds += std::to_string(cpu);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"seconds\":[%s],\"cpu_seconds\":[%s],\"document_count\":%llu,\"chunk_count\":%llu,"
      "\"peak_rss_bytes\":%lld}\n",
      seconds.c_str(), cpu_seconds.c_str(), static_cast<unsigned long long>(documents),
      static_cast<unsigned long long>(chunks), static_cast<long long>(usage.ru_maxrss) * 1024);
  return 0;
}
