#include "bytes.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace dazevizer {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) noexcept {
  // zlib takes at most uInt bytes per call.
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();
  uLong value = crc;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kChunk);
    value = ::crc32(value, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace dazevizer
