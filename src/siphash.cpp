#include "siphash.hpp"

#include <bit>
#include <span>

#include "bytes.hpp"

namespace dazevizer {

namespace {

void sip_rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3, int rounds) noexcept {
  for (int i = 0; i < rounds; ++i) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::absorb(std::uint64_t block) noexcept {
  v3_ ^= block;
  sip_rounds(v0_, v1_, v2_, v3_, c_rounds_);
  v0_ ^= block;
}

void SipHasher::write_byte(std::uint8_t byte) noexcept {
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
  ++length_;
  if (length_ % 8 == 0) {
    absorb(tail_);
    tail_ = 0;
  }
}

void SipHasher::write(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size() && length_ % 8 != 0) write_byte(static_cast<std::uint8_t>(bytes[i++]));
  const auto raw = std::as_bytes(std::span(bytes.data(), bytes.size()));
  for (; i + 8 <= bytes.size(); i += 8) {
    absorb(load_le<std::uint64_t>(raw, i));  // blocks are little-endian words
    length_ += 8;
  }
  while (i < bytes.size()) write_byte(static_cast<std::uint8_t>(bytes[i++]));
}

std::uint64_t SipHasher::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56);
  v3 ^= last;
  sip_rounds(v0, v1, v2, v3, c_rounds_);
  v0 ^= last;
  v2 ^= 0xFF;
  sip_rounds(v0, v1, v2, v3, d_rounds_);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds) noexcept {
  SipHasher h(k0, k1, c_rounds, d_rounds);
  h.write(bytes);
  return h.finish();
}

}  // namespace dazevizer
