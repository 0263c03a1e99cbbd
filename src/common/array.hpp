#pragma once
// Owned, contiguous arrays of plain numbers. Unlike std::vector the buffer
// can be released to a new owner (a NumPy array) without copying.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>

#include "common/blockpool.hpp"
#include "common/blocks.hpp"

namespace kestrum {

template <class T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Array() noexcept = default;
  explicit Array(std::size_t n, T fill = T{}) : data_(allocate(n)), size_(n) { std::fill_n(data_, n, fill); }
  // Elements left unset, for arrays that are about to be overwritten whole.
  static Array uninitialized(std::size_t n) {
    Array out;
    out.data_ = out.allocate(n);
    out.size_ = n;
    return out;
  }
  Array(std::initializer_list<T> values) : data_(allocate(values.size())), size_(values.size()) {
    std::copy(values.begin(), values.end(), data_);
  }
  static Array copy_of(std::span<const T> values) {
    Array out;
    out.data_ = out.allocate(values.size());
    out.size_ = values.size();
    std::copy(values.begin(), values.end(), out.data_);
    return out;
  }
  // Copies are explicit so that a copy on a hot path is visible in the code.
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  Array(Array&& other) noexcept { take(other); }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      free_heap();
      take(other);
    }
    return *this;
  }
  ~Array() { free_heap(); }

  Array clone() const { return copy_of(span()); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }

  // Gives the buffer away as a malloc'd block (never null, even for zero
  // elements); it must then be freed with release_buffer().
  T* release() {
    T* p = data_;
    if (p == inline_) {
      p = static_cast<T*>(std::malloc(sizeof(T)));
      if (p == nullptr) throw std::bad_alloc();
      p[0] = inline_[0];
    }
    data_ = inline_;
    size_ = 0;
    return p;
  }
  static void release_buffer(void* p) noexcept { std::free(p); }

 private:
  // Arrays of one element are the rule in the deterministic models; they
  // live inline and cost no allocation.
  T* allocate(std::size_t n) {
    if (n <= 1) return inline_;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= BlockPool::kMinBytes) {
      if (BlockPool* pool = PoolScope::current()) {
        if (void* kept = pool->take(bytes)) return static_cast<T*>(kept);
      }
    }
    void* p = allocate_block(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void free_heap() noexcept {
    if (data_ == inline_) return;
    // size_ elements are what allocate() was asked for: the pool's key.
    const std::size_t bytes = size_ * sizeof(T);
    if (bytes >= BlockPool::kMinBytes) {
      if (BlockPool* pool = PoolScope::current(); pool != nullptr && pool->keep(data_, bytes)) return;
    }
    std::free(data_);
  }
  void take(Array& other) noexcept {
    size_ = other.size_;
    if (other.data_ == other.inline_) {
      inline_[0] = other.inline_[0];
      data_ = inline_;
    } else {
      data_ = other.data_;
    }
    other.data_ = other.inline_;
    other.size_ = 0;
  }

  T inline_[1] = {};
  T* data_ = inline_;
  std::size_t size_ = 0;
};

// Throws std::bad_alloc unless `count` elements of `size` bytes could be
// allocated now; the probe block is never touched, so it costs only its mapping.
inline void check_allocatable(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) throw std::bad_alloc();
  void* probe = std::malloc(count * size);
  if (probe == nullptr && count != 0) throw std::bad_alloc();
  std::free(probe);
}

using ValueArray = Array<double>;
using ChoiceArray = Array<std::uint64_t>;

}  // namespace kestrum
