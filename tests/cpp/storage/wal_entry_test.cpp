/*
 * Tests the framed record encoding of log entries: fixed byte layouts, round trips of every entry
 * kind for f16, float and uint64 elements, rejection of short, mistyped and malformed bodies, and
 * a writer that refuses what the reader would reject. Records are built by append_record into a
 * ByteWriter. body_of then strips the 4-byte length prefix and the trailing checksum, and the bare
 * body goes to decode_body or decodes_exactly. decode_body accepts trailing bytes. decodes_exactly
 * requires the body to be used up exactly.
 */
#include "storage/wal/entry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/wal/format.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so expected strings read in
// file order; for example, byte 0x2a becomes "2a".
std::string hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bytes) {
    out += kDigits[static_cast<unsigned>(b) >> 4];
    out += kDigits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

template <class T>
std::vector<std::byte> record_of(const WalEntry<T>& entry) {
  ByteWriter out;
  EXPECT_TRUE(append_record(entry, out).has_value());
  return std::move(out).take();
}

// The body of a framed record: without the length prefix and the checksum.
std::span<const std::byte> body_of(std::span<const std::byte> record) {
  // Offset 4 skips the length prefix, and the frame overhead covers the prefix and the checksum. A
  // 20-byte Delete record therefore yields its 12-byte body.
  return record.subspan(4, record.size() - wal_format::kFrameOverhead);
}

TEST(WalEntryTest, GoldenBytes) {
  const auto del = record_of<float>(wal::Delete{42});
  // The length is 12 (0x0c), made of the 4-byte tag 4 and the 8-byte id 42, both little-endian.
  // The checksum over those 12 bytes follows.
  EXPECT_EQ(hex(del), "0c000000" "04000000" "2a00000000000000" "8e836510");

  const auto link = record_of<float>(wal::Link{1, 2, "knows", 0.5f});
  // The label is a 5-byte count followed by the raw text with no terminator. The weight's float
  // bits come last.
  EXPECT_EQ(hex(body_of(link)),
            "03000000" "0100000000000000" "0200000000000000" "0500000000000000" "6b6e6f7773" "0000003f");

  const auto insert = record_of<float>(wal::Insert<float>{7, {1.0f, -2.0f}, R"({"a":1})"});
  EXPECT_EQ(hex(body_of(insert)), "02000000" "0700000000000000" "0200000000000000" "0000803f" "000000c0"
                                  "0700000000000000" "7b2261223a317d");
  EXPECT_EQ(hex(std::span(insert).first(4)), "2b000000");  // 43

  const auto half = record_of<f16>(wal::Insert<f16>{7, {f16::from_bits(0x3c00), f16::from_bits(0xc000)}, R"({"a":1})"});
  // The layout matches the float case except that each element takes 2 bytes. The count still
  // counts elements, not bytes.
  EXPECT_EQ(hex(body_of(half)), "02000000" "0700000000000000" "0200000000000000" "003c" "00c0"
                                "0700000000000000" "7b2261223a317d");

  // Empty texts and vectors are a zero count and nothing after it.
  const auto empty = record_of<std::uint64_t>(wal::UnlinkLabel{3, 4, ""});
  EXPECT_EQ(hex(body_of(empty)), "08000000" "0300000000000000" "0400000000000000" "0000000000000000");
}

template <class T>
class WalEntryRoundTrip : public ::testing::Test {};

using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
// Each typed test runs once per element type, with T bound to f16, float and uint64.
TYPED_TEST_SUITE(WalEntryRoundTrip, ElementTypes);

template <class T>
std::vector<T> sample_vector(std::size_t n) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // f16 elements come from consecutive bit patterns starting at 0x3c00; the other types use
    // i*3+1, giving 1, 4, 7 for n = 3.
    if constexpr (std::is_same_v<T, f16>) {
      v[i] = f16::from_bits(static_cast<std::uint16_t>(0x3c00 + i));
    } else {
      v[i] = static_cast<T>(i * 3 + 1);
    }
  }
  return v;
}

