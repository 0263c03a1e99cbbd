#pragma once
// A bump allocator for memory that lives exactly as long as its owner: the
// copies of one batch's columns. A small batch fits in the inline block and
// costs no allocation at all; a larger one takes a block per request, from
// the thread's current pool where there is one (a book of millions of rows
// otherwise pays for fresh pages at every call), and gives it back there.
// Not movable: what it hands out points into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/blockpool.hpp"
#include "common/blocks.hpp"

namespace kestrum {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Room for `count` values of T, uninitialised (T trivially copyable);
  // never null, even for zero.
  template <class T>
  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= kAlign);
    if (count > SIZE_MAX / sizeof(T) - kAlign) throw std::bad_alloc();
    const std::size_t bytes = (count * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    if (bytes <= sizeof(inline_) - used_) {
      std::byte* p = inline_ + used_;
      used_ += bytes;
      return reinterpret_cast<T*>(p);
    }
    const std::size_t size = bytes == 0 ? kAlign : bytes;
    blocks_.reserve(blocks_.size() + 1);  // so that the block, once had, is recorded
    BlockPool* pool = size >= BlockPool::kMinBytes ? PoolScope::current() : nullptr;
    void* block = pool != nullptr ? pool->take(size) : nullptr;
    if (block == nullptr) block = allocate_block(size);
    if (block == nullptr) throw std::bad_alloc();
    blocks_.push_back(Block{block, size});
    return static_cast<T*>(block);
  }

  ~Arena() {
    BlockPool* pool = PoolScope::current();
    for (const Block& b : blocks_) {
      if (b.bytes >= BlockPool::kMinBytes && pool != nullptr && pool->keep(b.memory, b.bytes)) continue;
      std::free(b.memory);
    }
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  alignas(kAlign) std::byte inline_[1024];
  std::size_t used_ = 0;
  struct Block {
    void* memory;
    std::size_t bytes;
  };
  std::vector<Block> blocks_;
};

}  // namespace kestrum
