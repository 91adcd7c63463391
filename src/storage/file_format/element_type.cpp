/*
 * Encodes, decodes, reads, checks and writes the ten-byte element-type record, and judges the
 * element type of a database that has no record. Encoding puts a one-based type code after the
 * magic and version and closes with a CRC-32 over the six bytes before it. read_element_type tells
 * a truly missing record from one that cannot be read, and confirm_element_type builds on it.
 * ElementTypes keeps the allowed types as a bit mask, with bit i for kNames[i], which
 * judge_unrecorded_type turns into a verdict.
 */
#include "storage/file_format/element_type.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bytes.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/record_io.hpp"

namespace dazevizer::storage::file_format {

namespace {

namespace etf = element_type_format;

// Everything the checksum covers: the bytes before it.
constexpr std::size_t kChecksummed = etf::kSize - sizeof(std::uint32_t);

const RecordName kRecordName{"元素类型记录", "element type record"};

}  // namespace

std::array<std::byte, etf::kSize> encode_element_type(std::string_view name) {
  const auto at = std::find(etf::kNames.begin(), etf::kNames.end(), name);
  DAZEVIZER_INVARIANT(at != etf::kNames.end(), "an element type the record knows");
  ByteWriter out = start_record(etf::kSize, etf::kMagic, etf::kVersion);
  // The code is the name's index plus one, so f32 at index 1 is written as 2, and code 0 never
  // appears in an encoded record.
  out.put(static_cast<std::uint8_t>(at - etf::kNames.begin() + 1));
  // kChecksummed is 10 − 4 = 6: the CRC covers the magic, version and code, and fills the last
  // four bytes.
  out.put(crc32(out.bytes().first(kChecksummed)));
  return to_array<etf::kSize>(out);
}

Result<std::string_view> decode_element_type(std::span<const std::byte> bytes) {
  DAZEVIZER_TRY(auto in, open_versioned_record(bytes, kRecordName, etf::kSize, etf::kMagic, etf::kVersion));
  std::uint8_t code = 0;
  std::uint32_t checksum = 0;
  // The length was checked, so both reads succeed.
  (void)in.get(code);
  (void)in.get(checksum);
  // The checksum is tested before the code, so a damaged code byte is reported as a checksum
  // mismatch rather than as an unknown type.
  if (checksum != crc32(bytes.first(kChecksummed))) {
    return fail(IlvarenError::corrupted_file("元素类型记录校验和不匹配 (Element type record checksum mismatch)"));
  }
  // Valid codes run from 1 to kNames.size(); 0 and anything larger cannot index kNames after the
  // subtraction below.
  if (code == 0 || code > etf::kNames.size()) {
    return fail(IlvarenError::corrupted_file(
        fmt::format("元素类型记录的类型代码未知 (Unknown element type code in the record): {}", code)));
  }
  return etf::kNames[code - 1];
}

Result<std::optional<std::string_view>> read_element_type(fs::FileSystem& fs, const std::string& db_path) {
  const std::string path = element_type_path(db_path);
  auto bytes = read_record(fs, path, etf::kSize);
  if (!bytes) {
    // Only a free name means no record: a name that leads nowhere (a dangling link) hides the type.
    if (fs::is_absent(bytes.error())) {
      // The name is examined again only when the read failed because the file is absent; any other
      // failure, or a name taken by something that is not free, ends in an Io error naming the
      // record.
      DAZEVIZER_TRY(const bool free, fs::is_free_name(fs, path));
      if (free) return std::optional<std::string_view>();
    }
    return fail(fs::io_on_file(std::move(bytes.error()), "无法读取元素类型记录 (Cannot read the element type record)", path));
  }
  auto name = decode_element_type(as_bytes(*bytes));
  // A decode failure is reissued as CorruptedFile, with the record's path appended to its text.
  if (!name) return fail(IlvarenError::corrupted_file(fmt::format("{}: {}", name.error().text(), path)));
  return std::optional<std::string_view>(*name);
}

Result<void> confirm_element_type(fs::FileSystem& fs, const std::string& db_path, std::string_view name) {
  DAZEVIZER_TRY(auto recorded, read_element_type(fs, db_path));
  // No record, or a record that says the same type, passes.
  if (!recorded || *recorded == name) return {};
  return fail(IlvarenError::corrupted_file(
      fmt::format("元素类型记录在数据库打开期间被改为 {} (The element type record was changed to {} while the database "
                  "was open): {}",
                  *recorded, *recorded, element_type_path(db_path))));
}

Result<void> write_element_type(fs::FileSystem& fs, const std::string& db_path, std::string_view name) {
  return fs::write_file_durably_or_discard(fs, element_type_path(db_path), encode_element_type(name));
}

std::optional<std::string_view> element_type_of_size(std::uint64_t rows, std::uint64_t dim,
                                                     std::uint64_t vector_file_size) {
  std::uint64_t elements = 0;
  // Zero rows, a zero dimension or an overflowing product fix no type. For example, 10 rows of
  // dimension 4 make 40 elements, and a 160-byte vector file then matches width 4, which is f32.
  if (rows == 0 || dim == 0 || __builtin_mul_overflow(rows, dim, &elements)) return std::nullopt;
  for (std::size_t i = 0; i < etf::kWidths.size(); ++i) {
    std::uint64_t size = 0;
    // The first width whose product equals the file size wins; because the widths differ, a
    // nonzero element count can match at most one of them.
    if (!__builtin_mul_overflow(elements, etf::kWidths[i], &size) && size == vector_file_size) return etf::kNames[i];
  }
  return std::nullopt;
}

IlvarenError element_type_mismatch(const std::string& db_path, std::string_view recorded, std::string_view opened) {
  return IlvarenError::invalid_input(
      fmt::format("数据库元素类型为 {}，不能以 {} 打开 (Database holds {} vectors, cannot open it as {}): {}", recorded,
                  opened, recorded, opened, db_path));
}

namespace {

std::uint8_t bit_of(std::string_view name) noexcept {
  const auto at = std::find(etf::kNames.begin(), etf::kNames.end(), name);
  // An unknown name maps to 0, which matches no mask bit, so both allows and only are false for
  // it.
  return at == etf::kNames.end() ? 0 : static_cast<std::uint8_t>(1U << (at - etf::kNames.begin()));
}

}  // namespace

bool ElementTypes::allows(std::string_view name) const noexcept { return (mask_ & bit_of(name)) != 0; }

std::optional<std::string_view> ElementTypes::first() const noexcept {
  for (std::size_t i = 0; i < etf::kNames.size(); ++i) {
    if ((mask_ & (1U << i)) != 0) return etf::kNames[i];
  }
  return std::nullopt;
}

bool ElementTypes::only(std::string_view name) const noexcept {
  // Comparing the whole mask with the single bit means only holds when that bit is the only one
  // set: mask 0b010 is only f32, while 0b011 is not.
  return bit_of(name) != 0 && mask_ == bit_of(name);
}

Result<bool> judge_unrecorded_type(const std::string& db_path, ElementTypes allowed, std::string_view opened) {
  // Files that told nothing permit both the open and writing the record in the opened type.
  if (!allowed.told()) return true;
  // An allowed type permits the open; the record may be written only when that type is the sole
  // one allowed, so an ambiguous fit opens without recording.
  if (allowed.allows(opened)) return allowed.only(opened);
  // A nonempty mask that excludes the opened type names its lowest-coded type as the one held; an
  // empty mask falls through to CorruptedFile.
  if (const auto held = allowed.first()) return fail(element_type_mismatch(db_path, *held, opened));
  return fail(IlvarenError::corrupted_file(fmt::format(
      "数据库文件中的向量字节不符合任何一种元素类型，不能以 {} 打开 (The vector bytes in the database's files fit no "
      "one element type; cannot open it as {}): {}",
      opened, opened, db_path)));
}

}  // namespace dazevizer::storage::file_format