template <class T>
std::vector<WalEntry<T>> every_kind() {
  // Covers each of the nine entry kinds, with edge values: the largest id, an empty vector, empty
  // texts, multibyte text and a float weight near the top of its range.
  return {
      wal::TxBegin{0xfedcba9876543210ULL},
      wal::TxCommit{1},
      wal::Insert<T>{7, sample_vector<T>(5), R"({"name":"北京","n":[1,2.5,null]})"},
      wal::Insert<T>{8, {}, ""},
      wal::Link{1, 2, "knows", -0.25f},
      wal::Link{1, 2, "", 3.0e38f},
      wal::Delete{~std::uint64_t{0}},
      wal::Unlink{5, 6},
      wal::UpdatePayload{9, "\"text with 🦀\""},
      wal::UpdateVector<T>{10, sample_vector<T>(3)},
      wal::UnlinkLabel{11, 12, "likes"},
  };
}

TYPED_TEST(WalEntryRoundTrip, EveryKindDecodesToItself) {
  using T = TypeParam;
  for (const auto& entry : every_kind<T>()) {
    SCOPED_TRACE(entry.index());
    const auto record = record_of(entry);
    std::uint32_t length;
    // memcpy copies the unaligned 4-byte prefix and trailer into integers, which then must match
    // the body length and its crc32.
    std::memcpy(&length, record.data(), 4);
    ASSERT_EQ(length, record.size() - wal_format::kFrameOverhead);
    std::uint32_t crc;
    std::memcpy(&crc, record.data() + record.size() - 4, 4);
    EXPECT_EQ(crc, crc32(body_of(record)));
    auto decoded = decode_body<T>(body_of(record));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, entry);
  }
}

TYPED_TEST(WalEntryRoundTrip, EveryShorterBodyIsUndecodableAndLongerOnesDecode) {
  using T = TypeParam;
  for (const auto& entry : every_kind<T>()) {
    SCOPED_TRACE(entry.index());
    const auto record = record_of(entry);
    const auto body = body_of(record);
    // Every strict prefix of the body must fail, including the empty one, so each field has to be
    // checked for fit before it is read.
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
      EXPECT_FALSE(decode_body<T>(body.first(cut)).has_value()) << "cut at " << cut;
    }
    std::vector<std::byte> longer(body.begin(), body.end());
    // Four filler bytes are added after the body. decode_body must still return the original
    // entry.
    longer.resize(longer.size() + 4, std::byte{0xee});
    auto decoded = decode_body<T>(longer);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, entry);
  }
}

template <class U, class T>
void expect_exact_in(const WalEntry<T>& entry, std::span<const std::byte> body) {
  // The three element types are 2, 4 and 8 bytes wide, so a nonempty vector of n elements spans a
  // different number of bytes in any other type. Read that way, the body never ends exactly where
  // it should. Entries without vector elements have the same bytes in every type.
  const bool vector_in_another_type = !std::is_same_v<U, T> && [&] {
    if (const auto* insert = std::get_if<wal::Insert<T>>(&entry)) return !insert->vector.empty();
    if (const auto* update = std::get_if<wal::UpdateVector<T>>(&entry)) return !update->vector.empty();
    return false;
  }();
  EXPECT_EQ(decodes_exactly<U>(body), !vector_in_another_type) << VectorType<U>::name;
}

// Exactly: what tells the type of a log whose database has no element-type record.
TYPED_TEST(WalEntryRoundTrip, ABodyDecodesExactlyInItsOwnTypeAndItsVectorInNoOther) {
  using T = TypeParam;
  for (const auto& entry : every_kind<T>()) {
    SCOPED_TRACE(entry.index());
    const auto record = record_of(entry);
    const auto body = body_of(record);
    expect_exact_in<f16>(entry, body);
    expect_exact_in<float>(entry, body);
    expect_exact_in<std::uint64_t>(entry, body);
    // Exact means no byte is left over and none is missing, so both one extra byte and one byte
    // short must be refused.
    std::vector<std::byte> longer(body.begin(), body.end());
    longer.push_back(std::byte{0});
    EXPECT_FALSE(decodes_exactly<T>(longer));
    EXPECT_FALSE(decodes_exactly<T>(body.first(body.size() - 1)));
  }
}

