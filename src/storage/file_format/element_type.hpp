// The element-type record "<db>.dtype": the vector element type the database's files and log were
// written in. The main file, the vector file and the log do not say it, and read in another type
// their bytes are garbage that the next flush would write back for good; so an open in another type
// is refused before anything is read. Written durably at the first read-write open (also of a
// database that predates the record); nothing else writes or removes it.
//
// Layout (10 bytes, little-endian):
//   0  "IDTY"  magic
//   4  u8      version, 1
//   5  u8      element type: 1 f16, 2 f32, 3 u64
//   6  u32     CRC-32 of bytes 0 to 5
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

inline constexpr std::string_view kElementTypeSuffix = ".dtype";
inline std::string element_type_path(std::string_view db_path) {
  std::string path(db_path);
  path += kElementTypeSuffix;
  return path;
}

namespace element_type_format {
inline constexpr std::array<std::byte, 4> kMagic = {std::byte{'I'}, std::byte{'D'}, std::byte{'T'}, std::byte{'Y'}};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kSize = 10;
// The element types by code, code 1 first; their names are the element types' own ("f16", ...).
inline constexpr std::array<std::string_view, 3> kNames = {"f16", "f32", "u64"};
inline constexpr std::array<std::uint64_t, 3> kWidths = {2, 4, 8};
}  // namespace element_type_format

// `name` must be one of element_type_format::kNames.
std::array<std::byte, element_type_format::kSize> encode_element_type(std::string_view name);

// The recorded name. CorruptedFile for a wrong length, magic or version (in that order), then a
// checksum mismatch, then an unknown type code; every text starts "元素类型记录".
Result<std::string_view> decode_element_type(std::span<const std::byte> bytes);

// The element type recorded for the database at `db_path`, or nothing when no file has the record's
// name. Errors: Io naming the record when it cannot be read (a directory or a dangling symbolic link
// in its place included), CorruptedFile naming the record when it is damaged.
Result<std::optional<std::string_view>> read_element_type(fs::FileSystem& fs, const std::string& db_path);

// Writes the record of `db_path` durably (fs::write_file_durably: a temporary made anew, never
// through a link, forced, renamed into place, its directory forced); a failed write leaves no
// temporary behind. Errors: Io.
Result<void> write_element_type(fs::FileSystem& fs, const std::string& db_path, std::string_view name);

// The one element type whose rows fill a vector file of `vector_file_size` bytes exactly, when
// `rows` × `dim` elements of one of the widths make that size; nothing otherwise.
std::optional<std::string_view> element_type_of_size(std::uint64_t rows, std::uint64_t dim,
                                                     std::uint64_t vector_file_size);

// InvalidInput naming the database, the type it holds and the type it was opened as.
IlvarenError element_type_mismatch(const std::string& db_path, std::string_view recorded, std::string_view opened);

}  // namespace dazevizer::storage::file_format
