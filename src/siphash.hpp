// SipHash with the round counts as parameters (SipHash-c-d): c compression rounds per 8-byte block,
// d finalisation rounds. Payload signatures use SipHash-1-3 under two zero keys.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dazevizer {

// Incremental hasher: write() may be called any number of times; finish() does not change the state,
// so more bytes may follow it. Not thread-safe; cheap to create and to copy. Inline: payload
// signatures hash many short texts, where a call per piece would cost as much as the hashing.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL),
        c_rounds_(c_rounds),
        d_rounds_(d_rounds) {}

  void write(std::string_view bytes) noexcept {
    std::size_t i = 0;
    if (const std::size_t used = length_ % 8; used != 0) {
      i = std::min(8 - used, bytes.size());
      tail_ |= load_partial(bytes.substr(0, i)) << (8 * used);
      length_ += i;
      if (length_ % 8 != 0) return;
      absorb(tail_);
      tail_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t block;  // blocks are little-endian words, as the words of the hosts we build for
      std::memcpy(&block, bytes.data() + i, sizeof block);
      absorb(block);
      length_ += 8;
    }
    tail_ = load_partial(bytes.substr(i));
    length_ += bytes.size() - i;
  }

  void write_byte(std::uint8_t byte) noexcept {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      absorb(tail_);
      tail_ = 0;
    }
  }

  std::uint64_t finish() const noexcept {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56);
    v3 ^= last;
    rounds(v0, v1, v2, v3, c_rounds_);
    v0 ^= last;
    v2 ^= 0xFF;
    rounds(v0, v1, v2, v3, d_rounds_);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static void rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3, int n) noexcept {
    for (int i = 0; i < n; ++i) {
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

  void absorb(std::uint64_t block) noexcept {
    v3_ ^= block;
    rounds(v0_, v1_, v2_, v3_, c_rounds_);
    v0_ ^= block;
  }

  // Up to 8 bytes as the low bytes of a little-endian word.
  static std::uint64_t load_partial(std::string_view bytes) noexcept {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    }
    return word;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // pending bytes of the current block, little-endian
  std::size_t length_ = 0;   // total bytes written
  int c_rounds_, d_rounds_;
};

// One-shot SipHash-c-d of `bytes`.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept;

}  // namespace dazevizer
