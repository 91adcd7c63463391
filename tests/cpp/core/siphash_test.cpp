/*
 * Pins the siphash template against fixed vectors and checks that the incremental SipHasher gives
 * the same hash as a one-shot siphash call, whether it is fed in pieces, byte by byte, or finished
 * with a frame. The two template arguments are SipHash's compression and finalization round
 * counts, 2-4 and 1-3 here.
 */
#include "siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dazevizer {
namespace {

TEST(SipHashTest, SipHash24MatchesThePublishedVectors) {
  // Key 00 01 .. 0f; message i is the bytes 00 01 .. i-1.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Lengths 0 to 3, 7, 8 and 15 cover the empty message, short tails, one exact 8-byte block, and
  // a block plus a seven-byte tail.
  const std::pair<int, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& [length, expected] : vectors) {
    std::string message;
    for (int i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((siphash<2, 4>(message, k0, k1)), expected) << length;
  }
}

TEST(SipHashTest, SipHash13UnderZeroKeys) {
  // Messages of 1, 7, 8, 9 and 16 bytes fall on either side of the 8-byte block boundary.
  const std::pair<std::string, std::uint64_t> vectors[] = {
      {std::string("a:1\xff"), 0x2ad74a0aaeff6b06ULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"0123456789abcdef", 0x1d42b30f7e060c24ULL},
  };
  for (const auto& [message, expected] : vectors) EXPECT_EQ((siphash<1, 3>(message, 0, 0)), expected) << message;
  // The & 63 keeps only the low six bits, a value from 0 to 63, so this check pins that part of
  // the hash on its own.
  EXPECT_EQ((siphash<1, 3>("a:1\xff", 0, 0) & 63), 6u);
}

TEST(SipHashTest, SipHash13UnderZeroKeysMatchesAReferenceAtEveryTailLength) {
  // Zero keys, as payload signatures use; message i is the bytes 00 01 .. i-1, hashed apart from this code.
  const std::pair<int, std::uint64_t> vectors[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
      {3, 0x4d4c9a4a8ef6e0adULL},  {4, 0x7cc43f98813e4dbdULL},  {5, 0x5abe2169dff36275ULL},
      {6, 0xe3c25f87624f1cdbULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {10, 0xaf9f77a65ab51a1dULL}, {11, 0xfe64ce8b6617fcffULL},
      {12, 0xa6baf4fb0f9fe1c2ULL}, {13, 0xa0cf3211850f8e0dULL}, {14, 0x7f86049379fbfe67ULL},
      {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL},
      {63, 0x385d3e39e5f37359ULL}, {64, 0x75e05fd5bbc870c6ULL}, {65, 0x9551550c825974c6ULL},
  };
  // Lengths 0 to 17 give each tail size from 0 to 7 both without and with a full block before it,
  // and 63 to 65 cross the 64-byte mark.
  for (const auto& [length, expected] : vectors) {
    std::string message;
    for (int i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ((siphash<1, 3>(message, 0, 0)), expected) << length;
  }
}

// The message is split at every a and at every third b from a; the first two parts are written as
// views and the rest byte by byte, and every split must give the one-shot result.
TEST(SipHashTest, IncrementalWritesEqualOneShotAtEverySplit) {
  const std::string message = "the quick brown fox jumps over the lazy dog\xff";
  const std::uint64_t whole = siphash<1, 3>(message, 1, 2);
  for (std::size_t a = 0; a <= message.size(); ++a) {
    for (std::size_t b = a; b <= message.size(); b += 3) {
      SipHasher<1, 3> h(1, 2);
      h.write(std::string_view(message).substr(0, a));
      h.write(std::string_view(message).substr(a, b - a));
      for (std::size_t i = b; i < message.size(); ++i) h.write_byte(static_cast<std::uint8_t>(message[i]));
      // ASSERT stops at the first split that mismatches and prints its a and b.
      ASSERT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
}

TEST(SipHashTest, ShortPiecesReadAsByteByByte) {
  // Pieces shorter than a block are read in overlapping words: each length, at each offset in a block,
  // must read the bytes that one byte at a time does.
  std::string message;
  // The first nineteen bytes have the high bit set and the later ones wrap past 0xFF to low
  // values, so both kinds of byte appear at every position.
  for (int i = 0; i < 40; ++i) message.push_back(static_cast<char>(0x80 + 7 * i));
  // Start values 0 to 7 put the second piece at every offset within an 8-byte block, and length
  // runs from 0 to the end of the message.
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length = 0; start + length <= message.size(); ++length) {
      SipHasher<1, 3> pieces(3, 4), bytes(3, 4);
      pieces.write(std::string_view(message).substr(0, start));
      pieces.write(std::string_view(message).substr(start, length));
      for (std::size_t i = 0; i < start + length; ++i) bytes.write_byte(static_cast<std::uint8_t>(message[i]));
      ASSERT_EQ(pieces.finish(), bytes.finish()) << start << "," << length;
    }
  }
}

TEST(SipHashTest, AFramedFinishHashesWhatWritingTheFrameWould) {
  std::string message;
  for (int i = 0; i < 60; ++i) message.push_back(static_cast<char>(0x30 + 5 * i));
  for (std::size_t start = 0; start < 17; ++start) {
    for (std::size_t length = 0; start + length <= message.size(); ++length) {
      SipHasher<1, 3> framed(5, 6);
      framed.write(std::string_view(message).substr(0, start));
      // Copying the hasher after the prefix gives both routes the same state; `written` then
      // appends ':', the body and 0xFF by ordinary writes.
      SipHasher<1, 3> written = framed;
      written.write(":");
      written.write(std::string_view(message).substr(start, length));
      written.write_byte(0xFF);
      // For example, start 3 and length 2 hash bytes 0 to 2 first, then ':', bytes 3 and 4, and
      // 0xFF, through either route.
      ASSERT_EQ(framed.finish_framed(':', std::string_view(message).substr(start, length), '\xFF'), written.finish())
          << start << "," << length;
    }
  }
}

}  // namespace
}  // namespace dazevizer
