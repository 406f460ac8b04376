// An allocator that aligns every block to 64 bytes, so that the flat row buffers of the vector
// store start on a cache line and the widest vector loads never split one at the buffer start.
// Large blocks are aligned to 2 MiB and offered to the kernel for transparent huge pages: a scan
// over hundreds of megabytes of rows then does not pay a TLB miss every 4 KiB.
// Stateless; all instances compare equal.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace lanternfolio {

inline constexpr std::size_t kRowBufferAlignment = 64;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

template <typename T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() noexcept = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageThreshold) {
      return static_cast<T*>(::operator new(bytes, std::align_val_t{kRowBufferAlignment}));
    }
    void* block = ::operator new(bytes, std::align_val_t{kHugePageBytes});
    ::madvise(block, bytes & ~(kHugePageBytes - 1), MADV_HUGEPAGE);  // a hint; failure is harmless
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const bool huge = n * sizeof(T) >= kHugePageThreshold;
    ::operator delete(p, std::align_val_t{huge ? kHugePageBytes : kRowBufferAlignment});
  }
  template <typename U>
  friend bool operator==(const AlignedAllocator&, const AlignedAllocator<U>&) noexcept {
    return true;
  }
};

template <typename T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

}  // namespace lanternfolio
