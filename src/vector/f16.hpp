// Our IEEE binary16 element type. It stores the bits only; conversions live with the kernels.
#pragma once

#include <cstdint>

namespace dazevizer {

struct f16 {
  std::uint16_t bits = 0;

  static constexpr f16 from_bits(std::uint16_t b) noexcept { return f16{b}; }
  constexpr bool operator==(const f16&) const = default;
};

static_assert(sizeof(f16) == 2);

}  // namespace dazevizer
