// Loaded ahead of the C++ runtime (LD_PRELOAD) by the out-of-memory tests: replaces operator new so
// that a test can make every C++ allocation fail from the k-th on, the state of a process whose
// memory ran out, and see what the call under test does with it.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> g_allocations_left{-1};  // before the failing one; -1: none fails
std::atomic<long long> g_failures{0};

bool this_allocation_fails() noexcept {
  long long left = g_allocations_left.load(std::memory_order_relaxed);
  while (left > 0 && !g_allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left != 0) return false;
  g_failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) {
  if (this_allocation_fails()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (this_allocation_fails()) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

extern "C" {

// From now on the allocation numbered `first_failing` (0: the next one) and every later one fail.
__attribute__((visibility("default"))) void failing_new_arm(long long first_failing) {
  g_failures.store(0, std::memory_order_relaxed);
  g_allocations_left.store(first_failing, std::memory_order_relaxed);
}

// Lets every allocation succeed again; returns how many failed since the arming (0: the call under
// test never reached the failing one).
__attribute__((visibility("default"))) long long failing_new_disarm() {
  g_allocations_left.store(-1, std::memory_order_relaxed);
  return g_failures.load(std::memory_order_relaxed);
}

}  // extern "C"

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
