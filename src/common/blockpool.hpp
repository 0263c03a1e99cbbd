#pragma once
// Large blocks kept between valuations. A Monte Carlo valuation takes many
// arrays of PATHS numbers; fresh from the system each call, their pages are
// faulted in and zeroed every time. A pool keeps the freed ones, up to a cap
// in bytes, for the next call of the same size. It caches memory only: an
// array taken from it is written before it is read, as one fresh from malloc.
//
// Arrays reach the pool through a PoolScope, which makes it the current pool
// of the thread that runs a valuation. Every block is a plain malloc'd block:
// one freed outside any scope, or handed to NumPy, goes back to the system.
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrum {

class BlockPool {
 public:
  // Blocks smaller than this are left to malloc, which keeps them well.
  static constexpr std::size_t kMinBytes = std::size_t{64} << 10;

  explicit BlockPool(std::size_t cap_bytes) : cap_(cap_bytes) {}
  ~BlockPool() { release_all(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A kept block of exactly `bytes`, or null.
  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].first != bytes) continue;
      void* block = blocks_[i].second;
      blocks_[i] = blocks_.back();
      blocks_.pop_back();
      held_ -= bytes;
      return block;
    }
    return nullptr;
  }

  // Keeps `block` unless that would pass the cap; false means the caller
  // frees it.
  bool keep(void* block, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > cap_ - held_) return false;
    try {
      blocks_.emplace_back(bytes, block);
    } catch (...) {
      return false;
    }
    held_ += bytes;
    return true;
  }

  // Gives every kept block back to the system.
  void release_all() {
    std::lock_guard lock(mutex_);
    for (auto& [bytes, block] : blocks_) std::free(block);
    blocks_.clear();
    held_ = 0;
  }

  std::size_t held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, void*>> blocks_;
  std::size_t held_ = 0;
  const std::size_t cap_;
};

// Makes `pool` the current pool of this thread for its lifetime; a nested
// scope restores the outer one.
class PoolScope {
 public:
  explicit PoolScope(BlockPool* pool) : previous_(current_) { current_ = pool; }
  ~PoolScope() { current_ = previous_; }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
  static BlockPool* current() { return current_; }

 private:
  BlockPool* previous_;
  static inline thread_local BlockPool* current_ = nullptr;
};

}  // namespace kestrum
