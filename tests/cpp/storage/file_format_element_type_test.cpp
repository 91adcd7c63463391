// The element-type record "<db>.dtype": its bytes, every way they can be broken, and its file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bytes.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/file_format/paths.hpp"
#include "fs_test_util.hpp"
#include "storage/fs/fault.hpp"

namespace dazevizer::storage::file_format {
namespace {

using fs::FaultFs;
using fs::test::bytes_of;

// The record for this main file lives beside it: the expected error text shows its path is this
// path with ".dtype" appended.
const std::string kElementTypeDb = "data/db.idb";

// Copies the bytes into a std::string so that records compare and print as text, and so that
// damaged cases can be made by editing single characters.
std::string str(std::span<const std::byte> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The encoding is the magic "IDTY", version 1, one type-code byte (2 for f32), then a CRC32 of
// those six bytes, which makes the 10 bytes the length errors below expect.
TEST(ElementTypeRecordTest, EncodesTheDocumentedBytesAndRoundTripsEachType) {
  ByteWriter expected;
  expected.put_bytes("IDTY");
  expected.put(std::uint8_t{1});
  expected.put(std::uint8_t{2});
  expected.put(crc32(expected.bytes()));
  EXPECT_EQ(str(encode_element_type("f32")), str(expected.bytes()));
  for (std::string_view name : {"f16", "f32", "u64"}) {
    EXPECT_EQ(decode_element_type(encode_element_type(name)).value(), name);
  }
}

TEST(ElementTypeRecordTest, DecodeRejectsEachDamageWithItsText) {
  const std::string good = str(encode_element_type("u64"));
  // A record whose type code was changed along with its checksum: well formed, but unknown.
  ByteWriter unknown;
  // Keeping the first five bytes (magic and version) and writing a fresh checksum over code 4
  // leaves only the code check to fail.
  unknown.put_bytes(good.substr(0, 5));
  unknown.put(std::uint8_t{4});
  unknown.put(crc32(unknown.bytes()));
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_version = good;
  // Offset 4 is the version byte and offset 5 the type code.
  bad_version[4] = 2;
  std::string flipped_type = good;
  flipped_type[5] = 1;  // u64 turned into f16, the checksum left as it was
  std::string flipped_checksum = good;
  // Offset 9 is the last byte of the trailing checksum.
  flipped_checksum[9] ^= 0x40;
  // A changed type code with its old checksum is caught by the checksum check, not the code check,
  // so the unknown-code text needs a matching CRC.
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 9),
       "元素类型记录长度无效：期望 10 字节，实际 9 字节 (Invalid element type record length: expected 10 bytes, found 9)"},
      {good + "x",
       "元素类型记录长度无效：期望 10 字节，实际 11 字节 (Invalid element type record length: expected 10 bytes, found 11)"},
      {bad_magic, "元素类型记录魔数无效 (Invalid element type record magic)"},
      {bad_version, "元素类型记录版本无效：期望 1，实际 2 (Unsupported element type record version: expected 1, found 2)"},
      {flipped_type, "元素类型记录校验和不匹配 (Element type record checksum mismatch)"},
      {flipped_checksum, "元素类型记录校验和不匹配 (Element type record checksum mismatch)"},
      {str(unknown.bytes()), "元素类型记录的类型代码未知 (Unknown element type code in the record): 4"},
  };
  // Every damage is reported as CorruptedFile; only the text tells the cases apart. The case text
  // is streamed on failure so a broken case names itself.
  for (const auto& [bytes, text] : cases) {
    auto decoded = decode_element_type(bytes_of(bytes));
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::CorruptedFile);
    EXPECT_EQ(decoded.error().text(), text);
  }
}

