#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "veskan_core/json.hpp"
#include "veskan_core/node_pool.hpp"

namespace {

namespace pool = veskan_core::node_pool;

// The bytes mapped with this thread's current block in place, so that a test can check that
// everything else it caused has been returned.
std::size_t settled_baseline() {
  pool::deallocate(pool::allocate(16));
  return pool::mapped_bytes();
}

struct Piece {
  unsigned char* data;
  std::size_t size;
};

// Sizes from one byte to several blocks, so that small pieces share blocks, fill several of
// them, and large ones get mappings of their own.
std::vector<Piece> allocate_mixed(unsigned char fill) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < 50000; ++i) {
    const std::size_t size = i % 1000 == 0 ? pool::kBlockBytes * (1 + i % 3) + 5 : 1 + i % 300;
    auto* data = static_cast<unsigned char*>(pool::allocate(size));
    std::memset(data, fill, size);
    pieces.push_back({data, size});
  }
  return pieces;
}

TEST(NodePool, PiecesAreAlignedAndDisjoint) {
  std::vector<Piece> pieces = allocate_mixed(0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(pieces[i].data) % 16, 0u);
    std::memset(pieces[i].data, static_cast<int>(i & 0xFF), pieces[i].size);
  }
  // Each piece still holds its own pattern: nothing overlapped.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto expected = static_cast<unsigned char>(i & 0xFF);
    ASSERT_EQ(pieces[i].data[0], expected);
    ASSERT_EQ(pieces[i].data[pieces[i].size - 1], expected);
  }
  for (const Piece& p : pieces) pool::deallocate(p.data);
}

TEST(NodePool, MemoryGoesBackWhenFreedHereOrElsewhere) {
  struct Case {
    const char* name;
    bool freed_by_other_thread;
    bool freed_before_the_allocating_thread_ends;
  };
  const std::vector<Case> cases = {
      {"freed by the allocating thread", false, true},
      {"freed by another thread while the allocator runs", true, true},
      {"freed by another thread after the allocator ended", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t baseline = settled_baseline();
    std::vector<Piece> pieces;
    if (!c.freed_by_other_thread) {
      std::thread([&] {
        pieces = allocate_mixed(1);
        for (const Piece& p : pieces) pool::deallocate(p.data);
      }).join();
    } else if (c.freed_before_the_allocating_thread_ends) {
      std::thread owner([&] {
        pieces = allocate_mixed(2);
        std::thread([&] {
          for (const Piece& p : pieces) pool::deallocate(p.data);
        }).join();
      });
      owner.join();
    } else {
      std::thread([&] { pieces = allocate_mixed(3); }).join();
      EXPECT_GT(pool::mapped_bytes(), baseline);
      for (const Piece& p : pieces) pool::deallocate(p.data);
    }
    EXPECT_EQ(pool::mapped_bytes(), baseline);
  }
}

TEST(NodePool, ServesStandardContainers) {
  const std::size_t baseline = settled_baseline();
  {
    std::vector<std::uint64_t, pool::Allocator<std::uint64_t>> numbers;
    for (std::uint64_t i = 0; i < 1'000'000; ++i) numbers.push_back(i * 3);
    std::uint64_t sum = 0;
    for (std::uint64_t n : numbers) sum += n;
    EXPECT_EQ(sum, 3 * (999'999ull * 1'000'000ull / 2));
  }
  EXPECT_EQ(pool::mapped_bytes(), baseline);
}

TEST(NodePool, DroppedJsonValuesReturnTheirNodes) {
  // Holds whichever allocator the build gives values; with the pool, nothing stays mapped.
  const std::size_t baseline = settled_baseline();
  {
    std::string text = "[";
    for (int i = 0; i < 200000; ++i) text += R"({"id": "chunk-)" + std::to_string(i) + R"(", "n": 1},)";
    text += "{}]";
    auto value = veskan_core::json::parse(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->size(), 200001u);
  }
  EXPECT_EQ(pool::mapped_bytes(), baseline);
}

}  // namespace
