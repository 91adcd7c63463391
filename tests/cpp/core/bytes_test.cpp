// The little-endian toolkit: fixed-offset access, the buffered sink, array reads.
#include "bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error.hpp"

namespace dazevizer {
namespace {

// Each int is cut to its low byte by the cast, so callers pass values 0..255.
std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Three stores at the odd offsets 1, 3 and 7 fill raw[1..14] with the bytes 1..14 and leave raw[0]
// zero, so the loop checks the byte order and the unaligned access together.
TEST(BytesTest, FixedOffsetAccessIsLittleEndianAndUnaligned) {
  std::array<std::byte, 15> raw{};
  store_le(raw, 1, std::uint16_t{0x0201});
  store_le(raw, 3, std::uint32_t{0x06050403});
  store_le(raw, 7, std::uint64_t{0x0E0D0C0B0A090807});
  for (std::size_t i = 1; i < raw.size(); ++i) EXPECT_EQ(raw[i], static_cast<std::byte>(i)) << i;
  EXPECT_EQ(load_le<std::uint16_t>(raw, 1), 0x0201u);
  EXPECT_EQ(load_le<std::uint32_t>(raw, 3), 0x06050403u);
  EXPECT_EQ(load_le<std::uint64_t>(raw, 7), 0x0E0D0C0B0A090807ull);
  // This overwrites bytes 3..6 after the byte loop has already checked them, so only the float
  // round trip is tested here.
  store_le(raw, 3, -1.5f);
  EXPECT_EQ(load_le<float>(raw, 3), -1.5f);
}

// A slot sized beforehand is filled in order after what the writer held, and a write past its end is
// refused as a broken invariant without touching a byte beyond it.
TEST(BytesTest, SpanWriterFillsItsSlotAndNothingPastIt) {
  ByteWriter out;
  out.put(std::uint8_t{0xAA});
  // After extend(7) the writer holds 8 bytes, and the returned slot covers only the 7 new ones
  // that follow 0xAA.
  auto slot_bytes = out.extend(7);
  ASSERT_EQ(out.size(), 8u);
  SpanWriter slot(slot_bytes);
  slot.put(std::uint16_t{0x0302});
  slot.put_bytes("\x04\x05");
  EXPECT_EQ(slot.remaining(), 3u);
  // After 4 bytes of the slot are used, 3 remain, so a 4-byte value and a 4-byte string are both
  // refused. The position staying at 4 shows that neither refused write stored a partial value.
  EXPECT_THROW(slot.put(std::uint32_t{0xFFFFFFFF}), InvariantViolation);
  EXPECT_THROW(slot.put_bytes("\xFF\xFF\xFF\xFF"), InvariantViolation);
  EXPECT_EQ(slot.position(), 4u);
  slot.put_bytes("\x06\x07\x08");
  EXPECT_EQ(slot.remaining(), 0u);
  EXPECT_EQ(out.bytes()[0], std::byte{0xAA});
  // The slot was filled with 02 03, 04 05 and 06 07 08, so byte i of the writer is i + 1 for i
  // from 1 to 7.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out.bytes()[i], static_cast<std::byte>(i + 1)) << i;
}

// Records every drained piece; fails the piece numbered `fail_at` (1-based, 0 = never).
struct RecordingDrain {
  std::vector<std::vector<std::byte>>* pieces;
  int fail_at = 0;
  Result<void> operator()(std::span<const std::byte> piece) {
    pieces->emplace_back(piece.begin(), piece.end());
    // The piece is recorded before the failure is returned, so the failing piece counts in
    // pieces.size().
    if (static_cast<int>(pieces->size()) == fail_at) return fail(IlvarenError::io("drain failed"));
    return {};
  }
};

std::vector<std::byte> joined(const std::vector<std::vector<std::byte>>& pieces) {
  std::vector<std::byte> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(BytesTest, BufferedSinkDrainsWholeBuffersAndPassesLargeWritesThrough) {
  std::vector<std::vector<std::byte>> pieces;
  BufferedByteSink out(RecordingDrain{&pieces}, 4);
  out.put(std::uint16_t{0x0201});  // buffered: 2 of 4
  out.put_bytes("\x03\x04");       // fills the buffer exactly
  EXPECT_TRUE(pieces.empty()) << "a full buffer waits for the next write";
  out.put(std::uint8_t{5});                              // drains 1..4, buffers 5
  // The 5 bytes are more than the 4-byte buffer holds, so the pending byte 5 is drained first and
  // the 5 bytes go out as one piece.
  out.put_bytes(bytes_of({6, 7, 8, 9, 10}));             // drains 5, then goes straight through
  out.put_bytes(bytes_of({11}));
  // written() counts byte 11 although it is still in the buffer, not yet drained.
  EXPECT_EQ(out.written(), 11u);
  // finish drains the buffered byte 11 as the fourth piece.
  ASSERT_TRUE(out.finish().has_value());
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], bytes_of({1, 2, 3, 4}));
  EXPECT_EQ(pieces[1], bytes_of({5}));
  EXPECT_EQ(pieces[2], bytes_of({6, 7, 8, 9, 10}));
  EXPECT_EQ(pieces[3], bytes_of({11}));
  EXPECT_EQ(joined(pieces), bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(BytesTest, BufferedSinkKeepsTheFirstFailureAndDrainsNothingAfterIt) {
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    std::vector<std::vector<std::byte>> pieces;
    // With a 2-byte buffer the ten one-byte puts make five pieces, so fail_at 1 to 3 each fails a
    // piece before the last one.
    BufferedByteSink out(RecordingDrain{&pieces, fail_at}, 2);
    for (int i = 0; i < 10; ++i) out.put(static_cast<std::uint8_t>(i));
    auto status = out.finish();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), IlvarenError::io("drain failed"));
    // The failing piece is recorded, so exactly fail_at pieces prove that nothing was drained
    // after the failure.
    EXPECT_EQ(static_cast<int>(pieces.size()), fail_at) << "no drain after the failed one";
    EXPECT_FALSE(out.finish().has_value()) << "the failure stays";
  }
}

