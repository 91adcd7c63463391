// The element-type record "<db>.dtype": the vector element type the database's files and log were
// written in. The main file, the vector file and the log do not say it, and read in another type
// their bytes are garbage that the next flush would write back for good; so an open in another type
// is refused before anything is read. Written durably at the first read-write open: of a new
// database, or of one that predates the record in a type its vector bytes confirm (ElementTypes);
// nothing else writes or removes it.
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

// For a writer about to save: the record of `db_path`, where there is one, still says `name`, so the
// next open will take what is saved. No record passes (the next open judges the files, as for a
// database written before records). Errors: read_element_type's (Io, CorruptedFile naming the record),
// and CorruptedFile naming the record where it says another type.
Result<void> confirm_element_type(fs::FileSystem& fs, const std::string& db_path, std::string_view name);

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

// The element types the vector bytes of a database's files allow, for one written before its record.
// A file that holds no vector bytes tells nothing: it allows every type.
class ElementTypes {
 public:
  // What a file without vector bytes tells.
  static ElementTypes untold() noexcept { return ElementTypes(kAll, false); }
  // Told by vector bytes: the types whose `allows(name)` holds; none when they fit no type.
  template <class Allows>
  static ElementTypes told_by(Allows allows) {
    std::uint8_t mask = 0;
    for (std::size_t i = 0; i < element_type_format::kNames.size(); ++i) {
      if (allows(i)) mask |= static_cast<std::uint8_t>(1U << i);
    }
    return ElementTypes(mask, true);
  }

  // Both files' word: the types both allow.
  ElementTypes operator&(ElementTypes other) const noexcept {
    return ElementTypes(mask_ & other.mask_, told_ || other.told_);
  }
  bool told() const noexcept { return told_; }
  bool allows(std::string_view name) const noexcept;
  // The first allowed type in code order, when any is.
  std::optional<std::string_view> first() const noexcept;
  bool only(std::string_view name) const noexcept;

 private:
  static constexpr std::uint8_t kAll = (1U << element_type_format::kNames.size()) - 1;
  ElementTypes(std::uint8_t mask, bool told) noexcept : mask_(mask), told_(told) {}

  std::uint8_t mask_;
  bool told_;
};

// Judges an open in `opened` of the database at `db_path`, which has no element-type record, by what
// its files allow. Returns whether the record may be written: when the files allow `opened` alone, or
// hold no vector at all. Errors: InvalidInput (element_type_mismatch, naming the first allowed type)
// when they allow another type and not `opened`; CorruptedFile when their vector bytes fit no one type.
Result<bool> judge_unrecorded_type(const std::string& db_path, ElementTypes allowed, std::string_view opened);

}  // namespace dazevizer::storage::file_format
