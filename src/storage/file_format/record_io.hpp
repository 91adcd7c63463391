// Reading and writing the small fixed-size records (flush marker, sidecar metas) through the seam.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

// The file's first `limit` + 1 bytes at most: enough to tell a record of `limit` bytes from a longer
// file without reading a file of any size whole. Fails with Io when it cannot be opened or read.
Result<std::string> read_record(fs::FileSystem& fs, const std::string& path, std::size_t limit);
// As read_record, but nothing when no file has the name (fs::is_absent); any other failure is an Io
// error naming the file, never taken for a missing record.
Result<std::optional<std::string>> read_record_if_present(fs::FileSystem& fs, const std::string& path,
                                                          std::size_t limit);

// The N bytes a fixed-size record's encoder wrote.
template <std::size_t N>
std::array<std::byte, N> to_array(const ByteWriter& out) {
  std::array<std::byte, N> bytes;
  std::memcpy(bytes.data(), out.bytes().data(), N);
  return bytes;
}

// A writer for a fixed-size record of `size` bytes, holding its magic and version, ready for its fields.
template <class Version>
ByteWriter start_record(std::size_t size, std::span<const std::byte> magic, Version version) {
  ByteWriter out;
  out.reserve(size);
  out.put_bytes(magic);
  out.put(version);
  return out;
}

// How a fixed-size record's errors name it: `chinese` leads every text (e.g. "flush marker "); a
// record that also has an `english` name gets each text's English reading in parentheses after it.
// The flush marker's and the sidecar metas' texts stay as they have always read, Chinese alone.
struct RecordName {
  RecordName(const char* chinese, const char* english = "") : chinese(chinese), english(english) {}
  std::string_view chinese;
  std::string_view english;
};

// "{chinese_text} ({english_text})" for a record with an English name, `chinese_text` otherwise.
inline std::string record_error_text(const RecordName& name, std::string chinese_text, std::string_view english_text) {
  if (name.english.empty()) return chinese_text;
  return fmt::format("{} ({})", chinese_text, english_text);
}

// Opens a fixed-size record (the flush marker, the sidecar metas, the element-type record): checks
// its length, its magic and its version, a `Version` stored right after the magic, in that order,
// and returns a reader placed after the version. CorruptedFile otherwise, every text starting with
// the record's Chinese name.
template <class Version>
Result<ByteReader> open_versioned_record(std::span<const std::byte> bytes, const RecordName& name, std::size_t size,
                                         std::span<const std::byte> magic, Version expected) {
  if (bytes.size() != size) {
    return fail(IlvarenError::corrupted_file(record_error_text(
        name, fmt::format("{}长度无效：期望 {} 字节，实际 {} 字节", name.chinese, size, bytes.size()),
        fmt::format("Invalid {} length: expected {} bytes, found {}", name.english, size, bytes.size()))));
  }
  if (!std::equal(magic.begin(), magic.end(), bytes.begin())) {
    return fail(IlvarenError::corrupted_file(record_error_text(name, fmt::format("{}魔数无效", name.chinese),
                                                               fmt::format("Invalid {} magic", name.english))));
  }
  ByteReader in(bytes);
  Version version{};
  // The length was checked, so the magic and the version are there.
  (void)in.skip(magic.size());
  (void)in.get(version);
  if (version != expected) {
    return fail(IlvarenError::corrupted_file(record_error_text(
        name, fmt::format("{}版本无效：期望 {}，实际 {}", name.chinese, expected, version),
        fmt::format("Unsupported {} version: expected {}, found {}", name.english, expected, version))));
  }
  return in;
}

inline std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace dazevizer::storage::file_format