TEST(BytesTest, ReaderArraysAreBoundsChecked) {
  ByteWriter w;
  for (std::uint32_t v : {7u, 8u, 9u}) w.put(v);
  w.put(std::uint8_t{1});
  struct Case {
    std::uint64_t count;
    bool ok;
  };
  // The writer holds 13 bytes, so 3 words (12 bytes) fit and 4 (16) do not. max / 4 + 1 is 2^62,
  // whose byte count 4 * 2^62 wraps to 0 in 64 bits.
  const Case cases[] = {{0, true}, {3, true}, {4, false}, {std::numeric_limits<std::uint64_t>::max(), false},
                        {std::numeric_limits<std::uint64_t>::max() / 4 + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ByteReader in(w.bytes());
    // out starts non-empty so that a successful read, including one of count 0, shows it replaces
    // the contents.
    std::vector<std::uint32_t> out = {42};
    EXPECT_EQ(in.get_array(c.count, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.size(), c.count);
      EXPECT_EQ(in.position(), c.count * 4);
    } else {
      EXPECT_EQ(in.position(), 0u) << "a failed read leaves the position";
    }
  }
  ByteReader in(w.bytes());
  std::vector<std::uint32_t> out;
  ASSERT_TRUE(in.get_array(3, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{7, 8, 9}));
}

}  // namespace
}  // namespace dazevizer

namespace dazevizer {
namespace {

// The view covers text.size() bytes and no terminator, so "" gives an empty span.
std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(Crc32Test, KnownValuesAndRunningUpdates) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("")), 0u);
  const std::string long_text(1000, 'q');
  const auto bytes = as_bytes(long_text);
  // Splitting at 333 and continuing from the first part's value must equal the one-shot value.
  EXPECT_EQ(crc32_update(crc32(bytes.first(333)), bytes.subspan(333)), crc32(bytes));
}

// Every length around the fold sizes, at every alignment, continuing a running value, and one large
// buffer: the folding path gives exactly zlib's value.
TEST(Crc32Test, CarryLessFoldingMatchesZlibEverywhere) {
  if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) GTEST_SKIP() << "no PCLMULQDQ";
  // The extra 64 bytes keep offset 15 plus length 300 inside the buffer. The 1 MiB bulk is for the
  // large final comparison.
  std::vector<std::byte> data((1 << 20) + 64);
  std::uint32_t seed = 0x12345678;
  for (auto& b : data) {
    // A fixed-seed linear congruential sequence gives reproducible data, and each step keeps only
    // its top byte.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::byte>(seed >> 24);
  }
  const std::span<const std::byte> all(data);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 300; ++length) {
      const auto piece = all.subspan(offset, length);
      for (std::uint32_t running : {0u, 0xFFFFFFFFu, 0x9E3779B9u}) {
        ASSERT_EQ(crc32_update_pclmul(running, piece), crc32_update_zlib(running, piece))
            << "offset " << offset << " length " << length << " running " << running;
      }
    }
  }
  // An unaligned start at offset 3 with a nonzero running value, over roughly 1 MiB of input.
  EXPECT_EQ(crc32_update_pclmul(7, all.subspan(3)), crc32_update_zlib(7, all.subspan(3)));
}

}  // namespace
}  // namespace dazevizer
