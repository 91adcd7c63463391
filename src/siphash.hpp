// SipHash with the round counts as parameters (SipHash-c-d): c compression rounds per 8-byte block,
// d finalisation rounds. Payload signatures use SipHash-1-3 under two zero keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dazevizer {

// Incremental hasher: write() may be called any number of times; finish() does not change the state,
// so more bytes may follow it. Not thread-safe; cheap to create.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept;

  void write(std::string_view bytes) noexcept;
  void write_byte(std::uint8_t byte) noexcept;
  std::uint64_t finish() const noexcept;

 private:
  void absorb(std::uint64_t block) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // pending bytes of the current block, little-endian
  std::size_t length_ = 0;   // total bytes written
  int c_rounds_, d_rounds_;
};

// One-shot SipHash-c-d of `bytes`.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept;

}  // namespace dazevizer
