#include "veskan_core/node_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace veskan_core::node_pool {
namespace {

static_assert((kBlockBytes & (kBlockBytes - 1)) == 0, "blocks are aligned to their size");

constexpr std::size_t kAlign = 16;        // alignof(std::max_align_t)
constexpr std::size_t kHeaderBytes = 64;  // the header takes one cache line; data follows
constexpr std::size_t kLargeBytes = kBlockBytes / 4;

// At the start of every mapping. `live` is the number of allocations still in use: a block
// that is some thread's current one counts only the frees (it is zero or negative) until that
// thread moves on and adds what it has handed out; whoever brings it to zero unmaps the block.
struct Header {
  std::atomic<std::int64_t> live{0};
  std::size_t length = 0;  // bytes mapped
};

std::atomic<std::size_t> g_mapped{0};

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// A fresh mapping of `length` bytes (a multiple of the page size) starting on a block boundary.
Header* map_aligned(std::size_t length) {
  const std::size_t span = length + kBlockBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kBlockBytes);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t used_end = aligned + length;
  if (start + span > used_end) munmap(reinterpret_cast<void*>(used_end), start + span - used_end);
  g_mapped.fetch_add(length, std::memory_order_relaxed);
  auto* header = new (reinterpret_cast<void*>(aligned)) Header;
  header->length = length;
  return header;
}

void unmap(Header* header) {
  const std::size_t length = header->length;
  header->~Header();
  munmap(header, length);
  g_mapped.fetch_sub(length, std::memory_order_relaxed);
}

// The block a thread is carving allocations from.
struct Current {
  char* next = nullptr;
  char* end = nullptr;
  Header* block = nullptr;
  std::int64_t handed_out = 0;

  Current() = default;
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
  ~Current() { retire(); }

  void retire() {
    if (block == nullptr) return;
    if (block->live.fetch_add(handed_out, std::memory_order_acq_rel) + handed_out == 0) {
      unmap(block);
    }
    block = nullptr;
    next = end = nullptr;
    handed_out = 0;
  }

  void start_block() {
    retire();
    block = map_aligned(kBlockBytes);
    next = reinterpret_cast<char*>(block) + kHeaderBytes;
    end = reinterpret_cast<char*>(block) + kBlockBytes;
  }
};

thread_local Current t_current;

}  // namespace

void* allocate(std::size_t bytes) {
  bytes = round_up(bytes == 0 ? 1 : bytes, kAlign);
  if (bytes > kLargeBytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Header* header = map_aligned(round_up(kHeaderBytes + bytes, page));
    header->live.store(1, std::memory_order_relaxed);
    return reinterpret_cast<char*>(header) + kHeaderBytes;
  }
  Current& current = t_current;
  if (static_cast<std::size_t>(current.end - current.next) < bytes) current.start_block();
  void* pointer = current.next;
  current.next += bytes;
  ++current.handed_out;
  return pointer;
}

void deallocate(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* header =
      reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(pointer) & ~(kBlockBytes - 1));
  if (header->live.fetch_sub(1, std::memory_order_acq_rel) == 1) unmap(header);
}

std::size_t mapped_bytes() noexcept { return g_mapped.load(std::memory_order_relaxed); }

}  // namespace veskan_core::node_pool
