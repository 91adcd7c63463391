// The flush marker "<db>.flush_ok": the sizes of the main file and the vector file as one flush left
// them, so that an open can tell a matching pair from a torn one (a crash between their writes).
//
// Layout (29 bytes, little-endian):
//   0  "IFMK"   magic
//   4  u8       version, 1
//   5  u64      generation: completed vector-file flushes, 1 after the first
//   13 u64      size of the main file
//   21 u64      size of the vector file, 0 when it does not exist
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::file_format {

namespace marker_format {
inline constexpr std::array<std::byte, 4> kMagic = {std::byte{'I'}, std::byte{'F'}, std::byte{'M'}, std::byte{'K'}};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kSize = 29;
}  // namespace marker_format

struct FlushMarker {
  std::uint64_t generation = 0;
  std::uint64_t main_size = 0;
  std::uint64_t vector_size = 0;
  bool operator==(const FlushMarker&) const = default;
};

std::array<std::byte, marker_format::kSize> encode_flush_marker(const FlushMarker& marker);

// CorruptedFile "flush marker 长度无效：…", "flush marker 魔数无效" or "flush marker 版本无效：…", checked in that order.
Result<FlushMarker> decode_flush_marker(std::span<const std::byte> bytes);

// True exactly when the marker decodes and its sizes equal the current sizes of the main and vector
// files (a missing file counts as 0, so an absent vector file matches 0); false for a missing or
// damaged marker. Errors: Io naming the file that cannot be read or looked at, which says nothing
// about whether the pair is whole.
Result<bool> validate_flush_marker(fs::FileSystem& fs, const std::string& marker_path, const std::string& main_path,
                           const std::string& vector_path);

// The vector file's size as the last whole flush left it, when the main file still has the size that
// flush left: a crash inside a later flush's append grows the vector file alone, by rows it may cut
// short. Nothing for a missing or damaged marker, or a main file rewritten since. Errors: Io naming
// the file that cannot be read or looked at.
Result<std::optional<std::uint64_t>> vector_size_of_last_flush(fs::FileSystem& fs, const std::string& marker_path,
                                                                const std::string& main_path);

// The marker's generation, or nothing when it cannot be read or decoded.
std::optional<std::uint64_t> read_marker_generation(fs::FileSystem& fs, const std::string& marker_path);

// Replaces "<db_path>.flush_ok" durably with the current sizes of the main and vector files and the
// previous generation + 1 (1 without a readable previous marker). Returns what it wrote. Errors: Io,
// among them a size that cannot be read (naming the file): a marker must record what is there.
Result<FlushMarker> write_flush_marker(fs::FileSystem& fs, const std::string& db_path);

}  // namespace dazevizer::storage::file_format