// Builds a body by hand: the 4-byte tag first, then each value as 8 bytes.
std::vector<std::byte> bytes_of(std::initializer_list<std::uint64_t> u64s, std::uint32_t tag) {
  ByteWriter w;
  w.put(tag);
  for (auto v : u64s) w.put(v);
  return std::move(w).take();
}

TEST(WalEntryTest, UndecodableBodies) {
  // Tag 9 and beyond.
  auto bad_tag = decode_body<float>(bytes_of({1}, 9));
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_NE(bad_tag.error().find("variant index 0 <= i < 9"), std::string::npos);
  EXPECT_FALSE(decode_body<float>(bytes_of({1}, 0xffffffff)).has_value());

  // Counts that claim more than the body holds, up to ones whose byte size overflows; nothing is allocated.
  for (std::uint64_t count : {std::uint64_t{1}, std::uint64_t{1} << 61, ~std::uint64_t{0}}) {
    EXPECT_FALSE(decode_body<std::uint64_t>(bytes_of({7, count}, 7)).has_value()) << count;  // UpdateVector
    EXPECT_FALSE(decode_body<float>(bytes_of({7, count}, 6)).has_value()) << count;          // UpdatePayload
  }

  // A text that is not UTF-8, in a payload and in a label.
  ByteWriter payload;
  payload.put<std::uint32_t>(6);
  payload.put<std::uint64_t>(9);
  payload.put<std::uint64_t>(2);
  // The text count is 2, matching the two bytes written, so only the UTF-8 check can reject this
  // body.
  payload.put_bytes(as_bytes("\xc3\x28"));
  auto not_utf8 = decode_body<float>(payload.bytes());
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_NE(not_utf8.error().find("UTF-8"), std::string::npos);

  ByteWriter label;
  label.put<std::uint32_t>(8);
  label.put<std::uint64_t>(1);
  label.put<std::uint64_t>(2);
  label.put<std::uint64_t>(1);
  label.put_bytes(as_bytes("\xff"));
  EXPECT_FALSE(decode_body<float>(label.bytes()).has_value());

  // A TxBegin body of 16 bytes: the 4 trailing bytes are ignored.
  auto begin = bytes_of({5}, 0);
  begin.resize(16);
  auto decoded = decode_body<float>(begin);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (WalEntry<float>{wal::TxBegin{5}}));
}

TEST(WalEntryTest, WriterRefusesWhatTheReaderWouldDrop) {
  ByteWriter out;
  // The writer starts with bytes already in it. The check can then show that a refused append
  // leaves earlier output untouched, not merely an empty writer.
  out.put<std::uint32_t>(0xabcdef01);
  const std::vector<std::byte> before(out.bytes().begin(), out.bytes().end());

  // Each entry puts an invalid UTF-8 text in a different field: a label in Link and in
  // UnlinkLabel, a payload in UpdatePayload and in Insert.
  for (const WalEntry<float>& entry : std::vector<WalEntry<float>>{
           wal::Link{1, 2, "bad\xff", 1.0f},
           wal::UnlinkLabel{1, 2, "\xed\xa0\x80"},
           wal::UpdatePayload{1, "\"\xc0\xaf\""},
           wal::Insert<float>{1, {1.0f}, "\xf4\x90\x80\x80"},
       }) {
    auto r = append_record(entry, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_TRUE(std::ranges::equal(out.bytes(), before));
  }

  // The largest body the reader accepts is written; one byte more is refused.
  constexpr std::size_t kOverhead = 4 + 8 + 8;  // UpdatePayload: tag, id, text count
  // The payload is sized so the body is exactly kMaxBodyBytes after its 20 bytes of tag, id and
  // count.
  WalEntry<float> largest = wal::UpdatePayload{1, std::string(wal_format::kMaxBodyBytes - kOverhead, 'x')};
  auto size = record_size(largest);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, wal_format::kMaxBodyBytes + wal_format::kFrameOverhead);
  // One more character puts the body a single byte over the limit, and record_size must refuse it
  // without writing anything.
  std::get<wal::UpdatePayload>(largest).payload.push_back('x');
  auto too_large = record_size(largest);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace dazevizer::storage
