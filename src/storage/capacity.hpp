// Fallible growth of in-memory containers (vectors and hash maps): a reservation that runs out of
// memory becomes a reason text for a CapacityAllocationFailed error instead of an exception or a crash.
#pragma once

#include <algorithm>
#include <cstdint>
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

// Makes room in the grow-safe hash map `m` (grow_safe_hash.hpp) for `additional` more entries when its
// spare room falls short. Returns nothing on success, or why the growth failed (then `m` is unchanged).
template <class Map>
std::optional<std::string_view> try_grow_map(Map& m, std::uint64_t additional) {
  if (additional > m.max_size() - m.size()) return kCapacityExceededReason;
  // The one place where the allocator's exceptions are turned into a value.
  try {
    m.reserve(static_cast<std::size_t>(m.size() + additional));
  } catch (const std::length_error&) {
    return kCapacityExceededReason;
  } catch (const std::bad_alloc&) {
    return kAllocatorFailedReason;
  }
  return std::nullopt;
}

}  // namespace dazevizer::storage
