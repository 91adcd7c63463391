// Fallible growth of in-memory containers (vectors and hash maps): a reservation that runs out of
// memory becomes a reason text for a CapacityAllocationFailed error instead of an exception or a crash.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "numeric.hpp"

namespace dazevizer::storage {

// The required capacity cannot be represented by the container.
inline constexpr std::string_view kCapacityExceededReason =
    "memory allocation failed because the computed capacity exceeded the collection's maximum";
// The allocator refused the memory.
inline constexpr std::string_view kAllocatorFailedReason =
    "memory allocation failed because the memory allocator returned an error";

// Makes room in the vector `v` for `additional` more elements. When the spare capacity falls short it
// grows to the largest of twice its capacity, its length plus `additional`, and 4 elements.
// Returns nothing on success, or why the growth failed (then `v` is unchanged).
template <class Vector>
std::optional<std::string_view> try_grow_vector(Vector& v, std::uint64_t additional) {
  const std::uint64_t length = v.size();
  const std::uint64_t capacity = v.capacity();
  if (capacity - length >= additional) return std::nullopt;
  const std::uint64_t max = v.max_size();
  if (additional > max - length) return kCapacityExceededReason;
  const std::uint64_t doubled = capacity > max / 2 ? max : 2 * capacity;
  const std::uint64_t target = std::max({doubled, length + additional, std::uint64_t{4}});
  // The one place where the allocator's exceptions are turned into a value.
  try {
    v.reserve(static_cast<typename Vector::size_type>(target));
  } catch (const std::length_error&) {
    return kCapacityExceededReason;
  } catch (const std::bad_alloc&) {
    return kAllocatorFailedReason;
  }
  return std::nullopt;
}

// An upper bound on the bytes a Swiss table allocates when it grows to hold `entries`: slots for
// 8/7 of them rounded up to a power of two, each with its value and one control byte, plus the
// table's fixed overhead.
template <class Map>
std::uint64_t map_growth_bytes(std::uint64_t entries) noexcept {
  const std::uint64_t wanted = entries + entries / 7 + 1;
  if (wanted > (std::uint64_t{1} << 62)) return std::numeric_limits<std::uint64_t>::max();
  return saturating_add(saturating_mul(std::bit_ceil(wanted), sizeof(typename Map::value_type) + 1), 64);
}

// Makes room in the hash map `m` for `additional` more entries when its spare room falls short.
// Returns nothing on success, or why the growth failed (then `m` is unchanged).
template <class Map>
std::optional<std::string_view> try_grow_map(Map& m, std::uint64_t additional) {
  const std::uint64_t size = m.size();
  if (map_capacity(m) - size >= additional) return std::nullopt;
  if (additional > m.max_size() - size) return kCapacityExceededReason;
  // The map records its new capacity before it allocates, so an allocation that fails inside
  // reserve() leaves it broken (the next insert crashes). Ask the allocator for that much first.
  const std::uint64_t bytes = map_growth_bytes<Map>(size + additional);
  if (bytes == std::numeric_limits<std::uint64_t>::max()) return kCapacityExceededReason;
  void* probe = std::malloc(static_cast<std::size_t>(bytes));
  if (probe == nullptr) return kAllocatorFailedReason;
  std::free(probe);
  try {
    m.reserve(static_cast<typename Map::size_type>(size + additional));
  } catch (const std::length_error&) {
    return kCapacityExceededReason;
  } catch (const std::bad_alloc&) {
    return kAllocatorFailedReason;
  }
  return std::nullopt;
}

}  // namespace dazevizer::storage
