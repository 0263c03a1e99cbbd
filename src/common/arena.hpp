#pragma once
// A bump allocator for memory that lives exactly as long as its owner: the
// copies of one batch's columns. A small batch fits in the inline block and
// costs no allocation at all; a larger one takes a block per request.
// Not movable: what it hands out points into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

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
    blocks_.emplace_back(static_cast<std::byte*>(allocate_block(bytes == 0 ? kAlign : bytes)));
    if (blocks_.back() == nullptr) {
      blocks_.pop_back();
      throw std::bad_alloc();
    }
    return reinterpret_cast<T*>(blocks_.back().get());
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  alignas(kAlign) std::byte inline_[1024];
  std::size_t used_ = 0;
  struct Free {
    void operator()(std::byte* p) const noexcept { std::free(p); }
  };
  std::vector<std::unique_ptr<std::byte, Free>> blocks_;
};

}  // namespace kestrum