TEST(ElementTypeRecordTest, TheFileIsWrittenDurablyAndReadBack) {
  FaultFs fs;
  // The main file exists but has no ".dtype" beside it. Reading then succeeds with an empty
  // optional rather than failing.
  fs.set_file_bytes(kElementTypeDb, "");
  EXPECT_EQ(read_element_type(fs, kElementTypeDb).value(), std::nullopt);  // no record yet
  // A leftover temporary, here a link's stand-in, is replaced, never written through.
  fs.set_file_bytes(element_type_path(kElementTypeDb) + ".tmp", "leftover");
  // The leftover temporary must not block the write or end up holding the record.
  ASSERT_TRUE(write_element_type(fs, kElementTypeDb, "f16"));
  fs.power_cut();
  // The record is read back after the power cut, so the write must have been kept through it.
  EXPECT_EQ(read_element_type(fs, kElementTypeDb).value(), std::optional<std::string_view>("f16"));
  EXPECT_FALSE(fs.exists(element_type_path(kElementTypeDb) + ".tmp"));

  // A record cut to its magic: errors from the file reader carry the record's path after the
  // decoder's text.
  fs.set_file_bytes(element_type_path(kElementTypeDb), "IDTY");
  auto damaged = read_element_type(fs, kElementTypeDb);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(damaged.error().text(),
            "元素类型记录长度无效：期望 10 字节，实际 4 字节 (Invalid element type record length: expected 10 bytes, "
            "found 4): data/db.idb.dtype");
}

TEST(ElementTypeRecordTest, ARecordThatCannotBeReadIsNamedInTheError) {
  FaultFs fs;
  fs.set_file_bytes(kElementTypeDb, "");
  // A directory in the record's place makes the read fail with an Io error carrying EISDIR, and
  // the text adds the path and the OS message.
  ASSERT_TRUE(fs.mkdir(element_type_path(kElementTypeDb)));
  auto unreadable = read_element_type(fs, kElementTypeDb);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Io);
  EXPECT_EQ(unreadable.error().os_errno(), EISDIR);
  EXPECT_EQ(unreadable.error().text(),
            "无法读取元素类型记录 (Cannot read the element type record): data/db.idb.dtype: Is a directory (os error 21)");
}

TEST(ElementTypeRecordTest, AVectorFileSizeNamesTheTypeWhoseRowsFillItExactly) {
  struct Case {
    std::uint64_t rows, dim, size;
    std::optional<std::string_view> type;
  };
  // 3 x 4 = 12 elements, so 24, 48 and 96 bytes fit 2-, 4- and 8-byte elements. With zero rows or
  // a zero dimension every type needs 0 bytes, so nothing is proven. 2^62 x 8 elements already
  // overflows 64 bits, and a wrapped product of 0 would falsely match size 0.
  const Case cases[] = {
      {3, 4, 24, "f16"}, {3, 4, 48, "f32"}, {3, 4, 96, "u64"},
      {3, 4, 97, std::nullopt},  // longer than any: no proof
      {3, 4, 12, std::nullopt},  // shorter than every type's rows
      {0, 4, 0, std::nullopt},   {3, 0, 0, std::nullopt},
      {std::uint64_t{1} << 62, 8, 0, std::nullopt},  // the byte count overflows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(element_type_of_size(c.rows, c.dim, c.size), c.type) << c.rows << " x " << c.dim << " in " << c.size;
  }
}

// A told set that allows only the named type, chosen by index into kNames.
ElementTypes only(std::string_view name) {
  return ElementTypes::told_by([&](std::size_t i) { return element_type_format::kNames[i] == name; });
}

TEST(ElementTypeRecordTest, AnUnrecordedTypeIsJudgedByWhatTheFilesAllow) {
  // "&" intersects what two sets allow, so f16 with f32 leaves no type at all.
  const auto neither = only("f16") & only("f32");  // told, and allowing no type
  // Untold files accept the requested type. Exactly one allowed type that matches is confirmed,
  // while several allowed types give false rather than an error.
  EXPECT_EQ(judge_unrecorded_type("db", ElementTypes::untold(), "u64"), true);
  EXPECT_EQ(judge_unrecorded_type("db", only("f32"), "f32"), true);
  const auto narrow = ElementTypes::told_by([](std::size_t i) { return element_type_format::kNames[i] != "u64"; });
  EXPECT_EQ(judge_unrecorded_type("db", narrow, "f32"), false);  // not confirmed
  // Intersecting with an untold set keeps u64 only, so asking for f16 gives the same error as
  // element_type_mismatch.
  const auto refused = judge_unrecorded_type("db", only("u64") & ElementTypes::untold(), "f16");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), element_type_mismatch("db", "u64", "f16").text());
  // Files that allow no type contradict each other, which is reported as corruption.
  const auto contradicted = judge_unrecorded_type("db", neither, "f16");
  ASSERT_FALSE(contradicted.has_value());
  EXPECT_EQ(contradicted.error().kind(), ErrorKind::CorruptedFile);
}

}  // namespace
}  // namespace dazevizer::storage::file_format
