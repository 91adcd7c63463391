// An allocator whose fresh storage is already zero, so zero rows need not be written. Large blocks
// come straight from anonymous mappings, which the kernel backs with its shared zero page until a
// page is written: rows that only exist as zeros (a torn repair's) cost address space, not memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "mapped_allocator.hpp"
#include "vector/f16.hpp"

namespace dazevizer::storage {

// From this size on a block is its own mapping: below it, the page rounding would waste memory.
inline constexpr std::size_t kZeroPageMappingBytes = std::size_t{1} << 20;

// The element types whose value-initialised form is all zero bits.
template <class U>
inline constexpr bool kValueInitIsZeroBits = std::is_arithmetic_v<U> || std::is_same_v<U, f16>;

// Value-initialising construction of such an element writes nothing: it relies on the storage
// being zero, which holds only for storage that has never held an element. Containers using this
// allocator value-initialise (resize) only into freshly allocated storage.
template <class T>
class ZeroPageAllocator {
 public:
  using value_type = T;

  ZeroPageAllocator() noexcept = default;
  template <class U>
  ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kZeroPageMappingBytes) return static_cast<T*>(map_block(bytes, MAP_NORESERVE));
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kZeroPageMappingBytes) {
      unmap_block(p, n * sizeof(T));
    } else {
      std::free(p);
    }
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0 && kValueInitIsZeroBits<U>) {
      return;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }

  friend bool operator==(const ZeroPageAllocator&, const ZeroPageAllocator&) noexcept { return true; }
};

}  // namespace dazevizer::storage
