// Memory for the nodes of JSON values.
//
// A document of a few hundred MiB becomes millions of small nodes that are built in one burst
// and dropped together. The pool serves them from blocks of kBlockBytes, mapped from the
// system and aligned to their size: each thread carves its allocations one after another from
// its own current block, a free only counts down the block's live allocations (from any
// thread), and a block is unmapped when its last allocation is freed after its thread has
// moved on to a new one. Allocations too large for a block get a mapping of their own, laid
// out the same way. So both building and dropping a large value cost a fraction of what the
// general-purpose allocator spends on the same nodes, and all memory goes back to the system
// as the values die.
//
// A block stays mapped while any allocation in it lives, and each thread keeps its current
// block until it exits: memory held beyond the values themselves is at most one block per
// thread plus the unused rest of blocks with survivors. Thread-safe.
#pragma once

#include <cstddef>
#include <new>

namespace veskan_core::node_pool {

inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// Memory for `bytes` bytes aligned for any object (never nullptr; throws std::bad_alloc).
void* allocate(std::size_t bytes);
// Returns memory from allocate(); any thread may return it.
void deallocate(void* pointer) noexcept;
// Bytes the pool has mapped now (all blocks and large mappings), for tests and diagnostics.
std::size_t mapped_bytes() noexcept;

// A standard allocator over the pool; all instances are interchangeable.
template <class T>
struct Allocator {
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: converting, as allocators must

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(node_pool::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { node_pool::deallocate(p); }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace veskan_core::node_pool
