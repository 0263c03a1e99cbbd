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

namespace kestrum {

template <class T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Array() = default;
  explicit Array(std::size_t n, T fill = T{}) : data_(allocate(n)), size_(n) {
    std::fill_n(data_, n, fill);
  }
  Array(std::initializer_list<T> values) : data_(allocate(values.size())), size_(values.size()) {
    std::copy(values.begin(), values.end(), data_);
  }
  static Array copy_of(std::span<const T> values) {
    Array out;
    out.data_ = allocate(values.size());
    out.size_ = values.size();
    std::copy(values.begin(), values.end(), out.data_);
    return out;
  }
  // Copies are explicit so that a copy on a hot path is visible in the code.
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  Array(Array&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~Array() { std::free(data_); }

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

  // Gives the buffer away; it must then be freed with release_buffer().
  T* release() noexcept {
    T* p = data_;
    data_ = nullptr;
    size_ = 0;
    return p;
  }
  static void release_buffer(void* p) noexcept { std::free(p); }

 private:
  // Never a null buffer, even for zero elements, so that a released buffer
  // is always a valid address for its new owner.
  static T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = std::malloc(std::max<std::size_t>(n, 1) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

using ValueArray = Array<double>;
using ChoiceArray = Array<std::uint64_t>;

}  // namespace kestrum
