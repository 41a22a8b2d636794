// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Allocation for whole-image buffers.
//
// Memory follows the data, not the header: large buffers are fresh anonymous
// mappings, whose pages cost nothing until first written, and elements are
// not zero-filled on construction (the kernel's pages already are). A file
// whose header claims a huge image but whose data ends early therefore
// commits only the rows its decoder actually wrote.
//
// On Linux every first touch of a fresh 4 KiB page is a fault; a 24-megapixel
// RGB buffer takes about 18,000 of them (measured: 280 ms to fill 72 MB here,
// 7 ms with transparent huge pages). Large buffers are therefore 2 MiB
// aligned and advised to use huge pages where the kernel offers them on
// request.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace compressor {

// AddressSanitizer checks only the memory its own allocator hands out; its
// calloc of a large block is a fresh mapping too (left unwritten), so checked
// builds take that path for every size.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLargeBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapLargeBuffers = false;
#else
inline constexpr bool kMapLargeBuffers = true;
#endif
#else
inline constexpr bool kMapLargeBuffers = true;
#endif

template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  static std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

  // Every allocation is zero-filled: mappings by the kernel, small ones by
  // calloc, so that construct() below may leave elements as they are.
  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - 2 * kHugePage) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage / 2 || !kMapLargeBuffers) {
      void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    // Map one huge page more than needed and trim both ends to alignment.
    const std::size_t size = mapped_size(bytes);
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(raw);
    const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
    if (lead > 0) ::munmap(base, lead);
    ::munmap(base + lead + size, kHugePage - lead);
#ifdef MADV_HUGEPAGE
    ::madvise(base + lead, size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<T*>(base + lead);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage / 2 || !kMapLargeBuffers) {
      std::free(p);
    } else {
      ::munmap(p, mapped_size(bytes));
    }
  }

  // resize() without an initial value constructs elements here: left as the
  // zero-filled memory has them, which keeps untouched pages uncommitted. A
  // buffer shrunk and grown again within its capacity would show old bytes;
  // pixel buffers are sized once.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const {
    return true;
  }
};

using PixelBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace compressor
