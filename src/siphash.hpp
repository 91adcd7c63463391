// SipHash with the round counts as parameters (SipHash-c-d): c compression rounds per 8-byte block,
// d finalisation rounds. Payload signatures use SipHash-1-3 under two zero keys.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dazevizer {

// Incremental hasher: write() may be called any number of times; finish() does not change the state,
// so more bytes may follow it. Not thread-safe; cheap to create and to copy. Inline, its round
// counts fixed at compile time: payload signatures hash many short texts, where a call per piece or
// a loop per round costs as much as the hashing.
template <int CRounds, int DRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    if (const std::size_t used = length_ % 8; used != 0) {
      const std::size_t taken = n < 8 - used ? n : 8 - used;
      tail_ |= load_short(p, taken) << (8 * used);
      length_ += taken;
      if (length_ % 8 != 0) return;
      absorb(tail_);
      tail_ = 0;
      p += taken;
      n -= taken;
    }
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t block;  // blocks are little-endian words, as the words of the hosts we build for
      std::memcpy(&block, p, sizeof block);
      absorb(block);
      length_ += 8;
    }
    tail_ = load_short(p, n);
    length_ += n;
  }

  void write_byte(std::uint8_t byte) noexcept {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      absorb(tail_);
      tail_ = 0;
    }
  }

  // The hash of the bytes written so far followed by `before`, `middle` and `after`; the state is
  // unchanged. The words are put together in registers from loads of `middle`, with no call, no byte
  // loop and no buffer: a payload signature finishes one such text per leaf, and a word read back
  // from bytes just stored would wait for them.
  std::uint64_t finish_framed(char before, std::string_view middle, char after) const noexcept {
    const std::size_t used = length_ % 8;
    const std::size_t start = used + 1;             // where `middle` begins, counted from the pending word
    const std::size_t end = start + middle.size();  // where `after` stands
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    std::uint64_t word = tail_ | (byte_of(before) << (8 * used));
    if (start < 8) word |= word_of(middle, 0) << (8 * start);
    for (std::size_t j = 0;; ++j) {
      if (j > 0) word = word_of(middle, 8 * j - start);
      if (j == end / 8) {
        word |= byte_of(after) << (8 * (end % 8));
        if (end % 8 == 7) {  // `after` fills the word, and no byte is left pending
          absorb(v0, v1, v2, v3, word);
          word = 0;
        }
        return finish_state(v0, v1, v2, v3, word, length_ + middle.size() + 2);
      }
      absorb(v0, v1, v2, v3, word);
    }
  }

  std::uint64_t finish() const noexcept { return finish_state(v0_, v1_, v2_, v3_, tail_, length_); }

 private:
  static std::uint64_t finish_state(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint64_t v3,
                                    std::uint64_t tail, std::size_t length) noexcept {
    const std::uint64_t last = tail | (static_cast<std::uint64_t>(length & 0xFF) << 56);
    v3 ^= last;
    rounds<CRounds>(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    rounds<DRounds>(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

  static std::uint64_t byte_of(char c) noexcept { return static_cast<unsigned char>(c); }

  // The 8 bytes of `bytes` from `at` as a little-endian word, zeros past its end.
  static std::uint64_t word_of(std::string_view bytes, std::size_t at) noexcept {
    if (at >= bytes.size()) return 0;
    if (bytes.size() - at < 8) return load_short(bytes.data() + at, bytes.size() - at);
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
  }

  template <int N>
  [[gnu::always_inline]] static void rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                                            std::uint64_t& v3) noexcept {
    for (int i = 0; i < N; ++i) {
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

  [[gnu::always_inline]] static void absorb(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                                            std::uint64_t& v3, std::uint64_t block) noexcept {
    v3 ^= block;
    rounds<CRounds>(v0, v1, v2, v3);
    v0 ^= block;
  }

  void absorb(std::uint64_t block) noexcept { absorb(v0_, v1_, v2_, v3_, block); }

  // n < 8 bytes from p as the low bytes of a little-endian word: two loads that may overlap, never a
  // loop, and no byte read past p + n.
  static std::uint64_t load_short(const char* p, std::size_t n) noexcept {
    const auto byte = [p](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])); };
    if (n >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      return low | (static_cast<std::uint64_t>(high) << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // pending bytes of the current block, little-endian
  std::size_t length_ = 0;   // total bytes written
};

// One-shot SipHash-c-d of `bytes`.
template <int CRounds, int DRounds>
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  SipHasher<CRounds, DRounds> h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace dazevizer
