#include "bytes.hpp"

#include <algorithm>
#include <limits>

#include <immintrin.h>
#include <zlib.h>

namespace dazevizer {

std::uint32_t crc32_update_zlib(std::uint32_t crc, std::span<const std::byte> data) noexcept {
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

namespace {

// Folding constants of the bit-reflected polynomial 0xEDB88320: x^(k) mod P for the fold distances
// 4*128+64 / 4*128 (one 64-byte block), 128+64 / 128 (one 16-byte lane), 64, and the Barrett pair.
constexpr std::uint64_t kFold64Low = 0x154442bd4;
constexpr std::uint64_t kFold64High = 0x1c6e41596;
constexpr std::uint64_t kFold16Low = 0x1751997d0;
constexpr std::uint64_t kFold16High = 0x0ccaa009e;
constexpr std::uint64_t kFold32 = 0x163cd6124;
constexpr std::uint64_t kPolynomial = 0x1db710641;
constexpr std::uint64_t kBarrettQuotient = 0x1f7011641;
// Below this the set-up of the folds costs more than zlib's table walk saves.
constexpr std::size_t kPclmulMinBytes = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const std::byte* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds `lane` forward by the distance that `constants` encode and adds `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The reflected shift-register value after `n` bytes, n a multiple of 16 and at least 64; `state`
// is the register before them (the pre-inverted CRC).
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_fold(std::uint32_t state, const std::byte* p,
                                                                    std::size_t n) {
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = load16(p + 16);
  __m128i x2 = load16(p + 32);
  __m128i x3 = load16(p + 48);
  p += 64;
  n -= 64;
  const __m128i block = _mm_set_epi64x(static_cast<long long>(kFold64High), static_cast<long long>(kFold64Low));
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, block, load16(p));
    x1 = fold(x1, block, load16(p + 16));
    x2 = fold(x2, block, load16(p + 32));
    x3 = fold(x3, block, load16(p + 48));
  }
  const __m128i lane = _mm_set_epi64x(static_cast<long long>(kFold16High), static_cast<long long>(kFold16Low));
  x0 = fold(x0, lane, x1);
  x0 = fold(x0, lane, x2);
  x0 = fold(x0, lane, x3);
  for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, lane, load16(p));

  // 128 -> 64 bits (appending 32 zero bits), then 64 -> 32 by Barrett reduction.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, lane, 0x10), _mm_srli_si128(x0, 8));
  const __m128i fold32 = _mm_set_epi64x(0, static_cast<long long>(kFold32));
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), fold32, 0x00), _mm_srli_si128(x0, 4));
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(kBarrettQuotient), static_cast<long long>(kPolynomial));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x0), 1));
}

using Crc32Function = std::uint32_t (*)(std::uint32_t, std::span<const std::byte>) noexcept;

Crc32Function pick_crc32() noexcept {
  __builtin_cpu_init();
  const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return pclmul ? &crc32_update_pclmul : &crc32_update_zlib;
}

}  // namespace

std::uint32_t crc32_update_pclmul(std::uint32_t crc, std::span<const std::byte> data) noexcept {
  if (data.size() < kPclmulMinBytes) return crc32_update_zlib(crc, data);
  const std::size_t folded = data.size() & ~std::size_t{15};
  const std::uint32_t state = crc32_fold(~crc, data.data(), folded);
  return crc32_update_zlib(~state, data.subspan(folded));
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) noexcept {
  static const Crc32Function chosen = pick_crc32();
  return chosen(crc, data);
}

}  // namespace dazevizer
