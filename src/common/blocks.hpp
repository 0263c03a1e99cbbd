#pragma once
// Heap blocks for arrays and column copies. Blocks of many megabytes are
// written once, fresh from the kernel: on 2 MiB pages that costs one fault
// per 2 MiB instead of one per 4 KiB, which otherwise dominates the cost
// of filling them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrum {

inline constexpr std::size_t kHugeBytes = std::size_t{4} << 20;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A malloc'd block of `bytes` (null when it cannot be had), freed by
// std::free.
inline void* allocate_block(std::size_t bytes) {
  if (bytes < kHugeBytes) return std::malloc(bytes);
  // Rounding up must not wrap: a size within a page of SIZE_MAX would
  // round to 0 and return a block far smaller than asked for.
  if (bytes > SIZE_MAX - (kHugePage - 1)) return nullptr;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
  return p;
}

}  // namespace kestrum
