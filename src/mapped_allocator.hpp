// Storage for large arrays that are freed whole, and often: an index the table drops and rebuilds.
//
// A block of kOwnMappingBytes or more is an anonymous mapping of its own, so freeing it hands the pages
// straight back to the system. Left to the heap, a freed block of many megabytes raises the C library's
// own mapping threshold to its size; the next ones then come from the heap, and its free space ends up
// in pieces between younger blocks that the heap cannot return. Nothing here touches the process-wide
// allocator settings, which belong to the host program.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace dazevizer {

// From this size on a block is its own mapping: the page rounding then wastes at most 1/16 of it.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{64} << 10;

// A fresh private anonymous mapping of `bytes` (zero-filled, page-aligned), with `extra_flags` added
// to MAP_PRIVATE | MAP_ANONYMOUS; throws std::bad_alloc when the system refuses it.
inline void* map_block(std::size_t bytes, int extra_flags = 0) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

inline void unmap_block(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

// Blocks of kOwnMappingBytes or more are their own mappings, smaller ones come from the heap; every
// block is aligned to at least `Align` bytes (a mapping is page-aligned).
template <class T, std::size_t Align = alignof(T)>
class MappedAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = MappedAllocator<U, Align>;
  };

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U, Align>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kOwnMappingBytes) return static_cast<T*>(map_block(bytes));
    return static_cast<T*>(::operator new(bytes, std::align_val_t{kAlign}));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kOwnMappingBytes) {
      unmap_block(p, bytes);
    } else {
      ::operator delete(p, bytes, std::align_val_t{kAlign});
    }
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }

 private:
  static constexpr std::size_t kAlign = Align > alignof(T) ? Align : alignof(T);
};

}  // namespace dazevizer
