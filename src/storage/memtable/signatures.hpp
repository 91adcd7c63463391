// The per-slot sign signature: one bit per vector element telling whether it is positive.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vector/f16.hpp"

namespace dazevizer::storage {

inline constexpr std::size_t kBqSignatureWords = 48;

// Bit k of word j stands for element 64 * j + k; elements from 3072 on are not represented.
using BqSignature = std::array<std::uint64_t, kBqSignatureWords>;

// The signature of one row: a bit is set when its element is > 0.0 (floats, f16 widened exactly, so
// zeros, -0.0 and NaN give 0) or non-zero (u64). T is one of f16, float, std::uint64_t.
template <class T>
BqSignature bq_signature_of(std::span<const T> row) noexcept;

}  // namespace dazevizer::storage
