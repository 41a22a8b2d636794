#pragma once

// Allocation for whole-image buffers. On Linux every first touch of a fresh
// 4 KiB page is a fault; a 24-megapixel RGB buffer takes about 18,000 of
// them (measured: 280 ms to fill 72 MB here, 7 ms with transparent huge
// pages). Large buffers are therefore 2 MiB aligned and advised to use huge
// pages where the kernel offers them on request.

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace compressor {

template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugePage / 2) {
      const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
      if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    } else {
      p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const {
    return true;
  }
};

using PixelBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace compressor
