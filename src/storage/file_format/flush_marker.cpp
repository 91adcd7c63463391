/*
 * Encodes and decodes the flush marker, which holds a generation counter and the sizes of the main
 * and vector files, and compares it with the files on disk. read_marker treats a missing or
 * undecodable marker as absent, and the checks then report that it vouches for nothing.
 * write_flush_marker takes the current file sizes, advances the generation from the previous
 * marker and writes the result durably.
 */
#include "storage/file_format/flush_marker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bytes.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/record_io.hpp"

namespace dazevizer::storage::file_format {

std::array<std::byte, marker_format::kSize> encode_flush_marker(const FlushMarker& marker) {
  ByteWriter out = start_record(marker_format::kSize, marker_format::kMagic, marker_format::kVersion);
  // The fields follow the magic and version in the order generation, main size, vector size;
  // decode_flush_marker reads them back in the same order.
  out.put(marker.generation);
  out.put(marker.main_size);
  out.put(marker.vector_size);
  return to_array<marker_format::kSize>(out);
}

Result<FlushMarker> decode_flush_marker(std::span<const std::byte> bytes) {
  DAZEVIZER_TRY(auto in, open_versioned_record(bytes, "flush marker ", marker_format::kSize, marker_format::kMagic,
                                               marker_format::kVersion));
  FlushMarker marker;
  // The length was checked, so every read below succeeds.
  (void)in.get(marker.generation);
  (void)in.get(marker.main_size);
  (void)in.get(marker.vector_size);
  return marker;
}

namespace {

// The marker, nothing when it is missing or damaged: either way it vouches for no pair.
Result<std::optional<FlushMarker>> read_marker(fs::FileSystem& fs, const std::string& marker_path) {
  DAZEVIZER_TRY(auto bytes, read_record_if_present(fs, marker_path, marker_format::kSize));
  if (!bytes) return std::optional<FlushMarker>();
  auto marker = decode_flush_marker(as_bytes(*bytes));
  if (!marker) return std::optional<FlushMarker>();
  return std::optional<FlushMarker>(*marker);
}

}  // namespace

Result<bool> validate_flush_marker(fs::FileSystem& fs, const std::string& marker_path, const std::string& main_path,
                                   const std::string& vector_path) {
  DAZEVIZER_TRY(auto marker, read_marker(fs, marker_path));
  if (!marker) return false;
  DAZEVIZER_TRY(auto main_size, size_or_zero(fs, main_path));
  DAZEVIZER_TRY(auto vector_size, size_or_zero(fs, vector_path));
  // Both sizes must equal the recorded ones; a main or vector file whose size has changed since
  // the marker makes the pair unvouched.
  return marker->main_size == main_size && marker->vector_size == vector_size;
}

Result<std::optional<std::uint64_t>> vector_size_of_last_flush(fs::FileSystem& fs, const std::string& marker_path,
                                                                const std::string& main_path) {
  DAZEVIZER_TRY(auto marker, read_marker(fs, marker_path));
  if (!marker) return std::optional<std::uint64_t>();
  DAZEVIZER_TRY(auto main_size, size_or_zero(fs, main_path));
  // Only the main file's size is compared here, so the recorded vector size is returned without
  // checking the vector file's current size.
  if (marker->main_size != main_size) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(marker->vector_size);
}

std::optional<std::uint64_t> read_marker_generation(fs::FileSystem& fs, const std::string& marker_path) {
  // A read error is dropped in the same way as a missing marker, and both give nothing.
  const auto marker = read_marker(fs, marker_path);
  if (!marker || !*marker) return std::nullopt;
  return (*marker)->generation;
}

Result<FlushMarker> write_flush_marker(fs::FileSystem& fs, const std::string& db_path) {
  const std::string path = marker_path(db_path);
  FlushMarker marker;
  // The sizes are taken before the marker is written, so the marker describes the two files as
  // they stand at this call.
  DAZEVIZER_TRY(marker.main_size, size_or_zero(fs, db_path));
  DAZEVIZER_TRY(marker.vector_size, size_or_zero(fs, vector_path(db_path)));
  const auto previous = read_marker_generation(fs, path);
  // A counter that has run out stays at its last value rather than wrapping back to an earlier one.
  marker.generation = !previous ? 1 : std::max(*previous, *previous + 1);
  DAZEVIZER_TRY_VOID(fs::write_file_durably(fs, path, encode_flush_marker(marker)));
  return marker;
}

}  // namespace dazevizer::storage::file_format
